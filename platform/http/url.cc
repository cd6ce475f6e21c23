/*
 * Splits a URL into checked parts and tells whether its host is this machine. parse_url() works
 * from left to right: scheme, allowed characters, authority, port, then path and query, and it
 * returns an error at the first part it cannot accept. Host names are lowercased on the way, which
 * is_loopback_host() relies on when it compares with "localhost". User info and a fragment are not
 * refused here but flagged, so a caller can decide about them.
 */
#include "platform/http/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

namespace vt::http {

namespace {

// The cast matters: tolower() is undefined for a negative char, which a byte above 0x7f can be.
char lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool is_host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
}

// Printable ASCII without the space: what may be sent in a request line.
bool is_target_char(char c) {
  return c > 0x20 && c < 0x7f;
}

// A name whose last label is numeric reads as an IPv4 address (elsewhere
// "127.1" or "2130706433" mean 127.0.0.1); only the dotted quad is taken.
bool looks_numeric(std::string_view host) {
  // "127.1" gives the label "1" and "2130706433" is one label itself, so both are sent to the
  // dotted-quad check in parse_url() and refused there. "relay.example" ends in letters and stays
  // a name.
  const std::size_t dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty() && dot != std::string_view::npos) {
    // A trailing dot: look at the label before it.
    const std::string_view rest = host.substr(0, dot);
    const std::size_t prev = rest.rfind('.');
    last = prev == std::string_view::npos ? rest : rest.substr(prev + 1);
  }
  if (last.empty()) return false;
  // The prefix alone is enough; whatever follows "0x", the dotted-quad check refuses it.
  if (last.size() > 1 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) return true;
  return std::all_of(last.begin(), last.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

std::string Url::authority() const {
  std::string out = host_is_v6 ? "[" + host + "]" : host;
  // A port equal to the default is left out even if the URL wrote it: https with 443 gives just
  // the host.
  const uint16_t default_port = scheme == "https" ? 443 : 80;
  if (port != default_port) out += ":" + std::to_string(port);
  return out;
}

Result<Url> parse_url(std::string_view text) {
  const auto invalid = [&] { return Error("not a valid URL: " + std::string(text)); };
  Url url;
  const std::size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return invalid();
  for (char c : text.substr(0, colon)) {
    if (std::isalpha(static_cast<unsigned char>(c)) == 0) return invalid();
    url.scheme += lower(c);
  }
  // This comes before the character check, so another scheme gets its own message even when the
  // rest is malformed.
  if (url.scheme != "http" && url.scheme != "https") {
    return Error("URL must use https://: " + std::string(text));
  }
  // Covers the whole text, so no line break can reach the request line or Host header, and no NUL
  // can cut short the strings given to inet_pton() below.
  if (!std::all_of(text.begin(), text.end(), is_target_char)) return invalid();

  std::string_view rest = text.substr(colon + 3);
  const std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

  // The last '@' counts: "a@b@host" leaves "host". What stood before it is dropped and only the
  // flag remains.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    url.has_userinfo = true;
    authority = authority.substr(at + 1);
  }
  std::string_view port_text;
  bool has_port = false;
  // An IPv6 literal contains colons itself, so the port is looked for only after the closing
  // bracket.
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalid();
    url.host = std::string(authority.substr(1, close - 1));
    in6_addr v6{};
    if (inet_pton(AF_INET6, url.host.c_str(), &v6) != 1) return invalid();
    url.host_is_ip = url.host_is_v6 = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid();
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    // Splitting at the first colon turns "host:1:2" into the port text "1:2", which the digit
    // check refuses.
    const std::size_t port_colon = authority.find(':');
    std::string_view host = authority.substr(0, port_colon);
    if (port_colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(port_colon + 1);
    }
    if (host.empty() || host.size() > 253 || !std::all_of(host.begin(), host.end(), is_host_char)) {
      return invalid();
    }
    for (char c : host) url.host += lower(c);
    if (looks_numeric(url.host)) {
      in_addr v4{};
      if (inet_pton(AF_INET, url.host.c_str(), &v4) != 1) return invalid();
      url.host_is_ip = true;
    }
  }
  if (url.host.empty()) return invalid();

  url.port = url.scheme == "https" ? 443 : 80;
  if (has_port) {
    // At most five digits keep the value at 99999 or less, so the sum cannot overflow before the
    // range check.
    if (port_text.empty() || port_text.size() > 5) return invalid();
    unsigned value = 0;
    for (char c : port_text) {
      if (std::isdigit(static_cast<unsigned char>(c)) == 0) return invalid();
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > 65535) return invalid();
    url.port = static_cast<uint16_t>(value);
    url.port_written = true;
  }

  // The fragment goes first, so a '?' inside it is not taken for a query: "/a#b?c" has the target
  // "/a" and no query.
  const std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.has_fragment = true;
    rest = rest.substr(0, hash);
  }
  url.has_query = rest.find('?') != std::string_view::npos;
  // A request target must start with a slash: "" becomes "/" and "?x=1" becomes "/?x=1".
  url.target = rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
  return url;
}

bool is_loopback_host(const Url& url) {
  if (url.host == "localhost") return true;
  if (!url.host_is_ip) return false;
  if (url.host_is_v6) {
    in6_addr v6{};
    return inet_pton(AF_INET6, url.host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  in_addr v4{};
  return inet_pton(AF_INET, url.host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace vt::http
