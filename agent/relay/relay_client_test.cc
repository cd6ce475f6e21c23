// The relay path against a recording stand-in for the relay server: what a
// push and a Live Activity start send, how every failure reads, and the
// relay path behind the engine with no local link.
#include "agent/relay/relay_client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "agent/pairing/keychain.h"
#include "agent/pairing/pairing_manager.h"
#include "agent/proto/command.h"
#include "agent/relay/relay_crypto.h"
#include "agent/session/testing/engine_harness.h"
#include "agent/transport/connection_registry.h"
#include "agent/transport/linked_phone_transport.h"

namespace vt {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::EngineHarness;

const std::string kSecret = "q7Ho1i6p1SH5a4pPq7d7We1b8sD2x0jGfX2fOh9s1uK=";
const std::string kBase = "http://127.0.0.1:9";

// Records each request and answers from `answer` (200 unless set).
struct FakeRelay {
  // Grows in the order the calls were made, which lets tests check sequence by index.
  std::vector<http::Request> requests;
  // Looked up on each request, so a test can change it after the client has been built.
  std::function<http::Reply(const http::Request&)> answer;

  HttpPerform perform() {
    // Captures `this`, so the FakeRelay must stay in place and alive for as long as the returned
    // function is used.
    return [this](const http::Request& r) -> http::Reply {
      requests.push_back(r);
      if (answer) return answer(r);
      return http::Response{200, "", false};
    };
  }
  // Replaces the answer for all later requests, whichever path they go to.
  void status(long code, std::string body = "") {
    answer = [code, body](const http::Request&) -> http::Reply {
      return http::Response{code, body, false};
    };
  }
  std::vector<http::Request> to(std::string_view path) const {
    std::vector<http::Request> out;
    for (const auto& r : requests) {
      if (r.url == kBase + std::string(path)) out.push_back(r);
    }
    return out;
  }
};

Bytes b64_decode(const std::string& text) {
  // EVP_DecodeBlock writes 3 bytes for every 4 characters, padding included, so the buffer is
  // sized for that and trimmed afterwards. The spare 3 bytes keep it non-empty even for empty
  // text.
  Bytes out(text.size() / 4 * 3 + 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  size_t len = static_cast<size_t>(n);
  // The decoder counts padding as zero bytes, so each trailing '=' takes one off. For a
  // 24-character text ending in "==", it returns 18 and the result is 16 bytes.
  if (!text.empty() && text.back() == '=') --len;
  if (text.size() > 1 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

// Opens a sealed push as the phone would; none when it does not verify.
std::optional<Bytes> open_sealed(const Bytes& key, const Bytes& nonce, const Bytes& sealed) {
  // The last 16 bytes are the tag. Anything shorter cannot be a sealed push, and the subtraction
  // below would wrap around.
  if (sealed.size() < 16) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // One byte more than the ciphertext, so that data() points at real storage even when the
  // plaintext is empty. The final resize drops it.
  Bytes plain(sealed.size() - 16 + 1);
  int len = 0, total = 0;
  bool ok =
      EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) == 1 &&
      EVP_DecryptUpdate(ctx, plain.data(), &len, sealed.data(),
                        static_cast<int>(sealed.size() - 16)) == 1;
  total = len;
  // The expected tag has to be set before EVP_DecryptFinal_ex, which is the step that verifies it.
  // Until that succeeds the decrypted bytes are unverified, so a failure returns none of them.
  Bytes tag(sealed.end() - 16, sealed.end());
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) == 1 &&
       EVP_DecryptFinal_ex(ctx, plain.data() + total, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  plain.resize(static_cast<size_t>(total + len));
  return plain;
}

std::vector<std::string> keys_in_order(const std::string& body) {
  // ordered_json keeps the keys as they stand in the text. Plain nlohmann::json sorts them, which
  // would hide a change of order.
  const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(body);
  std::vector<std::string> keys;
  for (auto it = parsed.cbegin(); it != parsed.cend(); ++it) keys.push_back(it.key());
  return keys;
}

std::string header(const http::Request& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  // A marker rather than an empty string, so a header that is absent differs from one that is
  // present but empty.
  return "<none>";
}

// Connects a real RelayClient to the fake relay and to a key loader that reads the harness
// keychain on every call. Keys can therefore be stored, replaced or removed after construction,
// and the next push sees the change. Tests pair a phone first, then call the client and inspect
// `relay.requests` or the log.
class RelayClientTest : public ::testing::Test {
 protected:
  RelayClientTest() {
    // Fills the key with 1 to 32, so all its bytes differ and a swapped or shortened key would not
    // decrypt by chance.
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i + 1);
    client = std::make_shared<RelayClient>(
        h.pairing, [this](const std::string& id) { return load_apns_key(*h.keychain_store, id); },
        relay.perform());
  }
  void pair_with_key(const std::string& device_id) {
    h.pair(device_id);
    // ASSERT_TRUE in a helper only leaves the helper. The calling test runs on, though it is
    // already marked as failed.
    ASSERT_TRUE(store_apns_key(*h.keychain_store, device_id, key).ok());
  }
  Transport transport(const std::string& device_id, std::string secret = kSecret) {
    return Transport{device_id, h.pairing->mac_uuid(), kBase, std::move(secret), false};
  }
  ActivityStart activity(std::string secret = kSecret) {
    // The first time ends in 999 ms to show how it is cut to seconds: 1700000000999 becomes
    // 1700000000 in the body, not 1700000001.
    return ActivityStart{"manual", 1'700'000'000'999, "la-1", 1'699'999'000'000,
                         kBase,    std::move(secret)};
  }

  EngineHarness h;
  FakeRelay relay;
  Bytes key = Bytes(32);
  // Declared last, so it is destroyed before the harness and relay that its callbacks point into,
  // unless something else still shares it.
  std::shared_ptr<RelayClient> client;
};

TEST_F(RelayClientTest, PushIsSealedSignedAndDecryptsToTheCommand) {
  pair_with_key("phone-1");
  // Kept as encoded bytes, because the test ends by comparing them with what the phone's side
  // decrypts.
  const Bytes command = v1::Command{"cmd-1", v1::Ping{42}, 42}.encode_to_vec();
  ASSERT_TRUE(client->relay_signal_post(transport("phone-1"), {command, "ping"}).ok());

  ASSERT_EQ(relay.requests.size(), 1u);
  const http::Request& r = relay.requests[0];
  EXPECT_EQ(r.method, http::Request::Method::kPost);
  EXPECT_EQ(r.url, kBase + "/v1/signal");
  EXPECT_EQ(r.timeout, std::chrono::seconds(10));
  EXPECT_FALSE(r.read_success_body);  // a 2xx is the whole answer
  // An exact count, so an extra header fails the test as well as a missing one.
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[0],
            (std::pair<std::string, std::string>{"content-type", "application/json"}));
  // Keyed with the 44-byte secret text, over the exact bytes sent.
  EXPECT_EQ(header(r, "x-vellumtide-hmac"), relay_hmac_hex(kSecret, r.body));
  // The body is compact JSON. None of the values sent here contains a space, so any space would
  // come from the formatting.
  EXPECT_EQ(r.body.find(' '), std::string::npos);

  EXPECT_EQ(keys_in_order(r.body), (std::vector<std::string>{"device_id", "mac_uuid", "ciphertext",
                                                             "nonce", "command_type"}));
  auto env = nlohmann::json::parse(r.body);
  EXPECT_EQ(env["device_id"], "phone-1");
  EXPECT_EQ(env["mac_uuid"], h.pairing->mac_uuid());
  EXPECT_EQ(env["command_type"], "ping");
  const std::string nonce_b64 = env["nonce"];
  // 12 nonce bytes in base64 are 12 / 3 * 4 = 16 characters, with no padding.
  EXPECT_EQ(nonce_b64.size(), 16u);
  const Bytes sealed = b64_decode(env["ciphertext"]);
  // The cipher adds no padding: the sealed text is as long as the command plus the 16-byte tag.
  EXPECT_EQ(sealed.size(), command.size() + 16);
  // Uses only the fixture's key and what was in the request, so the body must carry all that is
  // needed to open the push.
  auto opened = open_sealed(key, b64_decode(nonce_b64), sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, command);
}

TEST_F(RelayClientTest, SameBytesTwiceUseFreshNonces) {
  pair_with_key("phone-1");
  const Bytes command = {1, 2, 3};
  ASSERT_TRUE(client->relay_signal_post(transport("phone-1"), {command, "start"}).ok());
  ASSERT_TRUE(client->relay_signal_post(transport("phone-1"), {command, "start"}).ok());
  ASSERT_EQ(relay.requests.size(), 2u);
  auto a = nlohmann::json::parse(relay.requests[0].body);
  auto b = nlohmann::json::parse(relay.requests[1].body);
  // Key and payload are the same in both calls, so only the nonce can make the two ciphertexts
  // differ.
  EXPECT_NE(a["nonce"], b["nonce"]);
  EXPECT_NE(a["ciphertext"], b["ciphertext"]);
}

TEST_F(RelayClientTest, EmptyPayloadSealsToTheTagAlone) {
  pair_with_key("phone-1");
  ASSERT_TRUE(client->relay_signal_post(transport("phone-1"), {{}, "ping"}).ok());
  auto env = nlohmann::json::parse(relay.requests.at(0).body);
  // With no plaintext only the 16-byte tag is left, and base64 turns 16 bytes into 24 characters,
  // the last two being padding.
  EXPECT_EQ(env["ciphertext"].get<std::string>().size(), 24u);
}

// Runs the failure texts through one table, with two success rows to mark where failure begins.
// Rows that expect 0 requests prove that the key and secret checks stop the push before anything
// is sent. The row with neither key nor secret fixes which of the two is reported.
TEST_F(RelayClientTest, FailureTexts) {
  const std::string no_secret = std::string(RELAY_SECRET_MISSING_TEXT);
  struct Case {
    const char* name;
    // With no value, the row runs without a stored key.
    std::optional<Bytes> stored_key;
    std::string secret;
    // A null function leaves FakeRelay on its default of 200, so an error in such a row must come
    // from the client itself.
    std::function<http::Reply(const http::Request&)> answer;
    std::optional<std::string> error;  // none: delivered
    size_t requests;
  };
  auto status = [](long code, std::string body) {
    return [code, body](const http::Request&) -> http::Reply {
      return http::Response{code, body, false};
    };
  };
  const Case cases[] = {
      {"no key", std::nullopt, kSecret, nullptr, "no APNs key for device phone-x", 0},
      {"31-byte key", Bytes(31, 1), kSecret, nullptr, "no APNs key for device phone-x", 0},
      {"no key, no secret", std::nullopt, "", nullptr, "no APNs key for device phone-x", 0},
      {"no secret", Bytes(32, 1), "", nullptr, no_secret, 0},
      {"204", Bytes(32, 1), kSecret, status(204, ""), std::nullopt, 1},
      {"299", Bytes(32, 1), kSecret, status(299, ""), std::nullopt, 1},
      {"401", Bytes(32, 1), kSecret, status(401, "bad signature"),
       "relay HTTP 401 Unauthorized: bad signature", 1},
      {"404", Bytes(32, 1), kSecret, status(404, ""), "relay HTTP 404 Not Found: ", 1},
      {"500", Bytes(32, 1), kSecret, status(500, "boom"),
       "relay HTTP 500 Internal Server Error: boom", 1},
      {"500 whose body stalls", Bytes(32, 1), kSecret,
       [](const http::Request&) -> http::Reply {
         // The status arrived but the body did not, so this still counts as a response. The error
         // keeps the status and ends after the colon, and the read error does not appear in it.
         return http::Response{500, "", false, "timed out after 10000 ms reading the response"};
       },
       "relay HTTP 500 Internal Server Error: ", 1},
      {"no response", Bytes(32, 1), kSecret,
       [](const http::Request&) -> http::Reply {
         // Here there is no status at all, which leads to the "relay POST" text instead of "relay
         // HTTP".
         return http::Reply::transport_failed(
             Error("Connection timed out after 10001 milliseconds"));
       },
       "relay POST: Connection timed out after 10001 milliseconds", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows use the same phone id, so recorded requests and the stored key are cleared first.
    // The result of the removal is ignored because the first row has nothing to remove.
    relay.requests.clear();
    relay.answer = c.answer;
    (void)h.keychain_store->remove({kKeychainService, "apns_key_phone-x", false});
    // Puts the bytes into the store directly instead of through store_apns_key, so the row with 31
    // bytes reaches the loader as written.
    if (c.stored_key) h.keychain_store->put("apns_key_phone-x", *c.stored_key);
    SendResult r = client->relay_signal_post(transport("phone-x", c.secret), {{9, 9}, "start"});
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error->kind, TransportError::Kind::kRelayError);
      EXPECT_EQ(r.error->text, *c.error);
      EXPECT_EQ(r.error->to_string(), "APNs relay error: " + *c.error);
    } else {
      EXPECT_TRUE(r.ok());
    }
    // Checked for delivered and failed rows alike; a count of 1 also shows that the client does
    // not repeat a failed push on its own.
    EXPECT_EQ(relay.requests.size(), c.requests);
  }
}

