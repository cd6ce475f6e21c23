// The pairing port end to end over loopback: a test phone in this file
// builds signed requests the way the phone app does.
#include "agent/pair_listener/pair_listener.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sqlite3.h>

#include <array>
#include <filesystem>
#include <random>
#include <thread>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "agent/pairing/keychain.h"
#include "agent/session/testing/memory_keychain.h"
#include "common/base64.h"
#include "common/log.h"
#include "common/protocol/frame.h"
#include "common/testing/fake_clock.h"
#include "common/testing/log_capture.h"

namespace vt {
namespace {

using asio::ip::tcp;
using Bytes = std::vector<uint8_t>;
using nlohmann::json;

// Fails writes of accounts that start with a given prefix.
class PickyStore final : public keychain::KeychainStore {
 public:
  keychain::OSStatus add(const keychain::ItemQuery& q, const keychain::Bytes& d) override {
    return refused(q) ? keychain::kErrIO : inner.add(q, d);
  }
  // Adding and updating are both guarded, so the write fails whether or not the item exists
  // already.
  keychain::OSStatus update(const keychain::ItemQuery& q, const keychain::Bytes& d) override {
    return refused(q) ? keychain::kErrIO : inner.update(q, d);
  }
  // Removing and reading pass through, so a test can make saving fail and still look at what is
  // stored.
  keychain::OSStatus remove(const keychain::ItemQuery& q) override { return inner.remove(q); }
  keychain::OSStatus copy_matching(const keychain::ItemQuery& q, keychain::Bytes* out) override {
    return inner.copy_matching(q, out);
  }
  bool refused(const keychain::ItemQuery& q) const {
    // rfind with position 0 can match only at the start, which makes it a prefix test. An empty
    // prefix would match every account, so it is ruled out first and means that nothing is
    // refused.
    return !fail_prefix.empty() && q.account.rfind(fail_prefix, 0) == 0;
  }
  testing::MemoryKeychainStore inner;
  std::string fail_prefix;
};

// Runs the listener on a background thread while the test plays the phone with blocking sockets.
// The test keeps handles on the store, the database, the links and the clock, so it can arrange
// failures beforehand and inspect the results afterwards.
class PairListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vt-pair-" + std::to_string(std::random_device{}()) + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // One clock serves the manager, the database and the requests, so the skew is exactly what a
    // test puts in.
    clock_ = std::make_shared<testing::FakeClock>();
    store_ = std::make_shared<PickyStore>();
    auto m = PairingManager::load_device_identity(store_, clock_);
    ASSERT_TRUE(m.ok()) << m.error().chain();
    pairing_ = *m;
    auto db = Db::open((dir_ / "state.sqlite").string(), clock_);
    ASSERT_TRUE(db.ok()) << db.error().chain();
    db_ = std::make_shared<PoisonMutex<Db>>(std::move(db).value());
  }

  void TearDown() override {
    // The loop must be stopped before the join, because the pending accept would otherwise keep
    // run() from returning.
    io_.stop();
    if (runner_.joinable()) runner_.join();
    std::error_code ec;
    // The overload with an error code does not throw when the directory cannot be removed.
    std::filesystem::remove_all(dir_, ec);
  }

  // The port is bound and listening before the thread starts, so a client may connect as soon as
  // this returns. Keychain failures and time limits have to be chosen before the requests they are
  // meant to affect.
  void start(PairListenerOptions options = {}) {
    PairContext ctx{pairing_, db_, relay_secret_keychain(store_), links_};
    auto port = start_pair_listener(io_, "127.0.0.1", ctx, options);
    ASSERT_TRUE(port.ok());
    port_ = *port;
    runner_ = std::thread([this] { io_.run(); });
  }

  // A well-formed request's fields, before signing.
  json fields(const std::string& device_id = "phone-1", const std::string& cert_b64 = "MIIBcert") {
    // The default certificate is no real one: its eight Base64 characters decode to six bytes, and
    // the exchange asks only that the bytes not be empty.
    return {{"version", 1},
            {"device_id", device_id},
            {"device_name", "Anna’s iPhone"},
            {"ios_cert_der_b64", cert_b64},
            {"mac_uuid", pairing_->mac_uuid()},
            {"sent_at_unix_ms", clock_->now_unix_ms()}};
  }
  // A well-formed request proving `psk`, as the phone builds it.
  json request(const Psk& psk, const std::string& device_id = "phone-1",
               const std::string& cert_b64 = "MIIBcert") {
    return sign(fields(device_id, cert_b64), psk);
  }

