#include "platform/http/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace vt::http {
namespace {

// A one-connection HTTP server on 127.0.0.1 that records the request and
// answers with a canned response (or never answers).
class OneShotServer {
 public:
  explicit OneShotServer(std::string response, bool stall = false)
      : response_(std::move(response)), stall_(stall) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShotServer() {
    done_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Everything the client sent: request line, headers and body.
  std::string request() {
    thread_.join();
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  void serve() {
    const int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) return;
    char buf[4096];
    std::size_t header_end = std::string::npos;
    std::size_t want = 0;
    while (true) {
      if (header_end == std::string::npos) {
        header_end = request_.find("\r\n\r\n");
        if (header_end != std::string::npos) {
          const auto cl = request_.find("Content-Length: ");
          const std::size_t body =
              cl == std::string::npos || cl > header_end ? 0 : std::stoul(request_.substr(cl + 16));
          want = header_end + 4 + body;
        }
      }
      if (header_end != std::string::npos && request_.size() >= want) break;
      const ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      request_.append(buf, static_cast<std::size_t>(n));
    }
    if (stall_) {
      while (!done_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else {
      (void)!::write(conn, response_.data(), response_.size());
    }
    ::close(conn);
  }

  std::string response_;
  bool stall_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::string request_;
  std::thread thread_;
};

std::string reply(const std::string& status_line, const std::string& body,
                  const std::string& extra = "") {
  return "HTTP/1.1 " + status_line + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

TEST(HttpClientTest, GetReadsStatusAndBodyAndSendsUserAgent) {
  OneShotServer server(reply("200 OK", "{\"latest\":\"1.0.0\"}"));
  Request request;
  request.url = server.url("/version.json");
  request.user_agent = "vellumtided/0.1.20";
  auto response = perform(request);
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "{\"latest\":\"1.0.0\"}");
  EXPECT_FALSE(response->body_truncated);
  const std::string sent = server.request();
  EXPECT_EQ(sent.rfind("GET /version.json HTTP/1.1\r\n", 0), 0u) << sent;
  EXPECT_NE(sent.find("User-Agent: vellumtided/0.1.20\r\n"), std::string::npos) << sent;
}

TEST(HttpClientTest, PostSendsHeadersAndExactBodyWithoutExpectContinue) {
  OneShotServer server(reply("204 No Content", ""));
  Request request;
  request.method = Request::Method::kPost;
  request.url = server.url("/v1/signal");
  request.headers = {{"content-type", "application/json"}, {"x-vellumtide-hmac", "ab12"}};
  request.body = std::string(5000, 'x');  // past curl's Expect threshold
  auto response = perform(request);
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(response->status, 204);
  const std::string sent = server.request();
  EXPECT_EQ(sent.rfind("POST /v1/signal HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(sent.find("content-type: application/json\r\n"), std::string::npos);
  EXPECT_NE(sent.find("x-vellumtide-hmac: ab12\r\n"), std::string::npos);
  EXPECT_EQ(sent.find("Expect:"), std::string::npos);
  EXPECT_EQ(sent.substr(sent.find("\r\n\r\n") + 4), request.body);
}

TEST(HttpClientTest, RedirectIsReturnedNotFollowed) {
  OneShotServer server(reply("302 Found", "", "Location: http://127.0.0.1:1/elsewhere\r\n"));
  Request request;
  request.url = server.url("/triggers.json");
  auto response = perform(request);
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(response->status, 302);
}

TEST(HttpClientTest, BodyPastTheCapIsCutAndMarked) {
  OneShotServer server(reply("500 Internal Server Error", std::string(10000, 'e')));
  Request request;
  request.url = server.url("/");
  request.max_body_bytes = 100;
  auto response = perform(request);
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(response->status, 500);
  EXPECT_TRUE(response->body_truncated);
  EXPECT_EQ(response->body, std::string(100, 'e'));
}

TEST(HttpClientTest, StalledServerHitsTheTimeout) {
  OneShotServer server("", /*stall=*/true);
  Request request;
  request.url = server.url("/");
  request.timeout = std::chrono::milliseconds(300);
  auto response = perform(request);
  ASSERT_FALSE(response.ok());
  EXPECT_NE(response.error().message().find("imed out"), std::string::npos)
      << response.error().message();
}

TEST(HttpClientTest, RefusedUrlsNeverConnect) {
  for (const char* url :
       {"http://192.0.2.1/x", "ftp://127.0.0.1/x", "file:///etc/passwd", "nope"}) {
    Request request;
    request.url = url;
    auto response = perform(request);
    EXPECT_FALSE(response.ok()) << url;
  }
}

TEST(HttpClientTest, ClosedPortIsAnError) {
  int port;
  {
    OneShotServer probe(reply("200 OK", ""));
    port = std::stoi(probe.url("").substr(17));
    Request request;
    request.url = probe.url("/");
    ASSERT_TRUE(perform(request).ok());
  }
  Request request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  EXPECT_FALSE(perform(request).ok());
}

TEST(HttpClientTest, BaseUrlPolicy) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"https://relay.vellumtide.invalid", true},
      {"https://example.test/relay", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.9.9.9", true},
      {"http://[::1]:9000", true},
      {"http://localhost:1", true},
      {"http://10.0.0.1", false},
      {"http://example.test", false},
      {"http://[::2]", false},
      {"ftp://127.0.0.1", false},
      {"https://relay.example/", false},
      {"https://user:pw@relay.example", false},
      {"https://relay.example?x=1", false},
      {"https://relay.example#f", false},
      {"relay.example", false},
      {"", false},
  };
  for (const Case& c : cases) {
    Status status = check_base_url(c.url);
    EXPECT_EQ(status.ok(), c.ok) << c.url << (status.ok() ? "" : ": " + status.error().message());
  }
}

TEST(HttpClientTest, StatusTextHasTheReasonPhrase) {
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(410), "410 Gone");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(299), "299");
}

}  // namespace
}  // namespace vt::http