TEST_F(RelayClientTest, ActivityStartRequestPerUnlinkedPhone) {
  pair_with_key("phone-1");
  pair_with_key("phone-2");
  pair_with_key("phone-3");
  // Only phone-2 is linked, and it sits between the others, so the test also shows that skipping
  // one phone does not end the loop.
  client->signal_activity_start(activity(), [](const std::string& id) { return id == "phone-2"; });

  ASSERT_EQ(relay.requests.size(), 2u);
  EXPECT_TRUE(
      h.logged("DEBUG vellumtided::session: signal_activity_start: device connected via "
               "Bonjour — local LA path, skipping push-to-start device_id=phone-2"));
  const http::Request& r = relay.requests[0];
  EXPECT_EQ(r.url, kBase + "/v1/signal-activity-start");
  EXPECT_EQ(r.timeout, std::chrono::seconds(5));
  EXPECT_FALSE(r.read_success_body);  // a 2xx head is the whole answer
  EXPECT_EQ(header(r, "content-type"), "application/json");
  EXPECT_EQ(header(r, "x-vellumtide-hmac"), relay_hmac_hex(kSecret, r.body));
  // Compares the whole text, so field order, number format and spacing are all fixed. The host
  // name goes through dump() because it may hold characters that JSON escapes.
  EXPECT_EQ(r.body, R"({"device_id":"phone-1","mac_uuid":")" + h.pairing->mac_uuid() +
                        R"(","session_id":"la-1","source":"manual","mac_name":)" +
                        nlohmann::json(h.pairing->hostname()).dump() +
                        R"(,"ends_at_unix_s":1700000000,"blocked_count":0,"stale_seconds":60,)"
                        R"("is_auto":false,"started_at_unix_s":1699999000})");
  // The second request belongs to phone-3, so requests follow the pairing order with phone-2 left
  // out.
  EXPECT_EQ(nlohmann::json::parse(relay.requests[1].body)["device_id"], "phone-3");
  EXPECT_EQ(h.count_logged("signal_activity_start: delivered"), 2u);
}

