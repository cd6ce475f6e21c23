#include "platform/http/name_lookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include <asio/post.hpp>

namespace vt::http {

namespace {

std::atomic<int> g_running{0};

}  // namespace

NameLookup::NameLookup(std::string host, uint16_t port, asio::any_io_executor executor,
                       std::function<void()> done)
    : host_(std::move(host)), port_(port), executor_(std::move(executor)), done_(std::move(done)) {}

Result<std::shared_ptr<NameLookup>> NameLookup::start(std::string host, uint16_t port,
                                                      asio::any_io_executor executor,
                                                      std::function<void()> done) {
  if (g_running.fetch_add(1) >= kMaxRunning) {
    g_running.fetch_sub(1);
    return Error("too many name look-ups are still running");
  }
  std::shared_ptr<NameLookup> lookup(
      new NameLookup(std::move(host), port, std::move(executor), std::move(done)));
  try {
    // The thread owns a reference, so an abandoned look-up outlives the
    // request that started it and frees itself when getaddrinfo returns.
    std::thread([lookup] {
      lookup->run();
      g_running.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    g_running.fetch_sub(1);
    return Error(std::string("could not start the name look-up: ") + e.what());
  }
  return lookup;
}

void NameLookup::run() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host_.c_str(), std::to_string(port_).c_str(), &hints, &list);
  const int saved_errno = errno;
  Endpoints endpoints;
  std::string error;
  if (rc != 0) {
    error = rc == EAI_SYSTEM ? std::strerror(saved_errno) : ::gai_strerror(rc);
  } else {
    for (const addrinfo* p = list; p != nullptr; p = p->ai_next) {
      if ((p->ai_family != AF_INET && p->ai_family != AF_INET6) || p->ai_addr == nullptr ||
          p->ai_addrlen > sizeof(sockaddr_storage)) {
        continue;
      }
      asio::ip::tcp::endpoint endpoint;
      std::memcpy(endpoint.data(), p->ai_addr, p->ai_addrlen);
      endpoint.resize(p->ai_addrlen);
      endpoints.push_back(endpoint);
    }
    ::freeaddrinfo(list);
    if (endpoints.empty()) error = "no address";
  }

  std::lock_guard<std::mutex> lock(mutex_);
  endpoints_ = std::move(endpoints);
  error_ = std::move(error);
  finished_ = true;
  // Posting under the lock: abandon() cannot slip in between the check and
  // the post, and whoever abandons does so before the I/O loop goes away.
  if (!abandoned_) asio::post(executor_, std::move(done_));
  done_ = nullptr;
  executor_ = asio::any_io_executor();
}

void NameLookup::abandon() {
  std::function<void()> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    abandoned_ = true;
    dropped = std::move(done_);
    done_ = nullptr;
    executor_ = asio::any_io_executor();
  }
}

Result<NameLookup::Endpoints> NameLookup::result() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!finished_) return Error("the name look-up has not finished");
  if (!error_.empty()) return Error(error_);
  return endpoints_;
}

int NameLookup::running() {
  return g_running.load();
}

}  // namespace vt::http
