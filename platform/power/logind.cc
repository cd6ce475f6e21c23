// Power messages from systemd-logind over the system D-Bus.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/power/system_power.h"

namespace vt::power {
namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

std::string errno_text(int err) {
  return std::strerror(err);
}

class Logind final : public SystemPower {
 public:
  // Also runs on a half-built object when open() fails, hence a guard on each member. The slot
  // goes before the bus it belongs to.
  ~Logind() override {
    release_inhibitor();
    if (slot_) sd_bus_slot_unref(slot_);
    if (bus_) sd_bus_flush_close_unref(bus_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  static Result<std::unique_ptr<SystemPower>> open() {
    std::unique_ptr<Logind> l(new Logind());
    int r = sd_bus_open_system(&l->bus_);
    if (r < 0) return Error("cannot connect to the system bus: " + errno_text(-r));
    VT_TRY(l->take_inhibitor());
    // The raw pointer given as userdata stays valid because moving the unique_ptr does not move
    // the object.
    r = sd_bus_match_signal(l->bus_, &l->slot_, kService, kPath, kManager, "PrepareForSleep",
                            &Logind::on_prepare_for_sleep, l.get());
    if (r < 0) return Error("cannot subscribe to PrepareForSleep: " + errno_text(-r));
    l->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (l->wake_fd_ < 0) return Error("eventfd: " + errno_text(errno));
    return std::unique_ptr<SystemPower>(std::move(l));
  }

  // Dispatches until stop() or a bus failure. The handler is called on this thread, from inside
  // sd_bus_process, so a slow handler holds up later messages.
  Status run(const Handler& handler) override {
    handler_ = &handler;
    // Clears handler_ on every return path, since the caller's handler is only borrowed for the
    // length of the call.
    struct Reset {
      const Handler** h;
      ~Reset() { *h = nullptr; }
    } reset{&handler_};
    for (;;) {
      int r = sd_bus_process(bus_, nullptr);
      if (r < 0) return Error("system bus failed: " + errno_text(-r));
      // A positive result means something was processed and more may be queued, so the queue is
      // drained before poll can sleep.
      if (r > 0) continue;
      if (stopped_.load()) return ok_status();
      pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                       {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, poll_timeout_ms()) < 0 && errno != EINTR) {
        return Error("poll failed: " + errno_text(errno));
      }
      // The eventfd is never read, so it stays readable and a later run() returns as well.
      if (fds[1].revents != 0) return ok_status();
    }
  }

  void allow_power_change(PowerToken token) override {
    // Only the current sleep's token counts. With sleep 1, wake 2 and sleep 3, a late call with
    // token 1 leaves the inhibitor for sleep 3 held.
    if (token == pending_sleep_) release_inhibitor();
  }

  void stop() override {
    stopped_.store(true);
    uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof one);
  }

 private:
  Logind() = default;

  // A "delay" inhibitor: logind waits for it to be closed (or for its own
  // limit) before it suspends.
  Status take_inhibitor() {
    // Already holding one is success; a second call would overwrite the descriptor and leak it.
    if (inhibit_fd_ >= 0) return ok_status();
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_, kService, kPath, kManager, "Inhibit", &err, &reply, "ssss",
                               "sleep", "vellumtided", "end the blocking session before sleep",
                               "delay");
    if (r < 0) {
      std::string why = err.message ? err.message : errno_text(-r);
      sd_bus_error_free(&err);
      return Error("logind refused a sleep inhibitor: " + why);
    }
    int fd = -1;
    r = sd_bus_message_read(reply, "h", &fd);
    // The copy must be made before the message is unreferenced. The minimum of 3 keeps it off the
    // standard streams.
    if (r >= 0) inhibit_fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);  // the message owns fd
    sd_bus_message_unref(reply);
    if (r < 0 || inhibit_fd_ < 0) return Error("logind sent no inhibitor");
    return ok_status();
  }

  void release_inhibitor() {
    if (inhibit_fd_ >= 0) ::close(inhibit_fd_);
    inhibit_fd_ = -1;
  }

  // Turns sd-bus's absolute monotonic deadline in microseconds into a relative poll timeout, -1
  // meaning no limit. It rounds up: 1500 us left gives 2 ms, where 1 ms would wake too early.
  int poll_timeout_ms() {
    uint64_t until = 0;
    if (sd_bus_get_timeout(bus_, &until) < 0 || until == UINT64_MAX) return -1;
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t now =
        static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
    if (until <= now) return 0;
    uint64_t ms = (until - now + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  }

  static int on_prepare_for_sleep(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Logind*>(userdata);
    int start = 0;
    if (sd_bus_message_read(m, "b", &start) < 0) return 0;
    PowerToken token = ++self->serial_;
    if (start) {
      // Set before the handler runs, because the handler may call allow_power_change with this
      // token at once.
      self->pending_sleep_ = token;
      if (self->handler_) {
        (*self->handler_)(PowerMessage::kSystemWillSleep, token);
      } else {
        self->release_inhibitor();
      }
    } else {
      // Cleared before a new inhibitor is taken, so a late answer to the finished sleep cannot
      // release it.
      self->pending_sleep_ = 0;
      // Hold the next sleep again. Failing that, later sleeps simply are not
      // delayed; the wake is still reported.
      (void)self->take_inhibitor();
      if (self->handler_) (*self->handler_)(PowerMessage::kSystemHasPoweredOn, token);
    }
    return 0;
  }

  sd_bus* bus_ = nullptr;
  sd_bus_slot* slot_ = nullptr;
  int inhibit_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> stopped_{false};
  const Handler* handler_ = nullptr;
  PowerToken serial_ = 0;
  // 0 when no sleep is pending; tokens start at 1 because serial_ is incremented before use.
  PowerToken pending_sleep_ = 0;
};

}  // namespace

Result<std::unique_ptr<SystemPower>> register_with_logind() {
  return Logind::open();
}

Result<std::unique_ptr<SystemPower>> register_for_system_power() {
  // An empty variable counts as unset.
  if (const char* path = std::getenv("VELLUMTIDE_POWER_EVENTS"); path && *path) {
    return listen_power_socket(path);
  }
  return register_with_logind();
}

}  // namespace vt::power
