/*
 * Drives perform(), check_base_url() and status_text() against servers on the loopback interface,
 * so both the bytes sent and the handling of prepared replies can be checked exactly. A typical
 * test starts a server with its wire reply, builds a Request from the server's own URL, calls
 * perform(), then checks the Reply and often what the server received. Failures are told apart by
 * stage and message: a refused URL or unusable trust file is kSetUp, a missing response head is
 * kTransport, and a body that breaks off after the head still counts as a response. The HTTPS
 * tests steer the client through process-wide environment variables, which their fixture sets
 * before and clears after each test.
 */
#include "platform/http/http_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/http/name_lookup.h"
#include "platform/http/testing/loopback_server.h"
#include "platform/http/testing/silent_resolver.h"
#include "platform/http/testing/test_ca.h"

namespace vt::http {
namespace {

using testing::ConnectProxy;
using testing::SilentResolver;
using testing::TestCa;
using testing::WebServer;
using SslCtxHolder = testing::SslCtxPtr;

// Builds a complete response with a Content-Length taken from the body, so an empty body gives
// "Content-Length: 0". `extra` goes in just before the blank line that ends the head, so each
// header in it must bring its own "\r\n".
std::string reply(const std::string& status_line, const std::string& body,
                  const std::string& extra = "") {
  return "HTTP/1.1 " + status_line + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

TEST(HttpClientTest, GetReadsStatusAndBodyAndSendsUserAgent) {
  WebServer server(reply("200 OK", "{\"latest\":\"1.0.0\"}"));
  Request request;
  request.url = server.url("/version.json");
  request.user_agent = "vellumtided/0.1.20";
  auto response = perform(request);
  // error() dereferences an optional that is empty on success. That is fine here because gtest
  // evaluates the streamed text only when the assertion fails.
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "{\"latest\":\"1.0.0\"}");
  EXPECT_FALSE(response->body_truncated);
  const std::string sent = server.received();
  // rfind with position 0 can match only at the start, so this is a prefix test: the request line
  // must be the very first bytes sent.
  EXPECT_EQ(sent.rfind("GET /version.json HTTP/1.1\r\n", 0), 0u) << sent;
  EXPECT_NE(sent.find("User-Agent: vellumtided/0.1.20\r\n"), std::string::npos) << sent;
}

TEST(HttpClientTest, PostSendsHeadersAndExactBodyWithoutExpectContinue) {
  WebServer server(reply("204 No Content", ""));
  Request request;
  request.method = Request::Method::kPost;
  request.url = server.url("/v1/signal");
  request.headers = {{"content-type", "application/json"}, {"x-vellumtide-hmac", "ab12"}};
  request.body = std::string(5000, 'x');  // past curl's Expect threshold
  auto response = perform(request);
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(response->status, 204);
  const std::string sent = server.received();
  EXPECT_EQ(sent.rfind("POST /v1/signal HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(sent.find("content-type: application/json\r\n"), std::string::npos);
  EXPECT_NE(sent.find("x-vellumtide-hmac: ab12\r\n"), std::string::npos);
  EXPECT_EQ(sent.find("Expect:"), std::string::npos);
  // Everything after the first blank line must equal the body, so a lost byte or an extra one
  // after the 5000 fails too.
  EXPECT_EQ(sent.substr(sent.find("\r\n\r\n") + 4), request.body);
}

// The Location points at a port where nothing listens, so a client that followed it would end in a
// connection error instead of the 302 expected here.
TEST(HttpClientTest, RedirectIsReturnedNotFollowed) {
  WebServer server(reply("302 Found", "", "Location: http://127.0.0.1:1/elsewhere\r\n"));
  Request request;
  request.url = server.url("/triggers.json");
  auto response = perform(request);
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(response->status, 302);
}

TEST(HttpClientTest, BodyPastTheCapIsCutAndMarked) {
  WebServer server(reply("500 Internal Server Error", std::string(10000, 'e')));
  Request request;
  request.url = server.url("/");
  // 100 of the 10000 bytes are kept. Passing the cap is not a failure: the status stays,
  // body_error is not involved and only body_truncated tells the caller that more was sent.
  request.max_body_bytes = 100;
  auto response = perform(request);
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(response->status, 500);
  EXPECT_TRUE(response->body_truncated);
  EXPECT_EQ(response->body, std::string(100, 'e'));
}

TEST(HttpClientTest, StalledServerHitsTheTimeout) {
  WebServer server("", WebServer::Stall::kBeforeReply);
  Request request;
  request.url = server.url("/");
  request.timeout = std::chrono::milliseconds(300);
  auto response = perform(request);
  ASSERT_FALSE(response.ok());
  // The missing first letter lets the check match both "Timed out" and "timed out".
  EXPECT_NE(response.error().message().find("imed out"), std::string::npos)
      << response.error().message();
}

// Each refusal has its own wording and ends with the URL as given. The stage must be kSetUp, which
// tells a URL turned down by policy from a host that could not be reached.
TEST(HttpClientTest, RefusedUrlsNeverConnect) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://192.0.2.1/x",
       "plain http:// is allowed only for a loopback host (127.0.0.0/8, ::1, localhost): "
       "http://192.0.2.1/x"},
      {"ftp://127.0.0.1/x", "URL must use https://: ftp://127.0.0.1/x"},
      {"file:///etc/passwd", "URL must use https://: file:///etc/passwd"},
      {"nope", "not a valid URL: nope"},
  };
  for (const auto& [url, refusal] : cases) {
    Request request;
    request.url = url;
    auto response = perform(request);
    ASSERT_FALSE(response.ok()) << url;
    EXPECT_EQ(response.error().message(), refusal);
    EXPECT_EQ(response.stage(), Stage::kSetUp) << url;
  }
}

TEST(HttpClientTest, ClosedPortIsAnError) {
  // Port 1 (tcpmux) never listens here.
  Request request;
  request.url = "http://127.0.0.1:1/";
  auto response = perform(request);
  ASSERT_FALSE(response.ok());
  // The URL itself is acceptable (loopback over http), so the failure belongs to the connection
  // and not to the set-up.
  EXPECT_EQ(response.stage(), Stage::kTransport);
  EXPECT_NE(response.error().message().find("could not connect to host 127.0.0.1 port 1"),
            std::string::npos)
      << response.error().message();
}

// The deadline covers the name look-up: with a resolver that never answers
// (it would wait 30 s) the request gives up at its deadline, and the
// abandoned look-up ends alone later, when the resolver finally answers.
TEST(HttpClientTest, LookUpThatNeverEndsHitsTheDeadline) {
  SilentResolver resolver;
  // open() returns a reason when the resolver cannot be set up here; the test is then skipped, not
  // failed.
  if (std::string why = resolver.open(); !why.empty()) GTEST_SKIP() << why;
  // The count of running look-ups is shared by the process, so the test compares with this
  // starting value and does not expect zero.
  const int running_before = NameLookup::running();
  // Reply has no default constructor, so it starts from an empty Response, which counts as ok().
  // If the callback never assigned a result, the ASSERT_FALSE below would catch it.
  Reply response = Response{};
  std::chrono::steady_clock::duration took{};
  int queries = 0;
  bool ended = false;
  // The callback only records what happened; the checks come after it returns, once it is known
  // whether the silent resolver could be put in place at all.
  const std::string why = testing::with_silent_resolver(resolver, 30, [&] {
    Request request;
    request.url = "https://relay.vellumtide.test/v1/signal";
    request.timeout = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    response = perform(request);
    took = std::chrono::steady_clock::now() - start;
    // Read before the resolver starts answering and is pumped, so the count shows that the look-up
    // had already sent a query by the time perform() gave up.
    queries = resolver.queries();
    // Now let the resolver answer: the abandoned look-up finishes and
    // frees itself, with nobody left to hear it.
    resolver.answer_from_now_on();
    // Bounded to 200 rounds so that a look-up that never ends fails the test instead of hanging
    // it. The loop stops early once the count is back at its starting value.
    for (int i = 0; i < 200 && NameLookup::running() > running_before; ++i) resolver.pump(100);
    ended = NameLookup::running() == running_before;
  });
  if (!why.empty()) GTEST_SKIP() << why;
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.stage(), Stage::kTransport);
  // The message names the step that was under way and the host alone, without scheme or path.
  EXPECT_EQ(response.error().message(), "timed out after 300 ms resolving relay.vellumtide.test");
  EXPECT_GE(queries, 1) << "the look-up never reached the silent resolver";
  // Far below the resolver's own 30 s.
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_TRUE(ended) << "the abandoned look-up never ended";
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

// Besides the common codes this covers rarely seen ones such as 208, 226 and 510. 299 has no
// standard phrase, so the number stands alone, without a trailing space.
TEST(HttpClientTest, StatusTextHasTheReasonPhrase) {
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(410), "410 Gone");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(102), "102 Processing");
  EXPECT_EQ(status_text(207), "207 Multi-Status");
  EXPECT_EQ(status_text(208), "208 Already Reported");
  EXPECT_EQ(status_text(226), "226 IM Used");
  EXPECT_EQ(status_text(305), "305 Use Proxy");
  EXPECT_EQ(status_text(506), "506 Variant Also Negotiates");
  EXPECT_EQ(status_text(510), "510 Not Extended");
  EXPECT_EQ(status_text(299), "299");
}