  // Adds auth_tag_b64 over the request's own fields.
  static json sign(json fields, const Psk& psk) {
    // Rebuilds the request so that the message comes from the same pair_auth_message the agent
    // uses. A field changed before signing therefore carries a valid tag, and the refusal under
    // test is due to the field itself.
    PairRequest r;
    r.version = fields["version"].get<uint32_t>();
    r.device_id = fields["device_id"];
    r.device_name = fields["device_name"];
    r.ios_cert_der_b64 = fields["ios_cert_der_b64"];
    r.mac_uuid = fields["mac_uuid"];
    r.sent_at_unix_ms = fields["sent_at_unix_ms"];
    const Bytes msg = pair_auth_message(r);
    Bytes mac(32);
    unsigned int len = 0;
    // HMAC-SHA256 under the 32-byte PSK writes 32 bytes, which is the size given to mac above.
    HMAC(EVP_sha256(), psk.bytes.data(), 32, msg.data(), msg.size(), mac.data(), &len);
    fields["auth_tag_b64"] = base64_encode(mac);
    return fields;
  }

  // Sends the raw bytes; the reply's body, or none when the agent closed
  // the connection without one.
  std::optional<std::string> exchange(const std::string& bytes) {
    // The client has a context of its own; its calls block, so nothing has to run it.
    asio::io_context client_io;
    tcp::socket sock(client_io);
    sock.connect({asio::ip::make_address("127.0.0.1"), port_});
    asio::write(sock, asio::buffer(bytes));
    return read_reply(sock);
  }
  std::optional<std::string> exchange(const json& body, const std::string& tail = "") {
    // The tail goes inside the frame and counts towards its length, so the agent reads it as part
    // of the body.
    return exchange(make_frame(body.dump() + tail));
  }

  static std::optional<std::string> read_reply(tcp::socket& sock) {
    std::array<uint8_t, 4> prefix{};
    std::error_code ec;
    asio::read(sock, asio::buffer(prefix), ec);
    // The connection ended before a whole prefix came, which is how a refusal without a reply
    // looks from the phone.
    if (ec) return std::nullopt;
    std::string body(decode_frame_len(prefix), '\0');
    asio::read(sock, asio::buffer(body), ec);
    if (ec) return std::nullopt;
    // One reply per connection: the agent logs the outcome and closes.
    std::array<char, 1> more{};
    // Waiting for the end of the stream also orders the test: the task logs its outcome before it
    // shuts the socket, so the lines are there once this returns.
    sock.read_some(asio::buffer(more), ec);
    EXPECT_EQ(ec, asio::error::eof);
    return body;
  }

  std::vector<std::string> lines() { return log_.lines(); }
  // The one pair_listener line logged so far with `text` in it.
  std::string line_with(const std::string& text) {
    // Stays empty when no line matches. A second match fails the test, so callers clear the log or
    // search for text that occurs once.
    std::string found;
    for (const auto& l : lines()) {
      if (l.find(text) != std::string::npos) {
        EXPECT_TRUE(found.empty()) << "twice: " << l;
        found = l;
      }
    }
    return found;
  }

  std::filesystem::path dir_;
  std::shared_ptr<testing::FakeClock> clock_;
  std::shared_ptr<PickyStore> store_;
  std::shared_ptr<PairingManager> pairing_;
  // Shared with the agent through the context, so a test can plant a live link and watch whether
  // it is dropped.
  std::shared_ptr<ConnectionRegistry> links_ = std::make_shared<ConnectionRegistry>();
  SharedDb db_;
  asio::io_context io_;
  std::thread runner_;
  uint16_t port_ = 0;
  testing::LogCapture log_;
};

