// The logind source against a private bus daemon and a stand-in logind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/power/system_power.h"

extern char** environ;

namespace vt::power {
namespace {

using namespace std::chrono_literals;

// The condition is tested before the deadline, so one that already holds succeeds whatever the
// limit. After that it is tried about every 10 ms, and false means the time ran out.
bool wait_until(const std::function<bool()>& cond, std::chrono::seconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A private message bus in a temporary directory.
class PrivateBus {
 public:
  PrivateBus() {
    char tmpl[] = "/tmp/vt-bus-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    socket_ = dir_ + "/bus";
    std::ofstream(dir_ + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><listen>unix:path="
        << socket_
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
           "<allow receive_sender=\"*\"/></policy></busconfig>\n";
    // argv points into this string, so it has to live until the spawn call returns.
    std::string conf = "--config-file=" + dir_ + "/bus.conf";
    // --nofork keeps the daemon in the spawned process, so pid_ is the one the destructor must
    // signal and wait for.
    char* argv[] = {const_cast<char*>("dbus-daemon"), conf.data(), const_cast<char*>("--nofork"),
                    nullptr};
    started_ = posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, argv, environ) == 0;
    // Ready once it accepts connections (the file appears before listen).
    if (started_) started_ = wait_until([&] { return accepts_connections(); });
  }
  ~PrivateBus() {
    // The guard matters because kill with a pid of -1 would signal every process the user may
    // signal. Waiting for the exit means the daemon is gone before its directory is deleted.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  bool started() const { return started_; }

  bool accepts_connections() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The struct is zeroed and the copy stops one byte short, so the path stays NUL-terminated.
    std::strncpy(a.sun_path, socket_.c_str(), sizeof a.sun_path - 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }
  std::string address() const { return "unix:path=" + socket_; }

 private:
  std::string dir_, socket_;
  pid_t pid_ = -1;
  bool started_ = false;
};

// Answers Inhibit with a pipe whose other end tells whether the inhibitor is
// still held, and emits PrepareForSleep on request.
class FakeLogind {
 public:
  explicit FakeLogind(const std::string& address) {
    // The loop thread sets failed_ before ready_, so once the wait succeeds ready() sees the final
    // outcome of the setup.
    thread_ = std::thread([this, address] { loop(address); });
    ready_ok_ = wait_until([&] { return ready_.load(); });
  }
  ~FakeLogind() {
    // The thread must have ended before held_ is walked, because that is done without the lock.
    stop_ = true;
    thread_.join();
    for (int fd : held_) ::close(fd);
  }
  bool ready() const { return ready_ok_ && !failed_; }
  int inhibit_calls() const { return inhibit_calls_.load(); }

  // True while the last inhibitor handed out has not been closed.
  bool last_inhibitor_held() {
    // Nothing is written to these pipes, so only a hang-up can make the read end ready and a poll
    // result of 0 means still held. With no inhibitor handed out yet the answer is false.
    std::lock_guard<std::mutex> g(mu_);
    if (held_.empty()) return false;
    pollfd p{held_.back(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;  // POLLHUP once every write end is closed
  }

  void emit_prepare_for_sleep(bool start) {
    // Only the loop thread touches the bus connection, so a request is queued here and sent on
    // that thread's next round.
    std::lock_guard<std::mutex> g(mu_);
    pending_signals_.push_back(start);
  }

 private:
  static int on_inhibit(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeLogind*>(userdata);
    const char *what, *who, *why, *mode;
    if (sd_bus_message_read(m, "ssss", &what, &who, &why, &mode) < 0) return -EINVAL;
    // Any other kind of inhibitor is refused, which would make the registration under test fail.
    if (std::string(what) != "sleep" || std::string(mode) != "delay") return -EINVAL;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -errno;
    {
      std::lock_guard<std::mutex> g(self->mu_);
      // The read end stays here for watching and the write end goes to the caller. Once the local
      // write end is closed and the reply is sent, the caller's copies alone keep the pipe open.
      self->held_.push_back(fds[0]);
    }
    ++self->inhibit_calls_;  // counted before the caller can see the reply
    int r = sd_bus_reply_method_return(m, "h", fds[1]);  // the reply carries a copy
    ::close(fds[1]);
    return r;
  }

  void loop(const std::string& address) {
    // Static because sd-bus keeps using the table after it has been registered.
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogind::on_inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
        SD_BUS_VTABLE_END,
    };
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    // The steps stop at the first failure. Descriptor passing must be negotiated before the start,
    // as Inhibit returns one, and the name is requested last so that whoever finds it also finds
    // the object.
    bool ok = sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address.c_str()) >= 0 &&
              sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_negotiate_fds(bus, 1) >= 0 &&
              sd_bus_start(bus) >= 0 &&
              sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/login1",
                                       "org.freedesktop.login1.Manager", vtable, this) >= 0 &&
              sd_bus_request_name(bus, "org.freedesktop.login1", 0) >= 0;
    failed_ = !ok;
    ready_ = true;
    while (ok && !stop_) {
      std::vector<bool> signals;
      {
        std::lock_guard<std::mutex> g(mu_);
        // Swapping the queue out keeps the lock short; the signals are sent without it.
        signals.swap(pending_signals_);
      }
      for (bool start : signals) {
        sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "PrepareForSleep", "b", static_cast<int>(start));
      }
      int r = sd_bus_process(bus, nullptr);
      if (r > 0) continue;
      if (r < 0) break;
      // Neither stop_ nor a queued signal wakes the bus, so the wait is capped at 20000 us and
      // both are noticed within about 20 ms.
      sd_bus_wait(bus, 20000);
    }
    if (slot) sd_bus_slot_unref(slot);
    if (bus) sd_bus_flush_close_unref(bus);
  }

  std::thread thread_;
  std::atomic<bool> ready_{false}, stop_{false}, failed_{false};
  bool ready_ok_ = false;
  std::atomic<int> inhibit_calls_{0};
  std::mutex mu_;
  std::vector<int> held_;
  std::vector<bool> pending_signals_;
};

// Points the system bus address at a private daemon, so sd_bus_open_system in the code under test
// connects there. The fixture owns the bus and outlives a FakeLogind local to a test body.
class LogindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon not installed";
    bus_ = std::make_unique<PrivateBus>();
    ASSERT_TRUE(bus_->started());
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
  std::unique_ptr<PrivateBus> bus_;
};

// The connection itself works here; it is the Inhibit call that fails, as nobody owns the logind
// name. The message check pins the failure to that step.
TEST_F(LogindTest, BusWithoutLogindIsARegistrationFailure) {
  auto r = register_with_logind();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("logind refused a sleep inhibitor"), std::string::npos);
}

