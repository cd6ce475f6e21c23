/*
 * Runs the phones' listener on a loopback port against a blocking TLS client and checks the
 * results in the event channel, the registry, the log and the bytes on the wire. The fixture pins
 * one certificate as phone-a and shares its pairing manager, channel and registry with the
 * listener, so a test can change or watch the state the listener works on. The client's calls
 * block the test thread, so the listener's io_context runs on worker threads. The keepalive test
 * stands apart and only sets an environment variable and checks the parsed times.
 */
#include "agent/mtls/mtls_listener.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include "agent/pairing/device_identity.h"
#include "agent/session/testing/memory_keychain.h"
#include "common/log.h"
#include "common/testing/log_capture.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// A safety net on a busy machine, not a measured limit.
constexpr auto kWait = 60s;

// Equal ids must encode to equal bytes, because the push test compares whole frames with a fresh
// encoding.
std::vector<uint8_t> encode_ping(const std::string& id) {
  return v1::Command{id, v1::Body{v1::Ping{}}, 1}.encode_to_vec();
}

// A phone on a synchronous TLS connection of its own.
class TestPhone {
 public:
  // Returns once the handshake is done on the client's side. Under TLS 1.3 that can be before the
  // server has judged the client certificate, so tests wait for the registry rather than take a
  // finished constructor as acceptance.
  TestPhone(uint16_t port, const std::vector<uint8_t>& cert, const std::vector<uint8_t>& key)
      : ctx_(asio::ssl::context::tls_client) {
    ctx_.use_certificate(asio::buffer(cert), asio::ssl::context::asn1);
    ctx_.use_private_key(asio::buffer(key), asio::ssl::context::asn1);
    // The phone accepts whatever certificate the agent shows; only the agent's check of the phone
    // is under test.
    ctx_.set_verify_mode(asio::ssl::verify_none);
    // A stream takes the context's certificate when it is made.
    stream_.emplace(io_, ctx_);
    stream_->lowest_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    stream_->handshake(asio::ssl::stream_base::client);
  }