TEST_F(PairListenerTest, PairsThePhoneAndAnswersWithTheMacsKeys) {
  // Three bytes give four Base64 characters without padding: "sec" appears in the reply as "c2Vj".
  ASSERT_TRUE(db_->lock()->kv_put("relay_secret", {'s', 'e', 'c'}).ok());
  start();
  EXPECT_NE(
      line_with(" INFO vellumtided::transport: pair listener up port=" + std::to_string(port_)),
      "");
  const Bytes cert = {0x30, 0x82, 0x01, 0x0a};
  const auto offer = pairing_->create_pairing_offer();
  auto reply = exchange(request(offer.psk, "phone-1", base64_encode(cert)));
  ASSERT_TRUE(reply);

  // The push key is random, so the expected reply is built from the copy the agent stored, which
  // also shows that both sides hold the same key.
  auto apns = load_apns_key(*store_, "phone-1");
  ASSERT_TRUE(apns);
  // Compared as text and not as parsed JSON, so the order of the keys and the spacing are checked
  // as well.
  EXPECT_EQ(*reply, "{\"version\":1,\"ok\":true,\"mac_cert_der_b64\":\"" +
                        base64_encode(pairing_->cert_der()) + "\",\"apns_key_b64\":\"" +
                        base64_encode(*apns) + "\",\"relay_secret_b64\":\"c2Vj\",\"mac_uuid\":\"" +
                        pairing_->mac_uuid() + "\",\"mac_hostname\":\"" + pairing_->hostname() +
                        "\"}");
  EXPECT_EQ(pairing_->peers(), (std::vector<PeerRecord>{{"phone-1", cert}}));
  auto devices = db_->lock()->list_devices();
  ASSERT_TRUE(devices.ok());
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0]["device_id"], "phone-1");
  EXPECT_EQ((*devices)[0]["name"], "Anna’s iPhone");
  EXPECT_NE(line_with("pairing complete"), "");
  EXPECT_NE(line_with("device_id=phone-1"), "");
  // The successful match has consumed the offer.
  EXPECT_EQ(pairing_->pending_count(), 0u);
}

// A live connection of a phone as the registry holds it; counts its closes.
std::shared_ptr<LiveLink> live_link(std::shared_ptr<std::atomic<int>> closes) {
  // The callback owns a share of the counter, so the counter lives as long as the link even if the
  // test lets go of it first.
  return std::make_shared<LiveLink>([closes] { closes->fetch_add(1); });
}

TEST_F(PairListenerTest, RePairingReplacesCertificateRowAndPushKey) {
  start();
  // Every pairing needs an offer of its own, since a match uses it up.
  auto first = exchange(
      request(pairing_->create_pairing_offer().psk, "phone-1", base64_encode(Bytes{1, 2, 3})));
  ASSERT_TRUE(first);
  const auto first_key = load_apns_key(*store_, "phone-1");
  // Connected with the first certificate; pairing again with the same one
  // leaves that connection alone.
  auto closes = std::make_shared<std::atomic<int>>(0);
  const auto old_link = live_link(closes);
  links_->insert("phone-1", old_link);
  ASSERT_TRUE(exchange(
      request(pairing_->create_pairing_offer().psk, "phone-1", base64_encode(Bytes{1, 2, 3}))));
  // The earlier certificate equals the new one, so the exchange does not reach the call that drops
  // the links.
  EXPECT_EQ(closes->load(), 0);
  EXPECT_TRUE(links_->has_live_link("phone-1"));

  // The single byte differs from the first certificate, and the new name shows that the row is
  // rewritten as well.
  json again = fields("phone-1", base64_encode(Bytes{9}));
  again["device_name"] = "Work phone";
  auto second = exchange(sign(again, pairing_->create_pairing_offer().psk));
  ASSERT_TRUE(second);
  EXPECT_EQ(json::parse(*second)["ok"], true);
  // The old certificate's connection was ended before the reply came.
  EXPECT_EQ(closes->load(), 1);
  EXPECT_FALSE(links_->has_live_link("phone-1"));
  EXPECT_NE(line_with(" INFO vellumtided::pair_listener: device paired with a new certificate — "
                      "old connections closed device_id=phone-1"),
            "");

  EXPECT_EQ(pairing_->peers(), (std::vector<PeerRecord>{{"phone-1", {9}}}));
  const auto second_key = load_apns_key(*store_, "phone-1");
  ASSERT_TRUE(first_key && second_key);
  // A push key is made afresh for each pairing, even for a known device.
  EXPECT_NE(*first_key, *second_key);
  EXPECT_EQ(json::parse(*second)["apns_key_b64"], base64_encode(*second_key));
  auto devices = db_->lock()->list_devices();
  // Still one row: the device id was known, so the row was updated instead of a second one being
  // added.
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0]["name"], "Work phone");
}

