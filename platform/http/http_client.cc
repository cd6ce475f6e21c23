#include "platform/http/http_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include "common/http/response_parser.h"
#include "platform/http/name_lookup.h"
#include "platform/http/proxy.h"
#include "platform/http/url.h"

namespace vt::http {

namespace {

using asio::awaitable;
using asio::redirect_error;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

constexpr std::size_t kReadChunk = 16 * 1024;
// How long one address may take to connect while others remain to try.
constexpr std::chrono::milliseconds kAttemptShare{1500};
// A bound on the caller's time-out, so that the deadline never overflows.
constexpr std::chrono::milliseconds kLongestTimeout = std::chrono::hours(24);

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_ssl(0, nullptr); });
}

std::string openssl_reason(const char* fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return buf.data();
}

// A URL as this client takes it: https://, or http:// to a loopback host.
// A base URL may not carry user info, a query or a fragment.
Result<Url> checked_url(std::string_view text, bool base_only) {
  auto url = parse_url(text);
  if (!url.ok()) return url.error();
  if (base_only && (url->has_userinfo || url->has_query || url->has_fragment)) {
    return Error("URL must not carry user info, a query or a fragment: " + std::string(text));
  }
  if (url->has_userinfo) return Error("URL must not carry user info: " + std::string(text));
  if (url->scheme == "https" || is_loopback_host(*url)) return url;
  return Error("plain http:// is allowed only for a loopback host (127.0.0.0/8, ::1, localhost): " +
               std::string(text));
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// A header value never carries a line break or another control byte, so no
// value can add a header or end the request early.
bool is_header_value(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '\t' || (u >= 0x20 && u != 0x7f);
  });
}

Result<std::string> request_text(const Request& request, const Url& url) {
  const bool post = request.method == Request::Method::kPost;
  std::string out = post ? "POST " : "GET ";
  out += url.target + " HTTP/1.1\r\nHost: " + url.authority() + "\r\n";
  if (!request.user_agent.empty()) {
    if (!is_header_value(request.user_agent)) return Error("invalid User-Agent value");
    out += "User-Agent: " + request.user_agent + "\r\n";
  }
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || !is_header_value(value)) return Error("invalid request header: " + name);
    out += name + ": " + value + "\r\n";
  }
  // The body goes at once: never "Expect: 100-continue".
  if (post) out += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (post) out += request.body;
  return out;
}

const char* env_either(const char* lower, const char* upper) {
  const char* value = std::getenv(lower);
  if (value == nullptr || *value == '\0') value = std::getenv(upper);
  return value == nullptr ? "" : value;
}

// Trust comes from OpenSSL's usual places: the file in SSL_CERT_FILE when
// set, and the hashed directory in SSL_CERT_DIR (else OpenSSL's default).
// The directory is looked up lazily, one root per handshake, instead of
// parsing the whole system bundle on every call.
Status configure_trust(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  const char* file = std::getenv(X509_get_default_cert_file_env());
  if (file != nullptr && *file != '\0' && X509_STORE_load_file(store, file) != 1) {
    return Error(std::string("could not read trusted certificates from ") +
                 X509_get_default_cert_file_env() + " (" + file +
                 "): " + openssl_reason("no certificate"));
  }
  const char* dir = std::getenv(X509_get_default_cert_dir_env());
  if (dir == nullptr || *dir == '\0') dir = X509_get_default_cert_dir();
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if (lookup == nullptr || X509_LOOKUP_add_dir(lookup, dir, X509_FILETYPE_PEM) != 1) {
    return Error(std::string("could not use the certificate directory ") + dir + ": " +
                 openssl_reason("unknown error"));
  }
  ERR_clear_error();
  return ok_status();
}

Result<std::unique_ptr<asio::ssl::context>> make_tls_context() {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
    return Error("could not set up TLS: " + openssl_reason("minimum version"));
  }
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  if (Status s = configure_trust(native); !s.ok()) return s.error();
  return ctx;
}