  // Sends the body behind its length as four bytes, high byte first: a body of 300 bytes starts
  // with 00 00 01 2C.
  void send_frame(const std::vector<uint8_t>& body) {
    const auto n = static_cast<uint32_t>(body.size());
    std::vector<uint8_t> out{static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                             static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    out.insert(out.end(), body.begin(), body.end());
    asio::write(*stream_, asio::buffer(out));
  }

  // Blocks until a whole frame is there and throws std::system_error when the connection ends
  // first, which the removal test relies on.
  std::vector<uint8_t> read_frame() {
    std::array<uint8_t, 4> prefix{};
    asio::read(*stream_, asio::buffer(prefix));
    // Each byte is widened before the shift, since a byte of 128 or more shifted by 24 would not
    // fit a signed int. 00 00 01 2C gives 256 + 44 = 300.
    std::vector<uint8_t> body((uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) |
                              (uint32_t{prefix[2]} << 8) | uint32_t{prefix[3]});
    asio::read(*stream_, asio::buffer(body));
    return body;
  }

 private:
  // The stream uses both the io_context and the TLS context, so it is declared last and destroyed
  // first.
  asio::io_context io_;
  asio::ssl::context ctx_;
  std::optional<asio::ssl::stream<tcp::socket>> stream_;
};

class MtlsListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = PairingManager::load_device_identity(store_);
    ASSERT_TRUE(loaded.ok()) << loaded.error().chain();
    pairing_ = *loaded;
    phone_key_ = identity::generate_p256_pkcs8().value();
    phone_cert_ = identity::build_self_signed_cert(phone_key_, "phone-a").value();
    ASSERT_TRUE(pairing_->add_peer_cert("phone-a", phone_cert_).ok());
    // The work guard keeps run() from returning while no listener has been started yet.
    for (int i = 0; i < 2; ++i) workers_.emplace_back([this] { io_.run(); });
  }

  // stop() ends run() even though the work guard is still held. The joins must follow, because
  // destroying a joinable std::thread terminates the process.
  void TearDown() override {
    io_.stop();
    for (auto& t : workers_) t.join();
  }

  // Overrides address and port whatever the caller set; port 0 gives each test a free port, which
  // is returned.
  uint16_t start(PhoneListenerOptions options = {}) {
    options.address = "127.0.0.1";
    options.port = 0;
    const uint16_t port = transport_listeners_task(io_, pairing_, events_, registry_, options);
    EXPECT_NE(port, 0);
    return port;
  }

  // Waits until `pred` holds; false after kWait.
  template <typename Pred>
  bool eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Polls the channel and keeps the event it takes out; empty when none arrives within kWait.
  std::optional<AgentEvent> next_event() {
    std::optional<AgentEvent> ev;
    eventually([&] { return (ev = events_->try_recv()).has_value(); });
    return ev;
  }

  bool logged(const std::string& text) {
    for (const auto& l : log_.lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> workers_;
  std::shared_ptr<testing::MemoryKeychainStore> store_ =
      std::make_shared<testing::MemoryKeychainStore>();
  std::shared_ptr<PairingManager> pairing_;
  std::vector<uint8_t> phone_key_;
  std::vector<uint8_t> phone_cert_;
  // Room for one event, so a single unread event makes the channel full.
  EventSender events_ = std::make_shared<EventChannel>(1);
  std::shared_ptr<ConnectionRegistry> registry_ = std::make_shared<ConnectionRegistry>();
  testing::LogCapture log_;
};

// The Tick holds the only place in the channel, so the listener's events have to wait until
// next_event() takes it out. PhoneConnected must then come before c1, c2 and c3.
TEST_F(MtlsListenerTest, CommandsWaitForRoomInTheEventChannelAndArriveInOrder) {
  ASSERT_TRUE(events_->try_send(event::Tick{}));  // the engine is busy: the channel is full
  TestPhone phone(start(), phone_cert_, phone_key_);
  for (const char* id : {"c1", "c2", "c3"}) phone.send_frame(encode_ping(id));
  // The link must become live while the channel is still full, so registration may not wait for
  // the engine to read.
  ASSERT_TRUE(eventually([&] { return registry_->has_live_link("phone-a"); }));

  // Nothing was dropped while the channel was full.
  auto first = next_event();
  ASSERT_TRUE(first && std::holds_alternative<event::Tick>(*first));
  auto connected = next_event();
  ASSERT_TRUE(connected && std::holds_alternative<event::PhoneConnected>(*connected));
  EXPECT_EQ(std::get<event::PhoneConnected>(*connected).device_id, "phone-a");
  for (const char* id : {"c1", "c2", "c3"}) {
    auto ev = next_event();
    ASSERT_TRUE(ev && std::holds_alternative<event::PhoneCommand>(*ev));
    EXPECT_EQ(std::get<event::PhoneCommand>(*ev).command.command_id, id);
  }
}

TEST_F(MtlsListenerTest, PushesReachThePhoneAsFramesInQueueOrder) {
  TestPhone phone(start(), phone_cert_, phone_key_);
  // The phone's constructor can return before the agent has registered the link, so the pushes
  // wait for it.
  ASSERT_TRUE(eventually([&] { return registry_->has_live_link("phone-a"); }));
  for (const char* id : {"p1", "p2", "p3"}) {
    ASSERT_TRUE(registry_->local_signal_send("phone-a", PushPayload{encode_ping(id), "ping"}).ok());
  }
  for (const char* id : {"p1", "p2", "p3"}) EXPECT_EQ(phone.read_frame(), encode_ping(id));
}

// A plain TCP client connects and sends no TLS bytes, so only the time limit can end the
// handshake.
TEST_F(MtlsListenerTest, HandshakeThatNeverStartsIsCutOffAtTheLimit) {
  PhoneListenerOptions options;
  options.handshake_limit = 50ms;
  const uint16_t port = start(options);
  asio::io_context io;
  tcp::socket idle(io);
  idle.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::array<uint8_t, 1> byte{};
  std::error_code ec;
  // Blocks until the listener closes the socket; eof means an orderly close, not a reset.
  idle.read_some(asio::buffer(byte), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_TRUE(eventually([&] { return logged("mTLS handshake failed"); }));
  EXPECT_TRUE(logged("error=handshake timed out"));
}

TEST_F(MtlsListenerTest, RemovalBetweenPinCheckAndRegistrationStillEndsTheConnection) {
  // The device is removed (un-pinned, then its links dropped) after the
  // connection's pin check and before its registration: the drop ran too
  // early to see it.
  PhoneListenerOptions options;
  // Runs on the listener's side before the link is registered, so drop() finds nothing to close
  // and the listener itself has to end the connection.
  options.before_register = [this](const std::string& device_id) {
    ASSERT_TRUE(pairing_->remove_peer_cert(device_id).ok());
    registry_->drop(device_id);
  };
  TestPhone phone(start(options), phone_cert_, phone_key_);
  EXPECT_THROW(phone.read_frame(), std::system_error);  // closed by the agent
  // The phone may see the close before the line is logged, so this polls. The text stops at the
  // colon because the phone's port differs from run to run.
  EXPECT_TRUE(eventually([&] {
    return logged(
        " WARN vellumtided::transport: mTLS peer cert unpinned while registering — "
        "connection closed peer=127.0.0.1:");
  }));
  EXPECT_FALSE(registry_->has_live_link("phone-a"));
  EXPECT_FALSE(events_->try_recv().has_value());  // the engine never heard of it
}

TEST(PhoneKeepaliveFromEnv, ShortensBothTimesOrRefuses) {
  struct Case {
    const char* value;  // null: unset
    int64_t secs;       // 0: refused
  };
  // -1 expects the defaults, 0 a refusal, and other numbers that many seconds. 30 is the highest
  // value accepted and 31 the first one refused.
  const Case cases[] = {{nullptr, -1}, {"1", 1}, {"30", 30}, {"0", 0},
                        {"31", 0},     {"", 0},  {"5s", 0},  {"-1", 0}};
  for (const Case& c : cases) {
    if (c.value) {
      ::setenv("VELLUMTIDE_PHONE_KEEPALIVE_S", c.value, 1);
    } else {
      ::unsetenv("VELLUMTIDE_PHONE_KEEPALIVE_S");
    }
    auto keepalive = phone_keepalive_from_env();
    const std::string name = c.value ? c.value : "(unset)";
    if (c.secs == 0) {
      ASSERT_FALSE(keepalive.ok()) << name;
      // The message must name the variable, so that a reader of the error knows which setting to
      // correct.
      EXPECT_NE(keepalive.error().message().find("VELLUMTIDE_PHONE_KEEPALIVE_S"),
                std::string::npos);
      continue;
    }
    ASSERT_TRUE(keepalive.ok()) << name;
    // "30" must give 30 s idle, 30 s between probes and 3 probes; the probe count stays 3 in the
    // default case too.
    const sock::TcpKeepalive want =
        c.secs < 0
            ? sock::TcpKeepalive{}
            : sock::TcpKeepalive{std::chrono::seconds(c.secs), std::chrono::seconds(c.secs), 3};
    EXPECT_EQ(keepalive->idle, want.idle) << name;
    EXPECT_EQ(keepalive->interval, want.interval) << name;
    EXPECT_EQ(keepalive->probes, 3) << name;
  }
  ::unsetenv("VELLUMTIDE_PHONE_KEEPALIVE_S");
}

}  // namespace
}  // namespace vt