TEST(HttpClientTest, SendsHostWithPortAndConnectionCloseAndNoUserAgentUnlessSet) {
  WebServer server(reply("200 OK", ""));
  Request request;
  // The query is part of what goes on the wire; the "#top" fragment is not and must be dropped.
  request.url = server.url("/triggers.json?v=2#top", "localhost");
  ASSERT_TRUE(perform(request).ok());
  const std::string sent = server.received();
  // The whole request is compared, so any header added by default, such as User-Agent or Accept,
  // breaks this test. The Host header carries the port because it is not the default one.
  EXPECT_EQ(sent, "GET /triggers.json?v=2 HTTP/1.1\r\nHost: localhost:" +
                      std::to_string(server.port()) + "\r\nConnection: close\r\n\r\n");
}

TEST(HttpClientTest, HeadersThatWouldSplitTheRequestAreRefused) {
  // In turn: a line break in a value, a space in a name, an empty name, and a NUL inside a value.
  // The last one needs the explicit length 3, since a string built from the bare literal would
  // stop at the NUL and hold just "b".
  const std::pair<std::string, std::string> bad[] = {
      {"x-a", "b\r\nInjected: 1"}, {"x a", "b"}, {"", "b"}, {"x-a", std::string("b\0c", 3)}};
  for (const auto& header : bad) {
    Request request;
    request.url = "http://127.0.0.1:1/";
    request.headers = {header};
    EXPECT_FALSE(perform(request).ok()) << header.first;
  }
  Request request;
  request.url = "http://127.0.0.1:1/";
  // The user agent comes in through its own field but ends up as a header line, so it must meet
  // the same rule as the header list.
  request.user_agent = "agent\r\nX: y";
  EXPECT_FALSE(perform(request).ok());
}