// One request's connection and its deadline, all on one io_context, which
// must outlive it.
struct Call {
  explicit Call(asio::io_context& io) : lookup_wait(io), socket(io), deadline(io) {}
  // A look-up still running is left to finish alone; its report can no
  // longer reach this call.
  ~Call() {
    if (lookup) lookup->abandon();
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // The deadline stops whatever is in progress; its operation then fails
  // and the time-out is reported in its place.
  void expire() {
    timed_out = true;
    if (lookup) lookup->abandon();
    lookup_wait.cancel();
    std::error_code ignored;
    socket.close(ignored);
  }

  std::shared_ptr<NameLookup> lookup;
  asio::steady_timer lookup_wait;  // runs until the look-up reports or the deadline
  tcp::socket socket;
  asio::steady_timer deadline;
  std::string stage;
  bool timed_out = false;
  bool head_arrived = false;  // a later failure is one of the body
  unsigned attempt = 0;       // counts connection attempts and their ends
  Status status;
  Response response;
};

// The addresses of `host`: an address literal as it is, a name through a
// look-up that the deadline can abandon.
awaitable<Result<NameLookup::Endpoints>> resolve(Call& call, const std::string& host, uint16_t port,
                                                 bool numeric) {
  std::error_code ec;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  if (!ec) co_return NameLookup::Endpoints{tcp::endpoint(address, port)};
  if (numeric) co_return Error(ec.message());
  auto lookup = NameLookup::start(host, port, call.socket.get_executor(),
                                  [&call] { call.lookup_wait.cancel(); });
  if (!lookup.ok()) co_return lookup.error();
  call.lookup = *lookup;
  // Nothing runs on this loop between the start and this wait, so the
  // look-up's report (a posted handler) always finds the wait in place.
  call.lookup_wait.expires_at(asio::steady_timer::time_point::max());
  std::error_code ignored;
  co_await call.lookup_wait.async_wait(redirect_error(use_awaitable, ignored));
  if (call.timed_out) co_return Error("timed out");
  auto endpoints = call.lookup->result();
  call.lookup.reset();
  co_return endpoints;
}

awaitable<Status> connect_to(Call& call, const std::string& host, uint16_t port, bool numeric,
                             std::string_view what) {
  call.stage = "resolving " + host;
  const auto endpoints = co_await resolve(call, host, port, numeric);
  if (!endpoints.ok()) {
    co_return Error("could not resolve " + std::string(what) + " " + host + ": " +
                    endpoints.error().message());
  }
  call.stage = "connecting to " + std::string(what) + " " + host + " port " + std::to_string(port);
  // One address after the other. While more remain, an attempt gets a
  // limited share of the time, so that an address that swallows packets
  // (an IPv6 route that goes nowhere) does not use up the whole budget.
  std::error_code ec = asio::error::host_not_found;
  std::size_t left = endpoints->size();
  for (const tcp::endpoint& endpoint : *endpoints) {
    --left;
    std::error_code ignored;
    call.socket.close(ignored);
    asio::steady_timer attempt(call.socket.get_executor());
    const unsigned number = ++call.attempt;
    if (left > 0) {
      attempt.expires_after(kAttemptShare);
      attempt.async_wait([&call, number](std::error_code timer_ec) {
        // Only the attempt still in progress: a later one has its own timer.
        std::error_code ignored_close;
        if (!timer_ec && call.attempt == number) call.socket.close(ignored_close);
      });
    }
    co_await call.socket.async_connect(endpoint, redirect_error(use_awaitable, ec));
    ++call.attempt;
    attempt.cancel();
    if (!ec || call.timed_out) break;
  }
  if (ec) {
    co_return Error("could not connect to " + std::string(what) + " " + host + " port " +
                    std::to_string(port) + ": " + ec.message());
  }
  co_return ok_status();
}

template <typename Stream>
awaitable<Status> send_all(Call& call, Stream& stream, const std::string& bytes) {
  call.stage = "sending the request";
  std::error_code ec;
  co_await asio::async_write(stream, asio::buffer(bytes), redirect_error(use_awaitable, ec));
  if (ec) co_return Error("sending the request failed: " + ec.message());
  co_return ok_status();
}

// `waiting` names the stage until the first byte, `reading` after it.
template <typename Stream>
awaitable<Status> receive(Call& call, Stream& stream, ResponseParser& parser,
                          const std::string& waiting, const std::string& reading) {
  call.stage = waiting;
  std::array<char, kReadChunk> buf;
  while (!parser.done()) {
    std::error_code ec;
    const std::size_t n =
        co_await stream.async_read_some(asio::buffer(buf), redirect_error(use_awaitable, ec));
    if (n > 0) {
      call.stage = reading;
      if (Status s = parser.feed(std::string_view(buf.data(), n)); !s.ok()) co_return s;
    }
    // A TLS peer that closes without close_notify ends the stream as a
    // plain close would; framed bodies still catch a cut response.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      co_return parser.finish();
    }
    if (ec) co_return Error("reading the response failed: " + ec.message());
  }
  co_return ok_status();
}