TEST_F(PairListenerTest, DeviceRowThatCannotBeWrittenFailsThePairing) {
  start();
  // phone-1 paired before; phone-2 is new.
  ASSERT_TRUE(exchange(
      request(pairing_->create_pairing_offer().psk, "phone-1", base64_encode(Bytes{1, 2, 3}))));
  auto closes = std::make_shared<std::atomic<int>>(0);
  links_->insert("phone-1", live_link(closes));
  // Removes the first pairing's lines; its "pairing complete" would otherwise fail the search at
  // the end.
  log_.clear();

  // Another connection holds the database's write lock.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "state.sqlite").c_str(), &other), SQLITE_OK);
  // The exclusive transaction makes the agent's write to the device table fail while the keychain
  // still works, so the pin succeeds and has to be taken back.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  // The two devices take the two branches of the undo: phone-1 gets its earlier certificate back,
  // phone-2 loses its record.
  for (const auto& [device, cert] :
       {std::pair{"phone-1", Bytes{9}}, std::pair{"phone-2", Bytes{8}}}) {
    const auto offer = pairing_->create_pairing_offer();
    const std::string frame = make_frame(request(offer.psk, device, base64_encode(cert)).dump());
    auto reply = exchange(frame);
    ASSERT_TRUE(reply) << device;
    EXPECT_EQ(*reply, "{\"version\":1,\"ok\":false,\"mac_uuid\":\"" + pairing_->mac_uuid() +
                          "\",\"error\":\"upsert_paired_device failed: database is locked\"}");
    // The offer stays used up.
    EXPECT_EQ(pairing_->pending_count(), 0u);
    // The same frame a second time gets no reply, because its PSK is no longer pending.
    EXPECT_FALSE(exchange(frame)) << device;
  }
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);

  // The new phone is not pinned; the known one keeps its earlier certificate
  // and its connection.
  EXPECT_EQ(pairing_->peers(), (std::vector<PeerRecord>{{"phone-1", {1, 2, 3}}}));
  // The failure returns before the old links would be dropped, and the undo closes links only for
  // a device that was not pinned before.
  EXPECT_EQ(closes->load(), 0);
  auto stored = keychain_get(*store_, kKeychainService, kPeerCertsAccount);
  ASSERT_TRUE(stored);
  // The list in the keychain must match the one in memory; an undo made in memory alone would
  // bring the refused pins back at the next start.
  EXPECT_EQ(decode_peer_list(std::string(stored->begin(), stored->end())), pairing_->peers());
  auto devices = db_->lock()->list_devices();
  ASSERT_TRUE(devices.ok());
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0]["device_id"], "phone-1");
  for (const auto& l : lines()) EXPECT_EQ(l.find("pairing complete"), std::string::npos) << l;
}

TEST_F(PairListenerTest, NoRelaySecretNoPushKeyMeansTheKeysAreLeftOut) {
  // Set after the manager has loaded and limited to the push keys, so the peer list can still be
  // saved and the pairing as a whole succeeds.
  store_->fail_prefix = "apns_key_";
  start();
  auto reply = exchange(request(pairing_->create_pairing_offer().psk));
  ASSERT_TRUE(reply);
  const json r = json::parse(*reply);
  EXPECT_EQ(r["ok"], true);
  EXPECT_FALSE(r.contains("apns_key_b64"));
  // No relay secret was put into the database or the keychain, so the field is left out instead of
  // being sent empty.
  EXPECT_FALSE(r.contains("relay_secret_b64"));
  EXPECT_NE(line_with(" WARN vellumtided::pair_listener: failed to persist APNs key — APNs path "
                      "will be unavailable for this device device_id=phone-1 error="),
            "");
}

