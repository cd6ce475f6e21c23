// Which relay server the agent talks to. The built-in name is under the
// reserved ".invalid" domain, which never resolves: no relay is operated
// yet, so the relay path stays inert (and the secret stays on this machine)
// until VELLUMTIDE_RELAY_URL names a real one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vt {

inline constexpr char RELAY_URL_ENV[] = "VELLUMTIDE_RELAY_URL";

// `configured` when set, else the built-in RELAY_BASE_URL;
// either must pass http::check_base_url: https, or http to a loopback host.
Result<std::string> relay_base_url(const std::optional<std::string>& configured);

// relay_base_url with VELLUMTIDE_RELAY_URL (unset or empty: not configured).
Result<std::string> relay_base_url_from_env();

}  // namespace vt