// Asks the proxy for a tunnel to the target's host and port.
awaitable<Status> open_tunnel(Call& call, const Url& url) {
  const std::string where =
      (url.host_is_v6 ? "[" + url.host + "]" : url.host) + ":" + std::to_string(url.port);
  const std::string connect = "CONNECT " + where + " HTTP/1.1\r\nHost: " + where + "\r\n\r\n";
  if (Status s = co_await send_all(call, call.socket, connect); !s.ok()) co_return s;
  // A proxy that stalls is reported as the proxy, not as the host.
  const std::string stage = "waiting for the proxy's tunnel";
  ResponseParser parser(0, ResponseParser::Mode::kConnect);
  if (Status s = co_await receive(call, call.socket, parser, stage, stage); !s.ok()) {
    co_return Error("proxy tunnel to " + where + " failed: " + s.error().message());
  }
  if (!is_success_status(parser.response().status)) {
    co_return Error("proxy refused the tunnel to " + where + ": " +
                    status_text(parser.response().status));
  }
  if (parser.extra_bytes() != 0) {
    co_return Error("proxy tunnel to " + where + " failed: data before the tunnel was open");
  }
  co_return ok_status();
}

template <typename Stream>
awaitable<Status> exchange(Call& call, Stream& stream, const std::string& text,
                           std::size_t max_body, ResponseParser::Mode mode) {
  if (Status s = co_await send_all(call, stream, text); !s.ok()) co_return s;
  ResponseParser parser(max_body, mode);
  Status received =
      co_await receive(call, stream, parser, "waiting for the response", "reading the response");
  if (!received.ok()) {
    // The head is in: its status stands, and the body counts as empty.
    if (parser.head_done()) {
      call.head_arrived = true;
      call.response.status = parser.response().status;
    }
    co_return received;
  }
  ParsedResponse parsed = parser.take();
  call.response.status = parsed.status;
  call.response.body = std::move(parsed.body);
  call.response.body_truncated = parsed.body_truncated;
  co_return ok_status();
}

awaitable<Status> run(Call& call, const Url& url, const std::optional<ProxyAddress>& proxy,
                      asio::ssl::context* tls, const std::string& text, std::size_t max_body,
                      ResponseParser::Mode mode) {
  if (proxy) {
    const bool numeric = proxy->host.find(':') != std::string::npos;
    if (Status s = co_await connect_to(call, proxy->host, proxy->port, numeric, "proxy"); !s.ok()) {
      co_return s;
    }
    if (Status s = co_await open_tunnel(call, url); !s.ok()) co_return s;
  } else if (Status s = co_await connect_to(call, url.host, url.port, url.host_is_ip, "host");
             !s.ok()) {
    co_return s;
  }
  if (tls == nullptr) co_return co_await exchange(call, call.socket, text, max_body, mode);

  asio::ssl::stream<tcp::socket&> stream(call.socket, *tls);
  SSL* ssl = stream.native_handle();
  // Only the subjectAltName names the server: a certificate without one
  // never passes on its common name.
  SSL_set_hostflags(ssl,
                    X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  // "relay.example." is the same host as "relay.example", but neither SNI
  // nor a certificate's names carry the root's dot.
  std::string name = url.host;
  if (!url.host_is_ip && name.size() > 1 && name.back() == '.') name.pop_back();
  const bool named = url.host_is_ip
                         ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1
                         : SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 &&
                               SSL_set1_host(ssl, name.c_str()) == 1;
  if (!named) co_return Error("could not set up TLS for " + url.host);
  call.stage = "in the TLS handshake with " + url.host;
  std::error_code ec;
  co_await stream.async_handshake(asio::ssl::stream_base::client,
                                  redirect_error(use_awaitable, ec));
  if (ec) {
    const long verify = SSL_get_verify_result(ssl);
    co_return Error("TLS handshake with " + url.host + " failed: " +
                    (verify != X509_V_OK ? std::string("certificate verify failed: ") +
                                               X509_verify_cert_error_string(verify)
                                         : ec.message()));
  }
  co_return co_await exchange(call, stream, text, max_body, mode);
}

}  // namespace

