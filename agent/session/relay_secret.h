// The relay secret's two copies: the database's kv_store row (read first)
// and its keychain mirror (which also receives a secret the user provisions).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/db/shared_db.h"
#include "common/error.h"
#include "platform/keychain/keychain_store.h"

namespace vt {

// kv_store key of the database copy.
inline constexpr const char* RELAY_SECRET_KV_KEY = "relay_secret";
// Keychain account of the mirror (service "com.vellumtide.agent").
inline constexpr const char* RELAY_SECRET_ACCOUNT = "cloudkit_token";

// The keychain item of the mirror.
struct RelaySecretKeychain {
  // The item's bytes, or none when it cannot be read for any reason.
  std::function<std::optional<std::vector<uint8_t>>()> get;
  // Stores or replaces the item.
  std::function<Status(const std::vector<uint8_t>&)> set;
};

// The mirror item in `store`, through the agent's keychain layer; with no
// store, the agent's default keychain.
RelaySecretKeychain relay_secret_keychain(std::shared_ptr<keychain::KeychainStore> store = nullptr);

// The secret, or the empty text when no usable one exists. The database copy
// wins when it is non-empty UTF-8; otherwise a non-empty UTF-8 keychain copy
// is returned and copied into the database. Never fails; a poisoned database
// lock only skips the database.
std::string load_relay_secret(const SharedDb& db, const RelaySecretKeychain& keychain);

// Writes the database copy, then the keychain mirror (whose failure is only
// logged). Fails with "db mutex poisoned" or the database's error, in which
// case the keychain is left alone.
Status store_relay_secret(const SharedDb& db, const RelaySecretKeychain& keychain,
                          const std::string& secret);

}  // namespace vt
