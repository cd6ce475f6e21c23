#include "platform/signals/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace vt::signals {
namespace {

// Self-pipe: the handler writes the signal number, the delivery thread reads
// it. Byte 0 asks the thread to stop. Created once and kept for the life of
// the process, because handlers stay installed.
int g_pipe[2] = {-1, -1};
std::once_flag g_pipe_once;
int g_pipe_errno = 0;
std::atomic<bool> g_listener_exists{false};

void create_pipe() {
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_pipe_errno = errno;
}

extern "C" void on_signal(int signo) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(signo);
  // A full pipe drops the byte; the listener is gone or far behind anyway.
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &b, 1);
  errno = saved;
}

int signo_of(Signal s) {
  return s == Signal::kTerm ? SIGTERM : SIGINT;
}

Error sys_error(const std::string& what, int err) {
  return Error(what + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")");
}

}  // namespace

Status ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(SIGPIPE, &sa, nullptr) != 0) return sys_error("cannot ignore SIGPIPE", errno);
  return ok_status();
}

SignalListener::SignalListener(Callback on_signal) : on_signal_(std::move(on_signal)) {}

Result<std::unique_ptr<SignalListener>> SignalListener::create(Callback on_signal) {
  std::call_once(g_pipe_once, create_pipe);
  if (g_pipe[0] < 0) return sys_error("cannot create the signal pipe", g_pipe_errno);
  if (g_listener_exists.exchange(true)) return Error("a signal listener exists already");
  // Arrivals while no listener existed were dropped by definition.
  unsigned char stale[64];
  while (::read(g_pipe[0], stale, sizeof stale) > 0) {
  }
  std::unique_ptr<SignalListener> l(new SignalListener(std::move(on_signal)));
  try {
    l->thread_ = std::thread([p = l.get()] { p->run(); });
  } catch (const std::system_error& e) {
    g_listener_exists = false;
    return Error(std::string("cannot start the signal thread: ") + e.what());
  }
  return l;
}

Status SignalListener::listen(Signal signal) {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(signo_of(signal), &sa, nullptr) != 0) {
    return sys_error(signal == Signal::kTerm ? "cannot install the SIGTERM handler"
                                             : "cannot install the SIGINT handler",
                     errno);
  }
  return ok_status();
}

void SignalListener::run() {
  for (;;) {
    unsigned char b = 0;
    ssize_t n = ::read(g_pipe[0], &b, 1);
    if (n < 0 && errno == EAGAIN) {
      // Wait until the pipe is readable.
      struct pollfd pfd {};
      pfd.fd = g_pipe[0];
      pfd.events = POLLIN;
      ::poll(&pfd, 1, -1);
      continue;
    }
    if (n <= 0) continue;
    if (b == 0) return;
    if (b == SIGTERM) on_signal_(Signal::kTerm);
    if (b == SIGINT) on_signal_(Signal::kInt);
  }
}

SignalListener::~SignalListener() {
  const unsigned char stop = 0;
  // The pipe has room unless thousands of signals are queued; retry briefly.
  while (::write(g_pipe[1], &stop, 1) < 0 && errno == EAGAIN) ::usleep(1000);
  if (thread_.joinable()) thread_.join();
  g_listener_exists = false;
}

void raise_for_test(Signal signal) {
  ::kill(::getpid(), signo_of(signal));
}

}  // namespace vt::signals
