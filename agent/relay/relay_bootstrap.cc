/*
 * Obtains the secret that the Mac shares with the relay and announces it there, in two halves. The
 * first runs on the caller's thread and loads the secret or creates it, so it is in storage when
 * the bootstrap returns. The second, the HTTP request, goes to `spawn` as a task that needs
 * neither the database nor the keychain. Errors are passed up as results and end in one shared
 * warning; none reaches the caller of the bootstrap.
 */
#include "agent/relay/relay_bootstrap.h"

#include <utility>

#include "agent/relay/relay_crypto.h"
#include "agent/relay/relay_messages.h"
#include "common/log.h"

namespace vt {

namespace {

constexpr std::string_view kTarget = "vellumtided";
constexpr size_t kSecretBytes = 32;

void log_bootstrap_failure(const Error& error) {
  log::warn(kTarget, "relay-secret bootstrap failed — APNs path unavailable",
            {{"error", error.message()}});
}

}  // namespace

Result<std::string> ensure_relay_secret(const SharedDb& db, const RelaySecretKeychain& keychain) {
  std::string secret = load_relay_secret(db, keychain);
  // An empty string stands for "no secret yet"; any other stored value is used without a check of
  // its form.
  if (!secret.empty()) return secret;

  Result<std::vector<uint8_t>> raw = random_bytes(kSecretBytes);
  if (!raw.ok()) return raw.error();
  secret = base64_encode(*raw);
  // Clears the raw bytes as soon as the Base64 copy exists, before the store step can return
  // early.
  wipe(*raw);
  VT_TRY(store_relay_secret(db, keychain, secret));
  log::info(kTarget, "relay secret generated + stored locally");
  return secret;
}

Status register_relay_agent(const HttpPerform& perform, const std::string& base_url,
                            const std::string& mac_uuid, const std::string& secret) {
  http::Request req;
  req.method = http::Request::Method::kPost;
  req.url = base_url + std::string(RELAY_REGISTER_PATH);
  req.headers = {{"content-type", "application/json"}};
  req.body = register_agent_json(mac_uuid, secret);
  req.timeout = RELAY_REGISTER_TIMEOUT;
  req.read_success_body = false;  // a 2xx is the whole answer
  http::Reply response = perform(req);
  if (!response.ok()) return response.error();
  // Anything outside 2xx falls through to the error, redirects included.
  if (http::is_success_status(response->status)) return ok_status();
  return Error("relay returned HTTP " + relay_status_error(*response));
}

void run_relay_registration(const HttpPerform& perform, const std::string& base_url,
                            const std::string& mac_uuid, const std::string& secret) {
  Status registered = register_relay_agent(perform, base_url, mac_uuid, secret);
  if (!registered.ok()) {
    log_bootstrap_failure(registered.error());
    return;
  }
  log::info(kTarget, "relay secret provisioned and registered", {{"mac_uuid", mac_uuid}});
}

void relay_secret_bootstrap(const SharedDb& db, const RelaySecretKeychain& keychain,
                            HttpPerform perform, std::string base_url, std::string mac_uuid,
                            const std::function<void(std::function<void()>)>& spawn) {
  Result<std::string> secret = ensure_relay_secret(db, keychain);
  if (!secret.ok()) {
    log_bootstrap_failure(secret.error());
    return;
  }
  // The task owns its data by move, because it may run after this function and its parameters are
  // gone.
  spawn([perform = std::move(perform), base_url = std::move(base_url),
         mac_uuid = std::move(mac_uuid), secret = std::move(secret).value()] {
    run_relay_registration(perform, base_url, mac_uuid, secret);
  });
}

}  // namespace vt
