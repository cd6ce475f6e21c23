// A small HTTPS client for the agent's outside services (the relay and the
// web site's feeds). One request per call, on a fresh connection, with a
// total time-out; redirects are never followed. Plain http:// is accepted
// only for a loopback host (127.0.0.0/8, ::1, localhost), which is what
// tests and local development use; TLS verification is always on.
#pragma once

#include <chrono>
#include <cstddef>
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
  // From the start of the connection to the end of the response.
  std::chrono::milliseconds timeout{5000};
  std::string user_agent;  // empty: no User-Agent header
  // The response body is kept up to this many bytes; more sets
  // Response::body_truncated (the rest is not read).
  std::size_t max_body_bytes = 64 * 1024;
  // False: a 2xx status is the whole answer; the call returns once its
  // headers are in, with an empty body, and never waits for the body.
  bool read_success_body = true;
};

struct Response {
  long status = 0;
  std::string body;  // at most Request::max_body_bytes
  bool body_truncated = false;
};

// Sets up the HTTP library for the whole process. The agent calls it on the
// main thread before any task can make a request: set-up that first runs on
// a detached thread can race the process's exit. perform() also calls it.
void global_init();

// Sends the request and reads the response. An error is a request that got
// no response (resolution, connection, TLS, time-out, a refused URL); any
// HTTP status is a response.
Result<Response> perform(const Request& request);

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