// Sends one start per row to a single phone and compares the complete log line, level included.
// Nothing is returned to the caller, so the log is where the outcomes can be told apart.
TEST_F(RelayClientTest, ActivityStartOutcomesAndTheirLogLines) {
  pair_with_key("phone-1");
  struct Case {
    std::function<http::Reply(const http::Request&)> answer;
    std::string line;
  };
  auto status = [](long code, std::string body) {
    return [code, body](const http::Request&) -> http::Reply {
      return http::Response{code, body, false};
    };
  };
  const Case cases[] = {
      {status(202, ""),
       " INFO vellumtided::session: signal_activity_start: delivered "
       "device_id=phone-1"},
      {status(410, "gone"),
       "DEBUG vellumtided::session: signal_activity_start: no pts token "
       "(iOS < 17.2 or not subscribed yet) device_id=phone-1"},
      {status(500, "relay down"),
       " WARN vellumtided::session: signal_activity_start: relay "
       "rejected device_id=phone-1 status=500 body=relay down"},
      {[](const http::Request&) -> http::Reply {
         // A status without a readable body is reported as a rejection with an empty body field,
         // not as a network error.
         return http::Response{503, "", false, "timed out after 5000 ms reading the response"};
       },
       " WARN vellumtided::session: signal_activity_start: relay "
       "rejected device_id=phone-1 status=503 body="},
      {[](const http::Request&) -> http::Reply {
         return http::Reply::transport_failed(Error("Could not resolve"));
       },
       " WARN vellumtided::session: signal_activity_start: network error device_id=phone-1 "
       "error=Could not resolve"},
  };
  for (const Case& c : cases) {
    // Drops the lines of pairing and of earlier rows, since each row expects exactly one.
    h.clear_records();
    relay.answer = c.answer;
    // Passing nullptr gives an empty function, which the client treats as no phone having a live
    // link.
    client->signal_activity_start(activity(), nullptr);
    const std::vector<std::string> lines = h.logs();
    ASSERT_EQ(lines.size(), 1u) << c.line;
    EXPECT_EQ(lines[0], c.line);
  }
}

