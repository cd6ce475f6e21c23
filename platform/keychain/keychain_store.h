// A small generic-password store shaped like the add / update / delete /
// copy-matching calls of a system keychain, with the same status meanings.
//
// On Linux it is file-backed: one directory (mode 0700) holding one file
// (mode 0600) per item, replaced atomically on every write. The directory is
// VELLUMTIDE_KEYCHAIN_DIR when set, else HOME/.local/share/vellumtide/keychain.
// An item's file name is "<service>.<account>", each part encoded so that only
// [A-Za-z0-9_-] stay as they are and every other byte becomes "%XX" (upper-case
// hex); no name can therefore contain "/", start with "." or reach outside
// the directory. Only a regular file is read as an item: a link, FIFO or
// device at an item's path reads as an error at once, never blocking.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vt::keychain {

using Bytes = std::vector<uint8_t>;

// Status codes (same numbers and meanings as the system keychain's).
using OSStatus = int32_t;
inline constexpr OSStatus kSuccess = 0;
inline constexpr OSStatus kErrIO = -36;                // the store could not be read or written
inline constexpr OSStatus kErrParam = -50;             // unusable query (e.g. name too long)
inline constexpr OSStatus kErrDuplicateItem = -25299;  // add: the item exists already
inline constexpr OSStatus kErrItemNotFound = -25300;   // no such item
inline constexpr OSStatus kErrMissingEntitlement = -34018;  // data-protection keychain refused

// Identifies one generic-password item. `use_data_protection` selects the
// data-protection keychain; the file store has a single keychain and accepts
// either value.
struct ItemQuery {
  std::string service;
  std::string account;
  bool use_data_protection = false;
};

class KeychainStore {
 public:
  virtual ~KeychainStore() = default;
  // kSuccess, kErrDuplicateItem when the item exists, or a failure status.
  virtual OSStatus add(const ItemQuery& query, const Bytes& data) = 0;
  // kSuccess, kErrItemNotFound, or a failure status.
  virtual OSStatus update(const ItemQuery& query, const Bytes& data) = 0;
  // kSuccess, kErrItemNotFound, or a failure status.
  virtual OSStatus remove(const ItemQuery& query) = 0;
  // kSuccess with *out = the item's data, kErrItemNotFound, or a failure.
  virtual OSStatus copy_matching(const ItemQuery& query, Bytes* out) = 0;
};

// The store directory from the environment (computed afresh on each call).
std::string default_keychain_dir();

// Makes `dir` (created when missing) mode 0700 and every regular file in it
// mode 0600, whatever they were: run at start-up, so that a store copied in
// or loosened by hand never stays readable by others. An error names the
// path it could not fix.
Status secure_keychain_dir(const std::string& dir);

// "[A-Za-z0-9_-]" kept, every other byte as "%XX".
std::string encode_item_name(std::string_view name);

class FileKeychainStore final : public KeychainStore {
 public:
  // An empty `dir` means default_keychain_dir(), resolved at every call.
  explicit FileKeychainStore(std::string dir = {});

  OSStatus add(const ItemQuery& query, const Bytes& data) override;
  OSStatus update(const ItemQuery& query, const Bytes& data) override;
  OSStatus remove(const ItemQuery& query) override;
  OSStatus copy_matching(const ItemQuery& query, Bytes* out) override;

  // The file that holds (or would hold) the item.
  std::string item_path(const ItemQuery& query) const;

  // secure_keychain_dir on this store's directory.
  Status secure() const;

 private:
  std::string dir() const;
  std::string fixed_dir_;
  // Serialises the check-then-write of add and update within the process.
  std::mutex mu_;
};

// The process-wide store the agent uses (a FileKeychainStore over
// default_keychain_dir()).
KeychainStore& default_store();

}  // namespace vt::keychain
