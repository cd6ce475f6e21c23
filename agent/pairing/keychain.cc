/*
 * Stores and reads small secrets through a KeychainStore, trying the data-protection keychain
 * first and the legacy one second. Writes move to the legacy keychain only when the process lacks
 * the entitlement, while reads look in both, so an item is found whichever way it was written. The
 * push-key functions build on keychain_set and keychain_get, and the overloads without a store use
 * default_store().
 */
#include "agent/pairing/keychain.h"

#include "common/log.h"

namespace vt {
namespace {

constexpr const char* kTarget = "vellumtided::pairing";

std::string status_text(keychain::OSStatus st) {
  return std::to_string(st);
}

}  // namespace

Status keychain_set(keychain::KeychainStore& store, const std::string& account,
                    const std::vector<uint8_t>& data) {
  // Each call starts with the data-protection keychain and falls back to the
  // legacy one only when the process may not use it.
  bool data_protection = true;
  for (;;) {
    const keychain::ItemQuery query{kKeychainService, account, data_protection};
    keychain::OSStatus st = store.add(query, data);
    if (st == keychain::kSuccess) return ok_status();
    // The data_protection test limits the loop to two passes: a missing-entitlement status from
    // the legacy keychain falls through to the SecItemAdd error.
    if (st == keychain::kErrMissingEntitlement && data_protection) {
      log::warn(kTarget,
                "DPK keychain unavailable (binary not signed with keychain-access-groups) — "
                "falling back to legacy keychain; password prompts may reappear",
                {{"account", account}});
      data_protection = false;
      continue;
    }
    // add reports an existing item instead of replacing it, so a duplicate is updated in place. If
    // that fails, the item is removed and added afresh in the same keychain; the result of remove
    // is ignored because the add after it decides the outcome.
    if (st == keychain::kErrDuplicateItem) {
      if (store.update(query, data) == keychain::kSuccess) return ok_status();
      store.remove(query);
      st = store.add(query, data);
      if (st != keychain::kSuccess) {
        return Error("keychain_set fallback add failed (" + status_text(st) + ")");
      }
      return ok_status();
    }
    return Error("SecItemAdd for " + account + " failed (" + status_text(st) + ")");
  }
}

Status keychain_set(const std::string& account, const std::vector<uint8_t>& data) {
  return keychain_set(keychain::default_store(), account, data);
}

Result<std::optional<std::vector<uint8_t>>> keychain_read(keychain::KeychainStore& store,
                                                          const std::string& service,
                                                          const std::string& account) {
  keychain::OSStatus failure = keychain::kSuccess;
  for (bool data_protection : {true, false}) {
    std::vector<uint8_t> out;
    const keychain::OSStatus st = store.copy_matching({service, account, data_protection}, &out);
    if (st == keychain::kSuccess) return std::optional<std::vector<uint8_t>>(std::move(out));
    // A failure is noted but does not stop the search, so a hit in the legacy keychain still wins.
    // If the first keychain fails and the second reports not found, the result is the error, not
    // an empty optional.
    if (st != keychain::kErrItemNotFound && st != keychain::kErrMissingEntitlement) failure = st;
  }
  if (failure != keychain::kSuccess) {
    return Error("keychain item " + account + " could not be read (" + status_text(failure) + ")");
  }
  return std::optional<std::vector<uint8_t>>();
}

std::optional<std::vector<uint8_t>> keychain_get(keychain::KeychainStore& store,
                                                 const std::string& service,
                                                 const std::string& account) {
  for (bool data_protection : {true, false}) {
    std::vector<uint8_t> out;
    if (store.copy_matching({service, account, data_protection}, &out) == keychain::kSuccess) {
      return out;
    }
  }
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> keychain_get(const std::string& service,
                                                 const std::string& account) {
  return keychain_get(keychain::default_store(), service, account);
}

Status store_apns_key(keychain::KeychainStore& store, const std::string& device_id,
                      const std::vector<uint8_t>& key) {
  return keychain_set(store, kApnsKeyAccountPrefix + device_id, key);
}

Status store_apns_key(const std::string& device_id, const std::vector<uint8_t>& key) {
  return store_apns_key(keychain::default_store(), device_id, key);
}

std::optional<std::vector<uint8_t>> load_apns_key(keychain::KeychainStore& store,
                                                  const std::string& device_id) {
  auto key = keychain_get(store, kKeychainService, kApnsKeyAccountPrefix + device_id);
  // store_apns_key writes whatever length it is given, so the size is checked on the way out: a
  // 31-byte item reads as none, like a missing one.
  if (!key || key->size() != 32) return std::nullopt;
  return key;
}

std::optional<std::vector<uint8_t>> load_apns_key(const std::string& device_id) {
  return load_apns_key(keychain::default_store(), device_id);
}

}  // namespace vt