// Each row is a raw reply and the outcome expected from it. The dividing line is the head: a fault
// before it is complete gives an error, while a fault after it keeps the status, empties the body
// and fills body_error.
TEST(HttpClientTest, ResponsesOverTheWire) {
  using Stall = WebServer::Stall;
  struct Case {
    const char* name;
    std::string wire;
    long status;       // 0: an error
    std::string body;  // or a part of the error's text
    bool truncated = false;
    // The head arrived but the body could not be read: the status stands,
    // the body is empty and this is (a part of) why.
    std::string body_error = "";
    Stall stall = Stall::kNever;  // kAfterReply: the server then holds the connection
    bool read_success_body = true;
  };
  // Some rows sit at a limit: the flood header has 70000 bytes against 64 KiB (65536), and the
  // hostile chunk size has more than the 16 hex digits that fit in 64 bits. "until close" has
  // neither a length nor chunks, so the end of the connection ends the body. In the two rows with
  // the body not wanted, the 202 returns at its head, but the 401 still waits for its body and
  // times out.
  const Case cases[] = {
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "4\r\nsome\r\n5\r\nthing\r\n0\r\n\r\n",
       200, "something"},
      {"until close", "HTTP/1.1 200 OK\r\n\r\nall of it", 200, "all of it"},
      {"interim skipped", "HTTP/1.1 100 Continue\r\n\r\n" + reply("202 Accepted", "queued"), 202,
       "queued"},
      {"chunks past the cap",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "8\r\n12345678\r\n0\r\n\r\n",
       200, "1234", true},
      {"malformed status line", "HTTP/1.1 OK 200\r\n\r\n", 0, "malformed response"},
      {"header flood", "HTTP/1.1 200 OK\r\n" + std::string(70000, 'x') + ": y\r\n\r\n", 0,
       "headers larger than 64 KiB"},
      {"hostile chunk size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "ffffffffffffffffff\r\nx",
       200, "", false, "malformed response: chunk size too large"},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", 200, "", false,
       "the connection closed before the end of the response"},
      {"bad chunk after the head",
       "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 404, "", false,
       "malformed response: bad chunk size"},
      {"error head, stalled body",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 9\r\n\r\nbo", 500, "", false,
       "timed out after 1000 ms reading the response", Stall::kAfterReply},
      {"error head, nothing more", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\n", 404, "",
       false, "timed out after 1000 ms reading the response", Stall::kAfterReply},
      {"2xx head, stalled body, body not wanted",
       "HTTP/1.1 202 Accepted\r\nContent-Length: 50\r\n\r\n{\"queu", 202, "", false, "",
       Stall::kAfterReply, false},
      {"error head, stalled body, body not wanted",
       "HTTP/1.1 401 Unauthorized\r\nContent-Length: 50\r\n\r\nbad", 401, "", false,
       "timed out after 1000 ms reading the response", Stall::kAfterReply, false},
      {"nothing", "", 0, "without a response"},
  };
  for (const Case& c : cases) {
    WebServer server(c.wire, c.stall);
    Request request;
    request.url = server.url("/");
    // The cap is 4 bytes for the truncation row, which cuts "12345678" to "1234", and 400 for the
    // others, well above their bodies.
    request.max_body_bytes = 4 * (c.truncated ? 1 : 100);
    request.read_success_body = c.read_success_body;
    // Rows whose server holds the connection must run into the deadline, so it is shortened; the
    // expected texts quote these 1000 ms. The other rows keep the default of 5 s.
    if (c.stall != Stall::kNever) request.timeout = std::chrono::milliseconds(1000);
    auto response = perform(request);
    // In an error row `body` holds a part of the message to look for, not a response body.
    if (c.status == 0) {
      ASSERT_FALSE(response.ok()) << c.name;
      EXPECT_EQ(response.stage(), Stage::kTransport) << c.name;
      EXPECT_NE(response.error().message().find(c.body), std::string::npos)
          << c.name << ": " << response.error().message();
    } else {
      ASSERT_TRUE(response.ok()) << c.name << ": " << response.error().message();
      EXPECT_EQ(response->status, c.status) << c.name;
      EXPECT_EQ(response->body, c.body) << c.name;
      EXPECT_EQ(response->body_truncated, c.truncated) << c.name;
      // Compared as a whole, unlike the error text above, which only has to contain the given
      // part. An empty value means the body must have been read, or skipped on purpose, without
      // trouble.
      EXPECT_EQ(response->body_error, c.body_error) << c.name;
    }
  }
}

