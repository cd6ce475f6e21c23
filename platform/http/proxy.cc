#include "platform/http/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cctype>
#include <cstring>
#include <vector>

namespace vt::http {

namespace {

// An address as bytes (4 or 16); none when the text is not an IP literal.
std::optional<std::vector<unsigned char>> ip_bytes(std::string text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  std::array<unsigned char, 16> buf{};
  if (inet_pton(AF_INET, text.c_str(), buf.data()) == 1) {
    return std::vector<unsigned char>(buf.begin(), buf.begin() + 4);
  }
  if (inet_pton(AF_INET6, text.c_str(), buf.data()) == 1) {
    return std::vector<unsigned char>(buf.begin(), buf.end());
  }
  return std::nullopt;
}

bool prefix_matches(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b,
                    unsigned bits) {
  for (std::size_t i = 0; i < a.size() && bits > 0; ++i) {
    const unsigned take = bits >= 8 ? 8 : bits;
    const auto mask = static_cast<unsigned char>(0xff00u >> take);
    if ((a[i] & mask) != (b[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

bool entry_matches(std::string entry, const Url& target) {
  for (char& c : entry) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (entry == "*") return true;
  if (target.host_is_ip) {
    const auto host = ip_bytes(target.host);
    std::string address = entry;
    std::optional<unsigned> bits;
    if (const std::size_t slash = entry.find('/'); slash != std::string::npos) {
      address = entry.substr(0, slash);
      const std::string digits = entry.substr(slash + 1);
      if (digits.empty() || digits.size() > 3) return false;
      unsigned value = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
      }
      bits = value;
    }
    const auto net = ip_bytes(address);
    if (!host || !net || host->size() != net->size()) return false;
    const unsigned width = static_cast<unsigned>(host->size() * 8);
    if (bits && *bits > width) return false;
    return prefix_matches(*host, *net, bits.value_or(width));
  }
  while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
  while (!entry.empty() && entry.back() == '.') entry.pop_back();
  if (entry.empty()) return false;
  std::string host = target.host;
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host == entry) return true;
  return host.size() > entry.size() && host.ends_with(entry) &&
         host[host.size() - entry.size() - 1] == '.';
}

bool excluded(std::string_view no_proxy, const Url& target) {
  std::size_t i = 0;
  while (i < no_proxy.size()) {
    const std::size_t end = no_proxy.find_first_of(", \t", i);
    const std::string_view entry =
        no_proxy.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (!entry.empty() && entry_matches(std::string(entry), target)) return true;
    if (end == std::string_view::npos) break;
    i = end + 1;
  }
  return false;
}

}  // namespace

Result<std::optional<ProxyAddress>> choose_proxy(const Url& target, std::string_view https_proxy,
                                                 std::string_view no_proxy) {
  if (https_proxy.empty() || target.scheme != "https" || excluded(no_proxy, target)) {
    return std::optional<ProxyAddress>();
  }
  std::string text(https_proxy);
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string::npos) {
    text = "http://" + text;
  } else {
    for (std::size_t i = 0; i < scheme_end; ++i) {
      text[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    }
  }
  // The setting may carry a password: refusals never repeat it.
  if (text.rfind("http://", 0) != 0) {
    return Error("https_proxy: only an http:// proxy is supported");
  }
  auto url = parse_url(text);
  if (!url.ok()) return Error("https_proxy is not a valid proxy address");
  if (url->has_userinfo) return Error("https_proxy: proxy credentials are not supported");
  return std::optional<ProxyAddress>(
      ProxyAddress{url->host, url->port_written ? url->port : uint16_t{1080}});
}

}  // namespace vt::http
