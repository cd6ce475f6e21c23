// The maker's web site that publishes the two feeds: the signed trigger list
// and the update notice. Its address and the key that signs the trigger list
// are built in; VELLUMTIDE_SITE_URL and VELLUMTIDE_SITE_KEY replace them
// (tests and development run their own site and sign with their own key).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vt {

using SiteKey = std::array<uint8_t, 32>;

// No site exists yet: the reserved .invalid name never resolves, so both
// feeds stay inert until a real address is configured.
inline constexpr std::string_view kBuiltInSiteUrl = "https://www.vellumtide.invalid";

// The Ed25519 public key of the trigger list. Nobody holds its private half
// (it was discarded when the key was made), so no list verifies against it
// until the site's real key replaces it.
inline constexpr std::string_view kBuiltInSiteKey =
    "e89558af13533091be633a6a9389444abaa42455f1eda69f376370b4d83bb585";

struct SiteConfig {
  std::string base_url;  // checked by http::check_base_url: no trailing "/"
  SiteKey key{};
};

// 64 hexadecimal digits (either letter case) as 32 bytes.
Result<SiteKey> parse_site_key(std::string_view hex);

// The configuration from the two overrides (none = not set). A bad URL or
// key is an error naming the variable; it never falls back to the built-in
// value.
Result<SiteConfig> site_config(const std::optional<std::string>& url_override,
                               const std::optional<std::string>& key_override);

// site_config() with VELLUMTIDE_SITE_URL (unset or empty: the built-in
// address) and VELLUMTIDE_SITE_KEY.
Result<SiteConfig> site_config_from_env();

}  // namespace vt
