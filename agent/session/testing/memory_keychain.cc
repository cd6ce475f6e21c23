/*
 * Keeps keychain items in a map under one mutex and reports outcomes as keychain status codes. The
 * store calls test their failure switch before the map, so a failing store gives the I/O error
 * even for a duplicate or missing item, and changes nothing. Access by account ignores the
 * switches, so items can be seeded or inspected during a simulated failure; it must build the same
 * service, newline, account key as key().
 */
#include "agent/session/testing/memory_keychain.h"

#include "agent/pairing/keychain.h"

namespace vt::testing {

using keychain::Bytes;
using keychain::ItemQuery;
using keychain::OSStatus;

OSStatus MemoryKeychainStore::add(const ItemQuery& query, const Bytes& data) {
  std::lock_guard<std::mutex> g(mu_);
  if (fail_writes_) return keychain::kErrIO;
  // A second add for the same key leaves the first data in place; replacing it takes update.
  if (items_.count(key(query))) return keychain::kErrDuplicateItem;
  items_[key(query)] = data;
  return keychain::kSuccess;
}

OSStatus MemoryKeychainStore::update(const ItemQuery& query, const Bytes& data) {
  std::lock_guard<std::mutex> g(mu_);
  if (fail_writes_) return keychain::kErrIO;
  auto it = items_.find(key(query));
  if (it == items_.end()) return keychain::kErrItemNotFound;
  it->second = data;
  return keychain::kSuccess;
}

OSStatus MemoryKeychainStore::remove(const ItemQuery& query) {
  std::lock_guard<std::mutex> g(mu_);
  if (fail_writes_) return keychain::kErrIO;
  return items_.erase(key(query)) ? keychain::kSuccess : keychain::kErrItemNotFound;
}

OSStatus MemoryKeychainStore::copy_matching(const ItemQuery& query, Bytes* out) {
  std::lock_guard<std::mutex> g(mu_);
  if (fail_reads_) return keychain::kErrIO;
  auto it = items_.find(key(query));
  // The output is left untouched when nothing matches.
  if (it == items_.end()) return keychain::kErrItemNotFound;
  *out = it->second;
  return keychain::kSuccess;
}

void MemoryKeychainStore::fail_writes(bool fail) {
  std::lock_guard<std::mutex> g(mu_);
  fail_writes_ = fail;
}

void MemoryKeychainStore::fail_reads(bool fail) {
  std::lock_guard<std::mutex> g(mu_);
  fail_reads_ = fail;
}

void MemoryKeychainStore::put(const std::string& account, const Bytes& data) {
  std::lock_guard<std::mutex> g(mu_);
  items_[std::string(kKeychainService) + "\n" + account] = data;
}

bool MemoryKeychainStore::has(const std::string& account) const {
  std::lock_guard<std::mutex> g(mu_);
  return items_.count(std::string(kKeychainService) + "\n" + account) > 0;
}

Bytes MemoryKeychainStore::get(const std::string& account) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = items_.find(std::string(kKeychainService) + "\n" + account);
  // A missing item and one stored empty look the same here; has() tells them apart.
  return it == items_.end() ? Bytes{} : it->second;
}

}  // namespace vt::testing