TEST_F(LogindTest, WillSleepHoldsTheInhibitorUntilAllowedAndWakeTakesANewOne) {
  FakeLogind logind(bus_->address());
  ASSERT_TRUE(logind.ready());
  auto source = register_with_logind();
  ASSERT_TRUE(source.ok()) << source.error().chain();
  // Registration alone takes the inhibitor, before run() is called, so a sleep that begins in
  // between is already delayed.
  EXPECT_EQ(logind.inhibit_calls(), 1);
  EXPECT_TRUE(logind.last_inhibitor_held());

  SystemPower* sp = source->get();
  std::mutex mu;
  std::vector<PowerMessage> seen;
  std::atomic<bool> allow_now{false};
  // run() blocks until stop(), so it needs its own thread. The handler runs there too, while seen
  // is read from the test thread, hence the mutex.
  std::thread runner([&] {
    auto st = sp->run([&](PowerMessage m, PowerToken t) {
      {
        std::lock_guard<std::mutex> g(mu);
        seen.push_back(m);
      }
      if (m == PowerMessage::kSystemWillSleep) {
        // Hold the sleep until the test says so.
        wait_until([&] { return allow_now.load(); });
        // Called from inside the handler, so the token has to be valid before the handler is
        // entered.
        sp->allow_power_change(t);
      }
    });
    EXPECT_TRUE(st.ok()) << st.error().chain();
  });
  auto seen_count = [&] {
    std::lock_guard<std::mutex> g(mu);
    return seen.size();
  };

  logind.emit_prepare_for_sleep(true);
  ASSERT_TRUE(wait_until([&] { return seen_count() == 1; }));
  EXPECT_TRUE(logind.last_inhibitor_held());  // held while the handler decides
  allow_now = true;
  // Polled because the release happens on the runner thread some time after allow_now is set.
  EXPECT_TRUE(wait_until([&] { return !logind.last_inhibitor_held(); }));

  logind.emit_prepare_for_sleep(false);
  ASSERT_TRUE(wait_until([&] { return seen_count() == 2; }));
  // Needs no wait: the new inhibitor is taken before the handler hears of the wake, so a second
  // message implies a second call.
  EXPECT_EQ(logind.inhibit_calls(), 2);  // ready to hold the next sleep
  EXPECT_TRUE(logind.last_inhibitor_held());

  // Wakes run() out of its poll; without it the join would never return.
  sp->stop();
  runner.join();
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(seen, (std::vector<PowerMessage>{PowerMessage::kSystemWillSleep,
                                             PowerMessage::kSystemHasPoweredOn}));
}

}  // namespace
}  // namespace vt::power
