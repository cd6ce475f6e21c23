#include "platform/http/proxy.h"

#include <gtest/gtest.h>

namespace vt::http {
namespace {

TEST(ProxyTest, Choice) {
  struct Case {
    const char* url;
    const char* https_proxy;
    const char* no_proxy;
    std::optional<ProxyAddress> proxy;
  };
  const ProxyAddress proxy{"proxy.lan", 3128};
  const Case cases[] = {
      {"https://relay.example", "", "", std::nullopt},
      {"https://relay.example", "http://proxy.lan:3128", "", proxy},
      {"https://relay.example", "proxy.lan:3128", "", proxy},
      {"https://relay.example", "HTTP://Proxy.Lan:3128/", "", proxy},
      {"https://relay.example", "http://proxy.lan", "", ProxyAddress{"proxy.lan", 1080}},
      {"https://relay.example", "http://[::1]:8080", "", ProxyAddress{"::1", 8080}},
      // Loopback http:// never goes through a proxy.
      {"http://127.0.0.1:8080", "http://proxy.lan:3128", "", std::nullopt},
      {"https://relay.example", "http://proxy.lan:3128", "*", std::nullopt},
      {"https://relay.example", "http://proxy.lan:3128", "other.test, relay.example", std::nullopt},
      {"https://a.relay.example", "http://proxy.lan:3128", ".relay.example", std::nullopt},
      {"https://a.relay.example", "http://proxy.lan:3128", "relay.example", std::nullopt},
      {"https://notrelay.example", "http://proxy.lan:3128", "relay.example", proxy},
      {"https://relay.example.", "http://proxy.lan:3128", "relay.example", std::nullopt},
      {"https://10.1.2.3", "http://proxy.lan:3128", "10.0.0.0/8", std::nullopt},
      {"https://11.1.2.3", "http://proxy.lan:3128", "10.0.0.0/8", proxy},
      {"https://10.1.2.3", "http://proxy.lan:3128", "10.1.2.3", std::nullopt},
      {"https://[2001:db8::5]", "http://proxy.lan:3128", "2001:db8::/32", std::nullopt},
      {"https://[2001:db9::5]", "http://proxy.lan:3128", "2001:db8::/32", proxy},
      {"https://10.1.2.3", "http://proxy.lan:3128", "10.0.0.0/99", proxy},
  };
  for (const Case& c : cases) {
    auto url = parse_url(c.url);
    ASSERT_TRUE(url.ok()) << c.url;
    auto chosen = choose_proxy(*url, c.https_proxy, c.no_proxy);
    ASSERT_TRUE(chosen.ok()) << c.url << " " << chosen.error().message();
    EXPECT_EQ(*chosen, c.proxy) << c.url << " via '" << c.https_proxy << "' no_proxy '"
                                << c.no_proxy << "'";
  }
}

TEST(ProxyTest, UnusableSettingsAreErrorsThatNeverRepeatThem) {
  auto url = parse_url("https://relay.example");
  ASSERT_TRUE(url.ok());
  for (const char* setting :
       {"https://proxy.lan:3128", "socks5://proxy.lan", "http://user:secret@proxy.lan:3128",
        "http://proxy.lan:99999", "http://pro xy"}) {
    auto chosen = choose_proxy(*url, setting, "");
    ASSERT_FALSE(chosen.ok()) << setting;
    EXPECT_EQ(chosen.error().message().find("secret"), std::string::npos);
    EXPECT_EQ(chosen.error().message().find("proxy.lan"), std::string::npos);
  }
}

}  // namespace
}  // namespace vt::http
