#include "platform/http/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <utility>

namespace vt::http {

namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlString {
  char* p = nullptr;
  ~CurlString() { curl_free(p); }
};

bool is_loopback_host(std::string host) {
  if (host == "localhost") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

struct ParsedUrl {
  std::string scheme;
  std::string host;
};

// Splits the URL with curl's own parser, so that what is checked here is
// exactly what curl would connect to.
Result<ParsedUrl> parse_url(std::string_view url, bool base_only) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return Error("out of memory");
  const std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return Error("not a valid URL: " + text);
  }
  ParsedUrl out;
  CurlString scheme, host;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme.p, 0) != CURLUE_OK ||
      curl_url_get(handle.get(), CURLUPART_HOST, &host.p, 0) != CURLUE_OK) {
    return Error("not a valid URL: " + text);
  }
  out.scheme = scheme.p;
  out.host = host.p;
  if (base_only) {
    for (CURLUPart part :
         {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_QUERY, CURLUPART_FRAGMENT}) {
      CurlString value;
      if (curl_url_get(handle.get(), part, &value.p, 0) == CURLUE_OK) {
        return Error("URL must not carry user info, a query or a fragment: " + text);
      }
    }
  }
  if (out.scheme == "https") return out;
  if (out.scheme == "http") {
    if (is_loopback_host(out.host)) return out;
    return Error(
        "plain http:// is allowed only for a loopback host (127.0.0.0/8, ::1, localhost): " + text);
  }
  return Error("URL must use https://: " + text);
}

struct BodySink {
  std::string* body;
  std::size_t limit;
  bool truncated = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  const size_t room = sink->limit - sink->body->size();
  if (n > room) {
    sink->body->append(data, room);
    sink->truncated = true;
    return 0;  // stops the transfer: nothing past the cap is read
  }
  sink->body->append(data, n);
  return n;
}

}  // namespace

Status check_base_url(std::string_view url) {
  if (!url.empty() && url.back() == '/') {
    return Error("base URL must not end with '/': " + std::string(url));
  }
  auto parsed = parse_url(url, true);
  if (!parsed.ok()) return parsed.error();
  return ok_status();
}

Result<Response> perform(const Request& request) {
  global_init_once();
  auto parsed = parse_url(request.url, false);
  if (!parsed.ok()) return parsed.error();

  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return Error("could not create an HTTP client");
  CURL* c = curl.get();
  Response response;
  BodySink sink{&response.body, request.max_body_bytes};
  char error_text[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, parsed->scheme == "http" ? "http" : "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // A loopback service is reached directly, never through a configured proxy.
  if (parsed->scheme == "http") curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (!request.user_agent.empty()) {
    curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  }

  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto add_header = [&headers](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
    return next != nullptr;
  };
  for (const auto& [name, value] : request.headers) {
    if (!add_header(name + ": " + value)) return Error("out of memory");
  }
  if (request.method == Request::Method::kPost) {
    // No "Expect: 100-continue" round trip before the body.
    if (!add_header("Expect:")) return Error("out of memory");
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_WRITE_ERROR && sink.truncated && status != 0) {
    response.status = status;
    response.body_truncated = true;
    return response;
  }
  if (rc != CURLE_OK) {
    std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
    return Error(std::move(text));
  }
  response.status = status;
  return response;
}

std::string status_text(long status) {
  static constexpr std::pair<long, const char*> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {511, "Network Authentication Required"},
  };
  std::string out = std::to_string(status);
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return out + " " + reason;
  }
  return out;
}

}  // namespace vt::http
