// The relay secret at start-up: made once and kept, registered at every
// start, and every failure reported as the bootstrap's warning.
#include "agent/relay/relay_bootstrap.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "agent/relay/relay_url.h"
#include "agent/session/testing/engine_harness.h"

namespace vt {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::EngineHarness;

// Only a prefix for the URLs to compare; the fixture's perform() answers without a network.
const std::string kBase = "http://127.0.0.1:9";
// Stops at "error=" so that a test can append the error text it expects. Log lines are compared
// whole, so the leading blank and the exact wording count.
constexpr const char* kWarn =
    " WARN vellumtided: relay-secret bootstrap failed — APNs path unavailable error=";

class RelayBootstrapTest : public ::testing::Test {
 protected:
  // Records the request before choosing the reply, so failed attempts are counted too. The closure
  // holds `this` and must not outlive the fixture.
  HttpPerform perform() {
    return [this](const http::Request& r) -> http::Reply {
      requests.push_back(r);
      if (answer) return answer(r);
      return http::Response{200, "", false};
    };
  }
  // Runs the whole bootstrap with the registration done at once.
  void bootstrap() {
    relay_secret_bootstrap(h.db, relay_secret_keychain(h.keychain_store), perform(), kBase, "MAC-1",
                           [this](std::function<void()> task) {
                             // Runs the task inline, so requests and logs are complete when
                             // bootstrap() returns.
                             ++spawned;
                             task();
                           });
  }
  // A failed read looks the same as a missing row: both give an empty optional.
  std::optional<Bytes> row() { return h.db->lock()->kv_get("relay_secret").value_or({}); }

  EngineHarness h;
  std::vector<http::Request> requests;
  // Left empty, each request gets a 200 with no body; a test assigns it to replace that reply.
  std::function<http::Reply(const http::Request&)> answer;
  int spawned = 0;
};

TEST_F(RelayBootstrapTest, FirstStartMakesStoresAndRegistersTheSecret) {
  bootstrap();
  const std::optional<Bytes> stored = row();
  ASSERT_TRUE(stored.has_value());
  const std::string secret(stored->begin(), stored->end());
  EXPECT_EQ(secret.size(), 44u);
  // 32 bytes are ten groups of three plus two bytes. That makes eleven groups of four characters,
  // 44 in all, and the short last group ends in one '='.
  EXPECT_EQ(secret.back(), '=');
  // The keychain entry must match the database row byte for byte.
  EXPECT_EQ(h.keychain_store->get("cloudkit_token"), *stored);

  ASSERT_EQ(requests.size(), 1u);
  const http::Request& r = requests[0];
  EXPECT_EQ(r.method, http::Request::Method::kPost);
  EXPECT_EQ(r.url, kBase + "/v1/register-agent");
  EXPECT_EQ(r.timeout, std::chrono::seconds(15));
  EXPECT_FALSE(r.read_success_body);  // a 2xx is the whole answer
  EXPECT_EQ(
      r.headers,
      (std::vector<std::pair<std::string, std::string>>{{"content-type", "application/json"}}));
  // Pins key order and spacing as well. Base64 text has no quotes or backslashes, so the secret
  // can be pasted into the JSON as it is.
  EXPECT_EQ(r.body, R"({"mac_uuid":"MAC-1","secret":")" + secret + R"("})");
  EXPECT_EQ(h.logs(),
            (std::vector<std::string>{" INFO vellumtided: relay secret generated + stored locally",
                                      " INFO vellumtided: relay secret provisioned and registered "
                                      "mac_uuid=MAC-1"}));
}

TEST_F(RelayBootstrapTest, LaterStartsRegisterTheSameSecretWithoutMakingOne) {
  bootstrap();
  const std::string first = requests.at(0).body;
  // Drops the first run's log lines; otherwise its "generated" line would fail the check below.
  h.clear_records();
  bootstrap();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body, first);
  EXPECT_FALSE(h.logged("generated"));
  EXPECT_TRUE(h.logged("relay secret provisioned and registered"));
}

TEST_F(RelayBootstrapTest, AProvisionedSecretIsUsedUnchanged) {
  // Four characters with a blank are neither Base64 nor the usual length, which shows that a
  // secret already present is neither validated nor replaced.
  h.keychain_store->put("cloudkit_token", {'m', 'y', ' ', 's'});
  bootstrap();
  EXPECT_EQ(requests.at(0).body, R"({"mac_uuid":"MAC-1","secret":"my s"})");
  EXPECT_FALSE(h.logged("generated"));
}

