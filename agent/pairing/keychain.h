// The agent's keychain items: generic passwords of service
// "com.vellumtide.agent", the account being the item's name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/keychain/keychain_store.h"

namespace vt {

inline constexpr char kKeychainService[] = "com.vellumtide.agent";

// Account names.
inline constexpr char kDeviceUuidAccount[] = "device_uuid";
inline constexpr char kDeviceKeyAccount[] = "device_private_key_p256";
inline constexpr char kDeviceCertAccount[] = "device_cert_p256";
inline constexpr char kPeerCertsAccount[] = "peer_certs";
// A pinned list that did not parse is kept under this prefix + Unix ms.
inline constexpr char kPeerCertsAsidePrefix[] = "peer_certs_unreadable_";
inline constexpr char kApnsKeyAccountPrefix[] = "apns_key_";
inline constexpr char kRelaySecretAccount[] = "cloudkit_token";

// Stores or replaces one item of kKeychainService. Errors:
// "SecItemAdd for {account} failed ({status})" and
// "keychain_set fallback add failed ({status})".
Status keychain_set(keychain::KeychainStore& store, const std::string& account,
                    const std::vector<uint8_t>& data);
Status keychain_set(const std::string& account, const std::vector<uint8_t>& data);

// The item's bytes, or none when it cannot be read for any reason.
std::optional<std::vector<uint8_t>> keychain_get(keychain::KeychainStore& store,
                                                 const std::string& service,
                                                 const std::string& account);
std::optional<std::vector<uint8_t>> keychain_get(const std::string& service,
                                                 const std::string& account);

// Like keychain_get, but tells a missing item (none) from a store that could
// not be read (an error). Start-up uses it so that an unreadable keychain
// never makes it replace an existing identity.
Result<std::optional<std::vector<uint8_t>>> keychain_read(keychain::KeychainStore& store,
                                                          const std::string& service,
                                                          const std::string& account);

// A phone's 32-byte push key, item "apns_key_" + device_id.
Status store_apns_key(keychain::KeychainStore& store, const std::string& device_id,
                      const std::vector<uint8_t>& key);
Status store_apns_key(const std::string& device_id, const std::vector<uint8_t>& key);
// The key only when the item exists and holds exactly 32 bytes.
std::optional<std::vector<uint8_t>> load_apns_key(keychain::KeychainStore& store,
                                                  const std::string& device_id);
std::optional<std::vector<uint8_t>> load_apns_key(const std::string& device_id);

}  // namespace vt