TEST_F(RelayClientTest, ActivityStartSkipsWithoutPhonesOrSecret) {
  // No phone: nothing sent, nothing logged, not even the secret check.
  client->signal_activity_start(activity(""), nullptr);
  // Both the phones and the secret are missing here. The silence shows that the phone check comes
  // first.
  EXPECT_TRUE(relay.requests.empty());
  EXPECT_TRUE(h.logs().empty());

  pair_with_key("phone-1");
  pair_with_key("phone-2");
  client->signal_activity_start(activity(""), nullptr);
  EXPECT_TRUE(relay.requests.empty());
  // Two phones are paired but one line is expected, because the secret is checked before the loop
  // over phones.
  EXPECT_EQ(h.logs(), (std::vector<std::string>{
                          "DEBUG vellumtided::session: signal_activity_start: relay secret not "
                          "provisioned — skipping"}));
}

// The engine with a phone that has no live link, so the relay is its only
// path: a session start reaches the phone through "/v1/signal" and asks for
// the Live Activity.
class RelayBehindEngineTest : public RelayClientTest {
 protected:
  // Runs after the base constructor has built `client` and before the test body. The secret, the
  // phone and the transport must be in place before start_engine(), which each test calls itself.
  // The registry is new and empty, so no phone has a local link.
  void SetUp() override {
    ASSERT_TRUE(h.db->lock()->kv_put("relay_secret", Bytes(kSecret.begin(), kSecret.end())).ok());
    pair_with_key("phone-1");
    h.transport =
        std::make_shared<LinkedPhoneTransport>(std::make_shared<ConnectionRegistry>(), client);
  }
};

