/*
 * Starts threads that name themselves before running the given body, and turns the
 * std::system_error of a failed start into an Error.
 */
#include "platform/process/thread.h"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace vt::process {

Status spawn_detached_thread(const std::string& name, std::function<void()> body) {
  // Linux allows 16 bytes for a thread name including the final null; pthread_setname_np rejects a
  // longer one outright instead of cutting it.
  std::string short_name = name.substr(0, 15);
  try {
    std::thread t([short_name, body = std::move(body)] {
      pthread_setname_np(pthread_self(), short_name.c_str());
      body();
    });
    t.detach();
  } catch (const std::system_error& e) {
    return Error(e.what());
  }
  return ok_status();
}

Result<std::jthread> spawn_joinable_thread(const std::string& name,
                                           std::function<void(std::stop_token)> body) {
  std::string short_name = name.substr(0, 15);
  try {
    return std::jthread([short_name, body = std::move(body)](std::stop_token stop) {
      pthread_setname_np(pthread_self(), short_name.c_str());
      body(std::move(stop));
    });
  } catch (const std::system_error& e) {
    return Error(e.what());
  }
}

}  // namespace vt::process
