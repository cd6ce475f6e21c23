// The relay secret at start-up: made and stored once (before the engine
// loads it, so a first run can sign relay requests at once), then
// registered with the relay server under the Mac's UUID at every start.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "agent/db/shared_db.h"
#include "agent/relay/relay_client.h"
#include "agent/session/relay_secret.h"
#include "common/error.h"

namespace vt {

inline constexpr std::string_view RELAY_REGISTER_PATH = "/v1/register-agent";
inline constexpr std::chrono::seconds RELAY_REGISTER_TIMEOUT{15};

// The stored secret, or a new one (Base64 of 32 random bytes, 44
// characters) that is stored first and logged as generated. Fails when the
// new secret cannot be stored.
Result<std::string> ensure_relay_secret(const SharedDb& db, const RelaySecretKeychain& keychain);

// POSTs {"mac_uuid","secret"} to the relay's registration path. Fails with
// the client's error, or "relay returned HTTP {status}: {body}".
Status register_relay_agent(const HttpPerform& perform, const std::string& base_url,
                            const std::string& mac_uuid, const std::string& secret);

// register_relay_agent with its outcome logged: INFO "relay secret
// provisioned and registered" or the bootstrap's WARN.
void run_relay_registration(const HttpPerform& perform, const std::string& base_url,
                            const std::string& mac_uuid, const std::string& secret);

// The whole bootstrap: ensure_relay_secret now, then the registration
// through `spawn` (the agent runs it on a blocking-work thread). A secret
// that cannot be stored is logged as the bootstrap's WARN and nothing is
// registered.
void relay_secret_bootstrap(const SharedDb& db, const RelaySecretKeychain& keychain,
                            HttpPerform perform, std::string base_url, std::string mac_uuid,
                            const std::function<void(std::function<void()>)>& spawn);

}  // namespace vt