Status check_base_url(std::string_view url) {
  if (!url.empty() && url.back() == '/') {
    return Error("base URL must not end with '/': " + std::string(url));
  }
  auto parsed = checked_url(url, true);
  if (!parsed.ok()) return parsed.error();
  return ok_status();
}

void global_init() {
  global_init_once();
}

Reply perform(const Request& request) {
  global_init_once();
  // A failure left in this thread's OpenSSL error queue by earlier work
  // would be read as this call's.
  ERR_clear_error();
  auto url = checked_url(request.url, false);
  if (!url.ok()) return Reply::set_up_failed(url.error());
  auto text = request_text(request, *url);
  if (!text.ok()) return Reply::set_up_failed(text.error());

  std::optional<ProxyAddress> proxy;
  std::unique_ptr<asio::ssl::context> tls;
  if (url->scheme == "https") {
    auto chosen = choose_proxy(*url, env_either("https_proxy", "HTTPS_PROXY"),
                               env_either("no_proxy", "NO_PROXY"));
    if (!chosen.ok()) return Reply::set_up_failed(chosen.error());
    proxy = std::move(*chosen);
    try {
      auto ctx = make_tls_context();
      if (!ctx.ok()) return Reply::set_up_failed(ctx.error());
      tls = std::move(*ctx);
    } catch (const std::exception& e) {
      return Reply::set_up_failed(Error(std::string("could not set up TLS: ") + e.what()));
    }
  }

  const auto timeout = std::clamp(request.timeout, std::chrono::milliseconds(0), kLongestTimeout);
  try {
    // Its own io_context per call: the deadline can then stop everything
    // the call started, the name look-up included (see NameLookup).
    asio::io_context io(1);
    Call call(io);
    call.deadline.expires_after(timeout);
    bool finished = false;
    call.deadline.async_wait([&call, &finished](std::error_code ec) {
      if (!ec && !finished) call.expire();
    });
    std::exception_ptr failure;
    asio::co_spawn(io,
                   run(call, *url, proxy, tls.get(), *text, request.max_body_bytes,
                       request.read_success_body ? ResponseParser::Mode::kResponse
                                                 : ResponseParser::Mode::kSuccessWithoutBody),
                   [&](std::exception_ptr e, Status s) {
                     failure = e;
                     call.status = std::move(s);
                     finished = true;
                     call.deadline.cancel();
                   });
    io.run();
    const bool timed_out = call.timed_out && !call.status.ok();
    if (!timed_out) {
      if (failure) std::rethrow_exception(failure);
      if (!finished) return Reply::transport_failed(Error("the request did not finish"));
      if (call.status.ok()) return std::move(call.response);
    }
    Error why =
        timed_out
            ? Error("timed out after " + std::to_string(timeout.count()) + " ms " + call.stage)
            : call.status.error();
    if (!call.head_arrived) return Reply::transport_failed(std::move(why));
    Response head;
    head.status = call.response.status;
    head.body_error = why.message();
    return head;
  } catch (const std::exception& e) {
    return Reply::transport_failed(Error(std::string("HTTP client failed: ") + e.what()));
  }
}

std::string status_text(long status) {
  static constexpr std::pair<long, const char*> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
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
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  std::string out = std::to_string(status);
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return out + " " + reason;
  }
  return out;
}

}  // namespace vt::http