TEST_F(PairListenerTest, EveryRefusalGetsItsReplyOrASilentClose) {
  start();
  const std::string uuid = pairing_->mac_uuid();
  auto error_reply = [&](const std::string& text) {
    return "{\"version\":1,\"ok\":false,\"mac_uuid\":\"" + uuid + "\",\"error\":\"" + text + "\"}";
  };
  struct Case {
    const char* name;
    // A function and not a string, so that each case makes its offer when its turn comes and not
    // while the table is being built.
    std::function<std::string()> bytes;  // what the phone sends
    std::optional<std::string> reply;    // none: closed without a reply
    std::string logged;                  // the rejection's error text
  };
  // Changes the field before signing. The tag is valid, so the request gets as far as the check of
  // that one field.
  auto with = [&](const char* key, json value) {
    // The inner lambda runs after this call has returned, so it copies key and value instead of
    // referring to them.
    return [=, this] {
      json f = fields();
      f[key] = value;
      return make_frame(sign(f, pairing_->create_pairing_offer().psk).dump());
    };
  };
  // Signs with an offer that is then used up or let die.
  auto used_offer = [&] {
    const auto offer = pairing_->create_pairing_offer();
    // The first use pairs phone-x, which is why that one device is pinned at the end of the test.
    EXPECT_TRUE(exchange(request(offer.psk, "phone-x")));
    return make_frame(request(offer.psk).dump());
  };
  auto expired_offer = [&] {
    const auto offer = pairing_->create_pairing_offer();
    // The request below is stamped after the advance, so its timestamp is fresh and the offer
    // alone is too old.
    clock_->advance(std::chrono::milliseconds(60000));
    return make_frame(request(offer.psk).dump());
  };
  // Changes the request after signing, which suits faults in the tag or in the JSON itself, where
  // the signature does not matter or is the thing to break.
  auto edit = [&](std::function<void(json&)> change, std::string tail = "") {
    return [=, this] {
      json r = request(pairing_->create_pairing_offer().psk);
      change(r);
      return make_frame(r.dump() + tail);
    };
  };
  const int64_t now = clock_->now_unix_ms();
  // The order counts: the clock cases use the time taken above and must run before "expired offer"
  // moves the clock. In the case "length 16385" the prefix 00 00 40 01 stands for 64 * 256 + 1,
  // one more than the largest length allowed.
  const std::vector<Case> cases = {
      {"wire version", with("version", 2), error_reply("unsupported wire version 2"),
       "client wire version 2 != 1"},
      {"other Mac", with("mac_uuid", "someone-else"), error_reply("mac_uuid mismatch"),
       "mac_uuid mismatch: client sent someone-else"},
      {"clock behind", with("sent_at_unix_ms", now - 60001),
       error_reply("timestamp outside freshness window"), "timestamp skew 60001ms > 60000ms"},
      {"clock ahead", with("sent_at_unix_ms", now + 60001),
       error_reply("timestamp outside freshness window"), "timestamp skew 60001ms > 60000ms"},
      {"bad tag", edit([](json& r) { r["auth_tag_b64"] = base64_encode(Bytes(32, 7)); }),
       std::nullopt, "no pending PSK matches auth_tag"},
      {"reused offer", used_offer, std::nullopt, "no pending PSK matches auth_tag"},
      {"expired offer", expired_offer, std::nullopt, "no pending PSK matches auth_tag"},
      {"tag not Base64", edit([](json& r) { r["auth_tag_b64"] = "not base64!"; }), std::nullopt,
       "auth_tag is not valid base64"},
      {"tag without padding", edit([](json& r) {
         // The 32-byte tag encodes to 44 characters, the last of them "=". Cutting it leaves 43,
         // which the decoder must refuse instead of filling in the padding.
         std::string t = r["auth_tag_b64"];
         r["auth_tag_b64"] = t.substr(0, t.size() - 1);
       }),
       std::nullopt, "auth_tag is not valid base64"},
      {"31-byte tag", edit([](json& r) { r["auth_tag_b64"] = base64_encode(Bytes(31, 1)); }),
       std::nullopt, "no pending PSK matches auth_tag"},
      {"33-byte tag", edit([](json& r) { r["auth_tag_b64"] = base64_encode(Bytes(33, 1)); }),
       std::nullopt, "no pending PSK matches auth_tag"},
      {"certificate not Base64", with("ios_cert_der_b64", "@@@@"), std::nullopt,
       "ios_cert_der is not valid base64"},
      {"empty certificate", with("ios_cert_der_b64", ""), std::nullopt,
       "ios_cert_der_b64 decoded to empty bytes"},
      {"length 0", [] { return std::string(4, '\0'); }, std::nullopt, "invalid envelope length 0"},
      {"length 16385", [] { return std::string("\x00\x00\x40\x01", 4) + std::string(16385, ' '); },
       std::nullopt, "invalid envelope length 16385"},
      {"duplicate key",
       [&] {
         std::string body = request(pairing_->create_pairing_offer().psk).dump();
         // Position 1 is just behind the opening brace, so the body carries device_id twice and is
         // still well-formed otherwise.
         body.insert(1, "\"device_id\":\"twice\",");
         return make_frame(body);
       },
       std::nullopt, "decode PairRequest JSON"},
      {"trailing bytes", edit([](json&) {}, " x"), std::nullopt, "decode PairRequest JSON"},
      {"missing key", edit([](json& r) { r.erase("device_name"); }), std::nullopt,
       "decode PairRequest JSON"},
      {"version as text", edit([](json& r) { r["version"] = "1"; }), std::nullopt,
       "decode PairRequest JSON"},
      {"not an object", [] { return make_frame("[1]"); }, std::nullopt, "decode PairRequest JSON"},
  };
  for (const auto& c : cases) {
    const std::string bytes = c.bytes();
    // Cleared after the bytes are made, because making them may run a whole pairing of its own, as
    // the reused offer does.
    log_.clear();
    EXPECT_EQ(exchange(bytes), c.reply) << c.name;
    EXPECT_NE(line_with(" WARN vellumtided::pair_listener: pair request rejected peer=127.0.0.1:"),
              "")
        << c.name;
    // The check on the error text tells the silent refusals apart, since they all look alike to
    // the phone.
    EXPECT_NE(line_with(" error=" + c.logged), "")
        << c.name << ": " << ::testing::PrintToString(lines());
  }
  // Nothing of the refused phones was pinned; only "phone-x" (the first use
  // of the reused offer) paired.
  ASSERT_EQ(pairing_->peers().size(), 1u);
  EXPECT_EQ(pairing_->peers()[0].device_id, "phone-x");
}

