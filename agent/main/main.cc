// vellumtided: the per-user background agent.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include <openssl/crypto.h>

#include "agent/main/agent_main.h"
#include "agent/runtime/runtime.h"
#include "platform/bonjour/bonjour.h"
#include "platform/signals/signals.h"

int main() {
  // Log lines go straight to the descriptor, one write each. With a stdio
  // buffer, a line written by a detached thread while the process exits
  // could be flushed twice (exit flushes without taking the stream's lock).
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // A peer that closes a socket must not end the agent.
  if (vt::Status s = vt::signals::ignore_sigpipe(); !s.ok()) {
    std::fprintf(stderr, "Error: %s\n", s.error().report().c_str());
    return 1;
  }
  vt::bonjour::silence_compat_banner();  // before any thread reads the environment
  // Blocking-pool threads are not waited for at exit and may be inside
  // OpenSSL (an HTTPS request); its clean-up at exit
  // would free what they use. The operating system reclaims it anyway.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  std::unique_ptr<vt::Runtime> runtime;
  try {
    // One I/O thread: every task on it is asynchronous and brief, and with a
    // single thread no hand-off between workers wakes another thread (each
    // control request used to cross several). Blocking work has its own pool.
    runtime = std::make_unique<vt::Runtime>(1);
  } catch (const std::exception&) {
    std::fputs("Failed building the Runtime\n", stderr);
    std::abort();
  }
  vt::Status result = vt::agent_main(*runtime);
  runtime.reset();
  if (!result.ok()) {
    std::fflush(stdout);
    std::fprintf(stderr, "Error: %s\n", result.error().report().c_str());
    return 1;
  }
  return 0;
}
