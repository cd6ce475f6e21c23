/*
 * Builds the site configuration from two environment variables or the built-in values. Overrides
 * and built-in values go through the same checks, the address before the key, and the first
 * failure is returned with the variable's name as context.
 */
#include "agent/triggers/site.h"

#include <cstdlib>

#include "platform/http/http_client.h"

namespace vt {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// An empty URL variable is unset, as the relay's is.
std::optional<std::string> url_env_var(const char* name) {
  auto v = env_var(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

}  // namespace

Result<SiteKey> parse_site_key(std::string_view hex) {
  SiteKey key{};
  // Checked first, so the pairs read in the loop below always lie inside the text.
  if (hex.size() != key.size() * 2) {
    return Error("expected 64 hexadecimal digits, got " + std::to_string(hex.size()) +
                 " characters");
  }
  for (size_t i = 0; i < key.size(); ++i) {
    const int hi = hex_value(hex[2 * i]);
    const int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return Error("expected 64 hexadecimal digits, found another character");
    // The first digit of a pair is the high one: "1F" gives 1 * 16 + 15 = 31.
    key[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return key;
}

Result<SiteConfig> site_config(const std::optional<std::string>& url_override,
                               const std::optional<std::string>& key_override) {
  SiteConfig config;
  config.base_url = url_override ? *url_override : std::string(kBuiltInSiteUrl);
  if (Status checked = http::check_base_url(config.base_url); !checked.ok()) {
    return checked.error().context("invalid VELLUMTIDE_SITE_URL");
  }
  auto key = parse_site_key(key_override ? *key_override : kBuiltInSiteKey);
  if (!key.ok()) return key.error().context("invalid VELLUMTIDE_SITE_KEY");
  config.key = *key;
  return config;
}

Result<SiteConfig> site_config_from_env() {
  // The two are read differently on purpose of the rule for empty values: an empty address counts
  // as unset, but an empty key is passed on and fails the length check.
  return site_config(url_env_var("VELLUMTIDE_SITE_URL"), env_var("VELLUMTIDE_SITE_KEY"));
}

}  // namespace vt