TEST_F(RelayBehindEngineTest, StartReachesThePhoneAndStartsTheLiveActivity) {
  h.start_engine();
  // The engine's base URL is the built-in one unless the test sets it, so
  // match on the paths.
  ASSERT_TRUE(h.request(cli_request::Start{std::nullopt, "manual"}).ok);
  // The push comes first and the Live Activity start second; the indexes below rely on that order.
  ASSERT_EQ(relay.requests.size(), 2u);
  const http::Request& push = relay.requests[0];
  EXPECT_TRUE(push.url.ends_with("/v1/signal")) << push.url;
  auto env = nlohmann::json::parse(push.body);
  EXPECT_EQ(env["command_type"], "start");
  auto opened = open_sealed(key, b64_decode(env["nonce"]), b64_decode(env["ciphertext"]));
  // The phone's key opens the push, so the engine's path seals in the same way as a direct call to
  // the client.
  ASSERT_TRUE(opened.has_value());
  auto command = v1::Command::decode(*opened);
  ASSERT_TRUE(command.ok());
  ASSERT_TRUE(command->body.has_value());
  // get_if gives null when the command holds another alternative, which the next check turns into
  // a clear failure.
  auto* start = std::get_if<v1::StartBlocking>(&*command->body);
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->session_id, h.session_id());
  EXPECT_EQ(start->trigger_source, "manual");

  const http::Request& la = relay.requests[1];
  EXPECT_TRUE(la.url.ends_with("/v1/signal-activity-start")) << la.url;
  EXPECT_EQ(keys_in_order(la.body),
            (std::vector<std::string>{"device_id", "mac_uuid", "session_id", "source", "mac_name",
                                      "ends_at_unix_s", "blocked_count", "stale_seconds", "is_auto",
                                      "started_at_unix_s"}));
  // Both requests must carry the same Live Activity session id, otherwise the phone could not
  // match the activity to the session it was told to start.
  EXPECT_EQ(nlohmann::json::parse(la.body)["session_id"], start->la_session_id);
  EXPECT_TRUE(h.logged("signal_ios: delivered device_id=phone-1 command_type=start"));
}

TEST_F(RelayBehindEngineTest, RefusedPushIsUndeliveredAndRetried) {
  // Applies to both paths, so the push and the Live Activity start are refused alike.
  relay.status(401, "bad signature");
  h.start_engine();
  ASSERT_TRUE(h.request(cli_request::Start{std::nullopt, "manual"}).ok);
  EXPECT_TRUE(
      h.logged(" WARN vellumtided::session: signal_ios: undelivered device_id=phone-1 "
               "command_type=start error=APNs relay error: relay HTTP 401 Unauthorized: "
               "bad signature"));
  // A refused push does not hold back the Live Activity request.
  EXPECT_TRUE(h.logged("signal_activity_start: relay rejected device_id=phone-1 status=401"));
  auto pushes = [&] {
    size_t n = 0;
    for (const auto& r : relay.requests) {
      // "/v1/signal-activity-start" does not end with "/v1/signal", so those requests are not
      // counted. The command type leaves out pushes of other kinds.
      if (r.url.ends_with("/v1/signal") &&
          nlohmann::json::parse(r.body)["command_type"] == "start") {
        ++n;
      }
    }
    return n;
  };
  EXPECT_EQ(pushes(), 1u);
  // The retry chain: 5 s, then 15 s, then 30 s later; no more after that.
  h.run_for(std::chrono::seconds(5));
  EXPECT_EQ(pushes(), 2u);
  h.run_for(std::chrono::seconds(15));
  EXPECT_EQ(pushes(), 3u);
  h.run_for(std::chrono::seconds(30));
  EXPECT_EQ(pushes(), 4u);
  // Waits well beyond the longest gap, to show that the count stays at 4: the first push and three
  // retries.
  h.run_for(std::chrono::seconds(120));
  EXPECT_EQ(pushes(), 4u);
}

}  // namespace
}  // namespace vt
