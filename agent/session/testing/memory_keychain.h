// An in-memory keychain store for tests, with switchable failures.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/keychain/keychain_store.h"

namespace vt::testing {

class MemoryKeychainStore final : public keychain::KeychainStore {
 public:
  keychain::OSStatus add(const keychain::ItemQuery& query, const keychain::Bytes& data) override;
  keychain::OSStatus update(const keychain::ItemQuery& query, const keychain::Bytes& data) override;
  keychain::OSStatus remove(const keychain::ItemQuery& query) override;
  keychain::OSStatus copy_matching(const keychain::ItemQuery& query, keychain::Bytes* out) override;

  // While set, every write fails with kErrIO (reads still work).
  void fail_writes(bool fail);
  // While set, every read fails with kErrIO.
  void fail_reads(bool fail);

  // Direct access by account (service "com.vellumtide.agent" implied).
  void put(const std::string& account, const keychain::Bytes& data);
  bool has(const std::string& account) const;
  keychain::Bytes get(const std::string& account) const;

 private:
  static std::string key(const keychain::ItemQuery& q) { return q.service + "\n" + q.account; }
  mutable std::mutex mu_;
  std::map<std::string, keychain::Bytes> items_;
  bool fail_writes_ = false;
  bool fail_reads_ = false;
};

}  // namespace vt::testing