// Four of the promised 100 bytes arrive before the server stalls. The part already read is
// dropped, so a caller does not take "half" for a full answer, and the status 200 is still
// reported.
TEST(HttpClientTest, ServerStallingMidBodyHitsTheTimeout) {
  WebServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhalf",
                   WebServer::Stall::kAfterReply);
  Request request;
  request.url = server.url("/");
  request.timeout = std::chrono::milliseconds(300);
  auto response = perform(request);
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "");
  EXPECT_EQ(response->body_error, "timed out after 300 ms reading the response");
}

// The same kind of stall as in the test above, but with a body nobody asked for: the 202 is the
// whole answer, and the bytes already on the wire do not show up in it.
TEST(HttpClientTest, SuccessWithoutBodyReturnsAtTheHeadersEvenIfTheBodyStalls) {
  WebServer server("HTTP/1.1 202 Accepted\r\nContent-Length: 100\r\n\r\nhalf",
                   WebServer::Stall::kAfterReply);
  Request request;
  request.url = server.url("/");
  request.timeout = std::chrono::milliseconds(5000);
  request.read_success_body = false;
  auto response = perform(request);
  ASSERT_TRUE(response.ok()) << response.error().chain();
  EXPECT_EQ(response->status, 202);
  EXPECT_EQ(response->body, "");
}