TEST_F(RelayBootstrapTest, RegistrationFailuresAreWarningsAndKeepTheSecret) {
  // Covers a server error with a body, a redirect with an empty one (the text then ends in ": "),
  // and a transport failure, whose message is passed on without a prefix.
  const std::pair<std::function<http::Reply(const http::Request&)>, std::string> cases[] = {
      {[](const http::Request&) -> http::Reply {
         return http::Response{500, "database on fire", false};
       },
       "relay returned HTTP 500 Internal Server Error: database on fire"},
      {[](const http::Request&) -> http::Reply {
         return http::Response{301, "", false};
       },
       "relay returned HTTP 301 Moved Permanently: "},
      {[](const http::Request&) -> http::Reply {
         return http::Reply::transport_failed(
             Error("Operation timed out after 15000 milliseconds with 0 bytes received"));
       },
       "Operation timed out after 15000 milliseconds with 0 bytes received"},
  };
  // This first run gets the default 200 and creates the secret, so the failing runs below have a
  // stored row to preserve.
  bootstrap();
  const std::optional<Bytes> stored = row();
  for (const auto& [reply, error] : cases) {
    h.clear_records();
    answer = reply;
    bootstrap();
    // Comparing the full list also proves that no new secret was made and no success was logged.
    EXPECT_EQ(h.logs(), (std::vector<std::string>{kWarn + error}));
    EXPECT_EQ(row(), stored);
  }
}

TEST_F(RelayBootstrapTest, SecretThatCannotBeStoredIsAWarningAndNothingIsSent) {
  h.db->poison_for_test();
  bootstrap();
  // The failure comes before anything is handed to `spawn`, so not even an idle task is queued.
  EXPECT_EQ(spawned, 0);
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(h.logs(), (std::vector<std::string>{std::string(kWarn) + "db mutex poisoned"}));
}

TEST_F(RelayBootstrapTest, SecretIsStoredBeforeTheRegistrationRuns) {
  // The engine loads the secret right after the bootstrap returns; the
  // registration may still be pending then.
  std::function<void()> pending;
  // This `spawn` keeps the task instead of running it, which opens the gap between storing and
  // registering that the test needs.
  relay_secret_bootstrap(h.db, relay_secret_keychain(h.keychain_store), perform(), kBase, "MAC-1",
                         [&](std::function<void()> task) { pending = std::move(task); });
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(load_relay_secret(h.db, relay_secret_keychain(h.keychain_store)).size(), 44u);
  ASSERT_TRUE(pending);
  // Runs after the bootstrap has returned, so it works only because the task carries its own
  // copies of the URL, UUID and secret.
  pending();
  EXPECT_EQ(requests.size(), 1u);
}

TEST(RelayUrl, BuiltInAndConfiguredValues) {
  EXPECT_EQ(relay_base_url(std::nullopt).value_or(""), "https://relay.vellumtide.invalid");
  // Plain http passes for loopback hosts only, while https passes for other hosts, with or without
  // a port. A trailing slash is refused; the registration path begins with one, so joining them
  // would double it.
  const std::pair<std::string, bool> cases[] = {
      {"https://relay.example.org", true}, {"https://relay.example.org:8443", true},
      {"http://127.0.0.1:8080", true},     {"http://127.9.9.9:1", true},
      {"http://[::1]:8080", true},         {"http://localhost:8080", true},
      {"http://relay.example.org", false}, {"http://10.0.0.1:8080", false},
      {"ftp://relay.example.org", false},  {"https://relay.example.org/", false},
      {"relay.example.org", false},        {"https://user@relay.example.org", false},
  };
  for (const auto& [url, accepted] : cases) {
    auto r = relay_base_url(url);
    EXPECT_EQ(r.ok(), accepted) << url;
    if (r.ok()) {
      EXPECT_EQ(*r, url);
    } else {
      EXPECT_EQ(r.error().message(), "invalid VELLUMTIDE_RELAY_URL \"" + url + "\"");
      // The message quotes the rejected value; the reason has to be in the causes.
      EXPECT_FALSE(r.error().causes().empty());
    }
  }
}

TEST(RelayUrl, EmptyVariableIsUnset) {
  ::setenv(RELAY_URL_ENV, "", 1);
  // The result is taken first and the variable removed before any assertion, since the environment
  // belongs to the whole process and an early exit would leave it set for later tests.
  auto url = relay_base_url_from_env();
  ::unsetenv(RELAY_URL_ENV);
  ASSERT_TRUE(url.ok()) << url.error().chain();
  EXPECT_EQ(*url, "https://relay.vellumtide.invalid");
}

}  // namespace
}  // namespace vt
