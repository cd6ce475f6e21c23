/*
 * Chooses the relay's base URL: the environment reader turns the variable into an optional, and
 * relay_base_url checks a configured value or falls back to the built-in one.
 */
#include "agent/relay/relay_url.h"

#include <cstdlib>

#include "agent/session/session_manager.h"
#include "platform/http/http_client.h"

namespace vt {

Result<std::string> relay_base_url(const std::optional<std::string>& configured) {
  if (!configured) return std::string(RELAY_BASE_URL);
  Status checked = http::check_base_url(*configured);
  if (!checked.ok()) {
    return checked.error().context(std::string("invalid ") + RELAY_URL_ENV + " \"" + *configured +
                                   "\"");
  }
  return *configured;
}

Result<std::string> relay_base_url_from_env() {
  const char* value = std::getenv(RELAY_URL_ENV);
  // The null test must come first, since reading *value through null is undefined.
  if (value == nullptr || *value == '\0') return relay_base_url(std::nullopt);
  return relay_base_url(std::string(value));
}

}  // namespace vt