// read_success_body applies to 2xx only. A 401 is outside 200 to 299, so its 7 bytes are read as
// usual and the caller can see why it was refused.
TEST(HttpClientTest, SuccessWithoutBodyStillReadsTheBodyOfAnError) {
  WebServer server("HTTP/1.1 401 Unauthorized\r\nContent-Length: 7\r\n\r\nbad sig");
  Request request;
  request.url = server.url("/");
  request.read_success_body = false;
  auto response = perform(request);
  ASSERT_TRUE(response.ok()) << response.error().chain();
  EXPECT_EQ(response->status, 401);
  EXPECT_EQ(response->body, "bad sig");
}

// HTTPS against a loopback server whose authority is made for the test;
// trust comes only from the test's SSL_CERT_FILE or SSL_CERT_DIR.
class HttpsClientTest : public ::testing::Test {
 protected:
  // Sets up a private trust store before any request: one file with the test's authority and an
  // empty certificate directory, so the machine's own certificates play no part. Proxy settings
  // inherited from the developer's shell are removed, as they would divert the requests.
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vt_https_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    empty_dir_ = dir_ + "/empty";
    ASSERT_EQ(::mkdir(empty_dir_.c_str(), 0700), 0);
    ca_file_ = dir_ + "/ca.pem";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before a client can read it.
    std::ofstream(ca_file_) << ca_.cert_pem();
    ::setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
    ::setenv("SSL_CERT_DIR", empty_dir_.c_str(), 1);
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
      ::unsetenv(name);
    }
  }
  // gtest runs this even after a failed ASSERT in the test body, so settings do not leak into
  // later tests in the same process. A test that sets a variable not listed here must clear it
  // itself.
  void TearDown() override {
    for (const char* name :
         {"SSL_CERT_FILE", "SSL_CERT_DIR", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
      ::unsetenv(name);
    }
    std::filesystem::remove_all(dir_);
  }

  // gtest builds a new fixture object for each test, so every test gets its own authority and
  // directory.
  TestCa ca_{"vellumtide test CA"};
  std::string dir_, empty_dir_, ca_file_;
};

TEST_F(HttpsClientTest, VerifiesTheServerAndItsName) {
  struct Case {
    const char* name;
    std::vector<std::string> alt_names;
    const char* host;
    const char* error;  // empty: success
  };
  const Case cases[] = {
      {"by name", {"DNS:localhost"}, "localhost", ""},
      {"by address", {"IP:127.0.0.1"}, "127.0.0.1", ""},
      {"wrong name",
       {"DNS:relay.example", "IP:127.0.0.2"},
       "localhost",
       "certificate verify failed: hostname mismatch"},
      {"wrong address",
       {"DNS:localhost"},
       "127.0.0.1",
       "certificate verify failed: IP address mismatch"},
  };
  for (const Case& c : cases) {
    // Declared before the server, which is given only the raw pointer: locals are destroyed in
    // reverse order, so the context outlives the server using it.
    SslCtxHolder ctx{ca_.server_context(c.alt_names)};
    WebServer server(reply("200 OK", "secure"), WebServer::Stall::kNever, ctx.get());
    Request request;
    request.url = server.url("/version.json", c.host);
    auto response = perform(request);
    if (*c.error == '\0') {
      ASSERT_TRUE(response.ok()) << c.name << ": " << response.error().message();
      EXPECT_EQ(response->body, "secure");
      EXPECT_EQ(server.received().rfind("GET /version.json HTTP/1.1\r\n", 0), 0u);
    } else {
      ASSERT_FALSE(response.ok()) << c.name;
      EXPECT_NE(response.error().message().find(c.error), std::string::npos)
          << c.name << ": " << response.error().message();
    }
  }
}

