// A small HTTPS client for the agent's outside services (the relay and the
// web site's feeds). One request per call, on a fresh connection, with a
// total time-out that also covers the name look-up; redirects are never
// followed. Plain http:// is accepted
// only for a loopback host (127.0.0.0/8, ::1, localhost), which is what
// tests and local development use; TLS verification is always on.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace vt::http {

struct Request {
  enum class Method { kGet, kPost };
  Method method = Method::kGet;
  std::string url;
  // Extra headers, sent in this order ("content-type", "x-...").
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // POST only
  // From the start of the name look-up to the end of the response.
  std::chrono::milliseconds timeout{5000};
  std::string user_agent;  // empty: no User-Agent header
  // The response body is kept up to this many bytes; more sets
  // Response::body_truncated (the rest is not read).
  std::size_t max_body_bytes = 64 * 1024;
  // False: a 2xx status is the whole answer; the call returns once its
  // headers are in, with an empty body, and never waits for the body.
  bool read_success_body = true;
};

// Where a request failed: building the request and its TLS set-up, getting
// a response head (look-up, connection, handshake, sending, waiting), or
// reading the body after the head arrived.
enum class Stage { kSetUp, kTransport, kBody };

struct Response {
  long status = 0;
  std::string body;  // at most Request::max_body_bytes
  bool body_truncated = false;
  // Not empty: the head arrived but the body could not be read (cut off,
  // malformed, timed out); `body` is then empty and this says why.
  std::string body_error;
};

// What perform() gives: a response once its head arrived (whatever became
// of its body), else the error and the stage it happened in.
class Reply {
 public:
  Reply(Response response) : response_(std::move(response)) {}
  Reply(Stage stage, Error error) : stage_(stage), error_(std::move(error)) {}
  static Reply set_up_failed(Error error) { return Reply(Stage::kSetUp, std::move(error)); }
  static Reply transport_failed(Error error) { return Reply(Stage::kTransport, std::move(error)); }

  // A response head arrived.
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  Response& operator*() { return response_; }
  const Response& operator*() const { return response_; }
  Response* operator->() { return &response_; }
  const Response* operator->() const { return &response_; }

  // Only when !ok(): kSetUp or kTransport, and the error.
  Stage stage() const { return stage_; }
  const Error& error() const { return *error_; }

 private:
  Response response_;
  Stage stage_ = Stage::kTransport;
  std::optional<Error> error_;
};

// Sets up the HTTP library for the whole process. The agent calls it on the
// main thread before any task can make a request: set-up that first runs on
// a detached thread can race the process's exit. perform() also calls it.
void global_init();

// Sends the request and reads the response. A failure is a request that got
// no response head (a refused URL or TLS set-up; resolution, connection,
// TLS, time-out); once a head arrived, its status is the answer, with an
// empty body and Response::body_error when the body could not be read.
Reply perform(const Request& request);

// A 2xx status: the request was taken.
inline bool is_success_status(long status) {
  return status >= 200 && status <= 299;
}

// "404 Not Found", "401 Unauthorized": the status and its standard reason
// phrase (the number alone when it has none).
std::string status_text(long status);

// Checks a configured base URL: https:// with a host, or http:// with a
// loopback host; no query, fragment or user info. The error says why.
Status check_base_url(std::string_view url);

}  // namespace vt::http
