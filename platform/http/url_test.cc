/*
 * Checks URL parsing with two tables, one of URLs that must be split into given parts and one of
 * URLs that must be refused with a given message. Each row runs through parse_url(), and the
 * accepted ones also through authority() and is_loopback_host(). The URL is printed with most
 * failures, so a new case needs only a new row.
 */
#include "platform/http/url.h"

#include <gtest/gtest.h>

namespace vt::http {
namespace {

TEST(UrlTest, Parts) {
  struct Case {
    const char* url;
    const char* host;
    int port;
    const char* target;
    const char* authority;
    bool loopback;
  };
  const Case cases[] = {
      {"https://Relay.Example/v1/signal", "relay.example", 443, "/v1/signal", "relay.example",
       false},
      {"HTTPS://relay.example:8443", "relay.example", 8443, "/", "relay.example:8443", false},
      {"https://relay.example:443/x", "relay.example", 443, "/x", "relay.example", false},
      {"http://127.0.0.1:8080/a?b=1#frag", "127.0.0.1", 8080, "/a?b=1", "127.0.0.1:8080", true},
      {"http://127.9.9.9", "127.9.9.9", 80, "/", "127.9.9.9", true},
      {"http://[::1]:9000/p", "::1", 9000, "/p", "[::1]:9000", true},
      {"https://[2001:db8::1]/", "2001:db8::1", 443, "/", "[2001:db8::1]", false},
      {"http://localhost:1/", "localhost", 1, "/", "localhost:1", true},
      {"https://relay.example?x=1", "relay.example", 443, "/?x=1", "relay.example", false},
      {"http://10.0.0.1", "10.0.0.1", 80, "/", "10.0.0.1", false},
  };
  for (const Case& c : cases) {
    auto url = parse_url(c.url);
    // Stops the test at the first URL that fails to parse, because the checks below read the
    // parsed value.
    ASSERT_TRUE(url.ok()) << c.url << ": " << url.error().message();
    EXPECT_EQ(url->host, c.host) << c.url;
    EXPECT_EQ(url->port, c.port) << c.url;
    EXPECT_EQ(url->target, c.target) << c.url;
    EXPECT_EQ(url->authority(), c.authority) << c.url;
    EXPECT_EQ(is_loopback_host(*url), c.loopback) << c.url;
  }
}

TEST(UrlTest, Refusals) {
  struct Case {
    const char* url;
    // The start of the expected message, not necessarily all of it; the row with non-ASCII bytes
    // gives just the fixed part.
    const char* error;
  };
  // The port rows fail at different steps: ":" has no digits, ":8a" has a letter, while ":0" and
  // ":65536" are read as numbers and then fall outside 1 to 65535.
  const Case cases[] = {
      {"", "not a valid URL: "},
      {"relay.example", "not a valid URL: relay.example"},
      {"ftp://127.0.0.1", "URL must use https://: ftp://127.0.0.1"},
      {"file:///etc/passwd", "URL must use https://: file:///etc/passwd"},
      {"https://", "not a valid URL: https://"},
      {"https://:443/", "not a valid URL: https://:443/"},
      {"https://relay.example:0", "not a valid URL: https://relay.example:0"},
      {"https://relay.example:65536", "not a valid URL: https://relay.example:65536"},
      {"https://relay.example:", "not a valid URL: https://relay.example:"},
      {"https://relay.example:8a", "not a valid URL: https://relay.example:8a"},
      {"https://relay example", "not a valid URL: https://relay example"},
      {"https://relay.example/a b", "not a valid URL: https://relay.example/a b"},
      {"https://relay.example/\r\nX: y", "not a valid URL: https://relay.example/\r\nX: y"},
      {"https://r\xc3\xa9lay.example", "not a valid URL: "},
      {"http://[::1", "not a valid URL: http://[::1"},
      {"http://[zz]/", "not a valid URL: http://[zz]/"},
      {"http://[::1]x/", "not a valid URL: http://[::1]x/"},
      // Numeric forms other than the dotted quad would mean some other address.
      {"http://127.1/", "not a valid URL: http://127.1/"},
      {"http://2130706433/", "not a valid URL: http://2130706433/"},
      {"http://0x7f.0.0.1/", "not a valid URL: http://0x7f.0.0.1/"},
  };
  for (const Case& c : cases) {
    auto url = parse_url(c.url);
    ASSERT_FALSE(url.ok()) << c.url;
    // rfind() with position 0 can match only at the very start, so a result of 0 means the message
    // begins with the expected text.
    EXPECT_EQ(url.error().message().rfind(c.error, 0), 0u) << url.error().message();
  }
}

}  // namespace
}  // namespace vt::http