TEST_F(HttpsClientTest, UntrustedAuthorityIsRefused) {
  // The certificate carries the right name, so the only thing wrong is its issuer, which is not in
  // the fixture's SSL_CERT_FILE.
  TestCa stranger("someone else");
  SslCtxHolder ctx{stranger.server_context({"DNS:localhost"})};
  WebServer server(reply("200 OK", ""), WebServer::Stall::kNever, ctx.get());
  Request request;
  request.url = server.url("/", "localhost");
  auto response = perform(request);
  ASSERT_FALSE(response.ok());
  EXPECT_NE(
      response.error().message().find("certificate verify failed: unable to get local issuer"),
      std::string::npos)
      << response.error().message();
}

TEST_F(HttpsClientTest, TrustFromAHashedCertificateDirectory) {
  ::unsetenv("SSL_CERT_FILE");
  // OpenSSL finds an authority in a directory by a file name derived from the subject's hash, so
  // the certificate must be stored under hashed_name(). SetUp already points SSL_CERT_DIR here;
  // with SSL_CERT_FILE unset, the directory is the only source of trust.
  std::ofstream(empty_dir_ + "/" + ca_.hashed_name()) << ca_.cert_pem();
  SslCtxHolder ctx{ca_.server_context({"DNS:localhost"})};
  WebServer server(reply("200 OK", "from the directory"), WebServer::Stall::kNever, ctx.get());
  Request request;
  request.url = server.url("/", "localhost");
  auto response = perform(request);
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(response->body, "from the directory");
}

TEST_F(HttpsClientTest, UnreadableTrustFileIsAnError) {
  ::setenv("SSL_CERT_FILE", (dir_ + "/missing.pem").c_str(), 1);
  Request request;
  request.url = "https://localhost:1/";
  auto response = perform(request);
  ASSERT_FALSE(response.ok());
  // The stage shows that the trust file is loaded before any connection is tried; otherwise the
  // closed port would be reported as kTransport.
  EXPECT_EQ(response.stage(), Stage::kSetUp);
  EXPECT_NE(response.error().message().find("SSL_CERT_FILE"), std::string::npos);
}

TEST_F(HttpsClientTest, TrailingDotNamesTheSameHost) {
  SslCtxHolder ctx{ca_.server_context({"DNS:localhost"})};
  WebServer server(reply("200 OK", "dotted"), WebServer::Stall::kNever, ctx.get());
  // The hosts file knows no "localhost.": the proxy reaches the server.
  ConnectProxy proxy;
  ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  Request request;
  // The final dot marks a fully qualified name. The certificate lists "localhost" without it, so
  // the client has to drop the dot before it compares names.
  request.url = server.url("/", "localhost.");
  auto response = perform(request);
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(response->body, "dotted");
  // The name sent in the TLS handshake (SNI) must come without the dot as well, as the standard
  // requires.
  EXPECT_EQ(server.sni(), "localhost");
}

TEST_F(HttpsClientTest, CommonNameNeverStandsInForTheAltName) {
  // No alternative names, just "localhost" as the common name. The authority is trusted, so the
  // refusal comes from the name check alone.
  SslCtxHolder ctx{ca_.server_context({}, "localhost")};
  WebServer server(reply("200 OK", ""), WebServer::Stall::kNever, ctx.get());
  Request request;
  request.url = server.url("/", "localhost");
  auto response = perform(request);
  ASSERT_FALSE(response.ok());
  EXPECT_NE(response.error().message().find("certificate verify failed: hostname mismatch"),
            std::string::npos)
      << response.error().message();
}