TEST_F(PairListenerTest, ClockSkewOfExactlyAMinuteIsAccepted) {
  start();
  // Both ends of the window are tried. The distance is 60000 ms either way, which equals the limit
  // and does not exceed it.
  for (int64_t skew : {-60000, 60000}) {
    json f = fields();
    f["sent_at_unix_ms"] = clock_->now_unix_ms() + skew;
    auto reply = exchange(sign(f, pairing_->create_pairing_offer().psk));
    ASSERT_TRUE(reply);
    EXPECT_EQ(json::parse(*reply)["ok"], true) << skew;
  }
}

TEST_F(PairListenerTest, MatchedOfferIsUsedUpEvenWhenTheCertificateIsBroken) {
  start();
  const auto offer = pairing_->create_pairing_offer();
  // The broken certificate is signed along with the rest, so the tag matches and the offer is
  // consumed before the decoding fails.
  EXPECT_FALSE(exchange(request(offer.psk, "phone-1", "%%%%")));
  EXPECT_EQ(pairing_->pending_count(), 0u);
  // The certificate is good this time, so the used-up offer is the one reason left for a refusal.
  EXPECT_FALSE(exchange(request(offer.psk)));
  EXPECT_NE(line_with("error=no pending PSK matches auth_tag"), "");
}

TEST_F(PairListenerTest, IdleConnectionIsClosedAtTheTimeLimit) {
  // This limit runs on a real timer and not on the fake clock, so the test waits about 200 ms.
  start({std::chrono::milliseconds(200), kMaxPairConnections});
  asio::io_context client_io;
  tcp::socket sock(client_io);
  sock.connect({asio::ip::make_address("127.0.0.1"), port_});
  // The explicit length is needed because the string consists of NUL bytes, at which the plain
  // constructor would stop.
  asio::write(sock, asio::buffer(std::string("\x00\x00", 2)));  // half a prefix, then nothing
  EXPECT_FALSE(read_reply(sock));
  EXPECT_NE(line_with(" WARN vellumtided::pair_listener: pair request timed out peer=127.0.0.1:"),
            "");
  // The aborted read also returns an error, but it must be logged as a timeout and not as a
  // rejection as well.
  EXPECT_EQ(line_with("pair request rejected"), "");
}

TEST_F(PairListenerTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  // A long time limit: only the connection limit can end the second one.
  start({std::chrono::milliseconds(60000), 1});
  asio::io_context client_io;
  tcp::socket idle(client_io);
  idle.connect({asio::ip::make_address("127.0.0.1"), port_});
  // Accepted first, so it holds the only place while it stays open.
  tcp::socket extra(client_io);
  extra.connect({asio::ip::make_address("127.0.0.1"), port_});
  std::array<char, 1> b{};
  std::error_code ec;
  extra.read_some(asio::buffer(b), ec);
  // The agent closes the extra connection without reading from it, so the client sees the end of
  // the stream although it sent nothing.
  EXPECT_EQ(ec, asio::error::eof);
  // Once the first one ends, its place is free again.
  idle.close();
  // That happens on the agent's thread at a time the test cannot see, so it tries again until a
  // request is answered. While the place is still taken, the connection is dropped and exchange
  // returns none.
  for (;;) {
    const auto offer = pairing_->create_pairing_offer();
    if (auto reply = exchange(request(offer.psk))) {
      EXPECT_EQ(json::parse(*reply)["ok"], true);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace
}  // namespace vt
