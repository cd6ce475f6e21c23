// Process signals the agent cares about: SIGPIPE is ignored (a write to a
// closed socket fails with an error instead of ending the process), SIGTERM
// and SIGINT are delivered to a callback on a dedicated thread once their
// listener is installed; before that they keep their default effect.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "common/error.h"

namespace vt::signals {

enum class Signal { kTerm, kInt };

Status ignore_sigpipe();

class SignalListener {
 public:
  using Callback = std::function<void(Signal)>;

  // Starts the delivery thread; no signal is caught yet. Only one listener
  // may exist at a time.
  static Result<std::unique_ptr<SignalListener>> create(Callback on_signal);

  // From now on, each arrival of `signal` calls the callback once (on the
  // delivery thread) instead of the default effect.
  Status listen(Signal signal);

  // Stops the delivery thread. Installed handlers stay in place and later
  // arrivals are dropped, so the process is not ended by them either.
  ~SignalListener();

  SignalListener(const SignalListener&) = delete;
  SignalListener& operator=(const SignalListener&) = delete;

 private:
  explicit SignalListener(Callback on_signal);
  void run();

  Callback on_signal_;
  std::thread thread_;
};

// Tests: sends the signal to this process.
void raise_for_test(Signal signal);

}  // namespace vt::signals