TEST_F(HttpsClientTest, StalledProxyIsNamedInTheTimeOut) {
  // Reads the CONNECT request and never answers it.
  WebServer proxy("", WebServer::Stall::kBeforeReply);
  ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  Request request;
  request.url = "https://relay.example:8443/v1/signal";
  request.timeout = std::chrono::milliseconds(300);
  auto response = perform(request);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.stage(), Stage::kTransport);
  // The text names the proxy's step, so a stuck proxy is not mistaken for a slow relay. The
  // deadline covers the tunnel set-up as well as the request itself.
  EXPECT_EQ(response.error().message(), "timed out after 300 ms waiting for the proxy's tunnel");
}

// Two rounds with the same certificate: first the lower-case variable with a full URL, then the
// upper-case one with a bare host:port and an exclusion list.
TEST_F(HttpsClientTest, ProxyTunnelsUnlessExcluded) {
  SslCtxHolder ctx{ca_.server_context({"DNS:localhost"})};
  {
    WebServer server(reply("200 OK", "tunnelled"), WebServer::Stall::kNever, ctx.get());
    ConnectProxy proxy;
    ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
    Request request;
    request.url = server.url("/", "localhost");
    auto response = perform(request);
    ASSERT_TRUE(response.ok()) << response.error().message();
    EXPECT_EQ(response->body, "tunnelled");
    const std::string where = "localhost:" + std::to_string(server.port());
    // The proxy sees just the CONNECT head, compared here in full: host and port in both places
    // and no other headers. The path and the request headers travel inside the TLS tunnel.
    EXPECT_EQ(proxy.received(), "CONNECT " + where + " HTTP/1.1\r\nHost: " + where + "\r\n\r\n");
  }
  {
    // The lower-case variable from the first round is cleared so that HTTPS_PROXY is the setting
    // in force. "localhost" is the second entry of NO_PROXY, after a comma and a space, so the
    // blank must not spoil the match.
    WebServer server(reply("200 OK", "direct"), WebServer::Stall::kNever, ctx.get());
    ConnectProxy proxy;
    ::setenv("HTTPS_PROXY", ("127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
    ::unsetenv("https_proxy");
    ::setenv("NO_PROXY", "example.test, localhost", 1);
    Request request;
    request.url = server.url("/", "localhost");
    auto response = perform(request);
    ASSERT_TRUE(response.ok()) << response.error().message();
    EXPECT_EQ(response->body, "direct");
    // An empty record proves that the request went straight to the server; the "direct" body alone
    // would look the same through a tunnel.
    EXPECT_EQ(proxy.received(), "");
  }
}

TEST_F(HttpsClientTest, RefusedTunnelIsAnError) {
  ConnectProxy proxy("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  Request request;
  request.url = "https://relay.example:8443/v1/signal";
  auto response = perform(request);
  ASSERT_FALSE(response.ok());
  // The 403 is the proxy's answer and not the relay's, so it must not come back as a response
  // status. It is an error that names the target and the proxy's reason.
  EXPECT_EQ(response.error().message(),
            "proxy refused the tunnel to relay.example:8443: 403 Forbidden");
}

TEST_F(HttpsClientTest, LoopbackHttpNeverUsesTheProxy) {
  ConnectProxy proxy;
  ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  WebServer server(reply("200 OK", "plain"));
  Request request;
  request.url = server.url("/");
  // http_proxy is cleared right after the call, ahead of the ASSERT, because a failed ASSERT
  // leaves the function at once and TearDown does not clear this variable.
  auto response = perform(request);
  ::unsetenv("http_proxy");
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(response->body, "plain");
  EXPECT_EQ(proxy.received(), "");
}

}  // namespace
}  // namespace vt::http
