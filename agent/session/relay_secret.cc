/*
 * Loads and stores the relay secret across a database row and a keychain item. Loading tries the
 * row first and falls back to the keychain, copying a usable keychain value into the row so that
 * later loads end there. Storing runs in the same order, and only the database write decides
 * success. Both take the database lock for short scopes that exclude the keychain calls, which go
 * through a pair of functions that callers and tests can replace.
 */
#include "agent/session/relay_secret.h"

#include <openssl/crypto.h>

#include <string_view>
#include <utility>

#include "agent/pairing/keychain.h"
#include "agent/pairing/pair_messages.h"
#include "common/log.h"
#include "common/utf8.h"

namespace vt {

namespace {

constexpr std::string_view kTarget = "vellumtided::session";

// The bytes as the secret's text when usable (non-empty UTF-8). An unusable
// copy is wiped here; the bytes stay the caller's to wipe.
std::optional<std::string> usable_text(const std::vector<uint8_t>& bytes) {
  std::string text(bytes.begin(), bytes.end());
  if (!text.empty() && is_valid_utf8(text)) return text;
  wipe_text(text);
  return std::nullopt;
}

}  // namespace

// The lambdas hold the shared pointer by value, so the store lives as long as the returned
// functions do.
RelaySecretKeychain relay_secret_keychain(std::shared_ptr<keychain::KeychainStore> store) {
  RelaySecretKeychain k;
  if (store) {
    k.get = [store] { return keychain_get(*store, kKeychainService, RELAY_SECRET_ACCOUNT); };
    k.set = [store](const std::vector<uint8_t>& bytes) {
      return keychain_set(*store, RELAY_SECRET_ACCOUNT, bytes);
    };
  } else {
    k.get = [] { return keychain_get(kKeychainService, RELAY_SECRET_ACCOUNT); };
    k.set = [](const std::vector<uint8_t>& bytes) {
      return keychain_set(RELAY_SECRET_ACCOUNT, bytes);
    };
  }
  return k;
}

std::string load_relay_secret(const SharedDb& db, const RelaySecretKeychain& keychain) {
  // Every copy of the secret is overwritten before its memory is freed, and
  // the text is moved out rather than copied.
  {
    // The guard's scope ends before the keychain is read, so the lock is free during that call and
    // can be taken again for the migration.
    auto guard = db->lock_even_if_poisoned();
    if (!guard.poisoned()) {
      auto value = guard->kv_get(RELAY_SECRET_KV_KEY);
      // A read error, a missing row and an empty value all fall through to the keychain.
      if (value.ok() && value->has_value() && !(*value)->empty()) {
        std::optional<std::string> text = usable_text(**value);
        // Wiping comes before the return, so the row's bytes are cleared whether or not they were
        // usable text.
        OPENSSL_cleanse((*value)->data(), (*value)->size());
        if (text) return std::move(*text);
      }
    }
  }

  std::optional<std::vector<uint8_t>> bytes = keychain.get ? keychain.get() : std::nullopt;
  if (!bytes || bytes->empty()) return "";
  std::optional<std::string> text = usable_text(*bytes);
  // Only usable text is migrated, so bad keychain bytes never replace the row. A failed write is
  // just logged: the secret is still returned, and the next load can try again.
  if (text) {
    auto guard = db->lock_even_if_poisoned();
    if (!guard.poisoned()) {
      Status put = guard->kv_put(RELAY_SECRET_KV_KEY, *bytes);
      if (!put.ok()) {
        log::warn(kTarget, "kv_put relay_secret migration failed",
                  {{"error", put.error().message()}});
      }
    }
  }
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return text ? std::move(*text) : std::string();
}

Status store_relay_secret(const SharedDb& db, const RelaySecretKeychain& keychain,
                          const std::string& secret) {
  const std::vector<uint8_t> bytes(secret.begin(), secret.end());
  {
    auto guard = db->lock_even_if_poisoned();
    if (guard.poisoned()) return db_poisoned_error(std::move(guard));
    Status put = guard->kv_put(RELAY_SECRET_KV_KEY, bytes);
    if (!put.ok()) return put.error();
  }
  // A missing set function is turned into an error, so it takes the same logged, non-fatal path as
  // a failed write.
  Status mirrored = keychain.set ? keychain.set(bytes) : Status(Error("no keychain"));
  if (!mirrored.ok()) {
    log::debug(kTarget,
               "keychain mirror of relay_secret failed (kv_store write succeeded; non-fatal)",
               {{"error", mirrored.error().message()}});
  }
  return ok_status();
}

}  // namespace vt
