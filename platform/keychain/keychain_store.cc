/*
 * Keeps keychain items as private files, one per service and account, in a single directory. An
 * item's path comes from its two encoded names, and add, update and remove work on that path under
 * the store's mutex, so that a probe and the write after it act as one step among threads sharing
 * the store. Reading takes no lock and relies on files being replaced atomically. A separate pass
 * repairs the modes of files already there.
 */
#include "platform/keychain/keychain_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/fs/files.h"

namespace vt::keychain {
namespace {

// Leaves room for the temporary-file decoration of write_file_atomic within
// the usual 255-byte file-name limit.
constexpr size_t kMaxFileName = 200;

// Measures the encoded name, in which an escaped byte counts as three characters.
bool name_fits(const std::string& file_name) {
  return file_name.size() <= kMaxFileName;
}

// `out` may be null and is written only after the whole file was read, so a failure leaves the
// caller's data as it was.
OSStatus read_item(const std::string& path, Bytes* out) {
  // Never through a link, and never waiting on a FIFO or a device: only a
  // regular file is an item.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // A link fails to open with an error other than ENOENT, so it is reported as kErrIO and not as a
  // missing item.
  if (fd < 0) return errno == ENOENT ? kErrItemNotFound : kErrIO;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return kErrIO;
  }
  Bytes data;
  uint8_t buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return kErrIO;
    }
    if (n == 0) break;
    data.insert(data.end(), buf, buf + n);
  }
  ::close(fd);
  if (out) *out = std::move(data);
  return kSuccess;
}

// kSuccess when the item's file exists, kErrItemNotFound when it does not.
OSStatus probe(const std::string& path) {
  // F_OK asks only for existence, so an item that cannot be read still counts as present.
  if (::access(path.c_str(), F_OK) == 0) return kSuccess;
  return errno == ENOENT ? kErrItemNotFound : kErrIO;
}

OSStatus write_item(const std::string& dir, const std::string& path, const Bytes& data) {
  // Has to come first, as the first item may be stored before the directory exists.
  if (!fs::create_private_dir(dir, 0700).ok()) return kErrIO;
  const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  if (!fs::write_file_atomic(path, bytes, 0600).ok()) return kErrIO;
  return kSuccess;
}

}  // namespace

std::string default_keychain_dir() {
  // An empty variable counts as unset.
  if (const char* d = std::getenv("VELLUMTIDE_KEYCHAIN_DIR"); d && *d) return d;
  const char* home = std::getenv("HOME");
  return fs::join(home ? home : "", ".local/share/vellumtide/keychain");
}

// Letters, digits, '_' and '-' stay; every other byte becomes '%' and two hex digits, so "a.b/c"
// gives "a%2Eb%2Fc". No slash can survive to change the directory, and because '%' is escaped too,
// different names stay different.
std::string encode_item_name(std::string_view name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : name) {
    // Unsigned, so that the shift below gives a table index from 0 to 15 for bytes above 0x7f as
    // well.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '-') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Status secure_keychain_dir(const std::string& dir) {
  VT_TRY(fs::create_private_dir(dir, 0700));
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return Error("cannot list the keychain directory " + dir + ": " + std::strerror(errno));
  }
  // Belongs to `d` and is closed with it, so it must not be closed separately.
  const int dir_fd = ::dirfd(d);
  Status result;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Links and other non-files are left alone: reading one as an item
    // fails anyway.
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    // The mask includes the set-id and sticky bits, so 0644 and 04600 both count as wrong.
    if ((st.st_mode & 07777) == 0600) continue;
    // The mode is changed through an open descriptor without following links, so a link put in
    // place after the check above cannot redirect the change to another file.
    const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // errno is saved before close(), which could overwrite it.
    const int err = fd < 0 ? errno : (::fchmod(fd, 0600) == 0 ? 0 : errno);
    if (fd >= 0) ::close(fd);
    // ENOENT means the item was removed since it was listed, which leaves nothing to protect. Any
    // other failure ends the pass, and files not yet visited keep their modes.
    if (err != 0 && err != ENOENT) {
      result = Error("cannot make the keychain item " + fs::join(dir, name) +
                     " private (mode 0600): " + std::strerror(err));
      break;
    }
  }
  ::closedir(d);
  return result;
}

FileKeychainStore::FileKeychainStore(std::string dir) : fixed_dir_(std::move(dir)) {}

Status FileKeychainStore::secure() const {
  return secure_keychain_dir(dir());
}

std::string FileKeychainStore::dir() const {
  // Worked out at each call, so a store without a fixed directory follows later changes of the
  // environment.
  return fixed_dir_.empty() ? default_keychain_dir() : fixed_dir_;
}

std::string FileKeychainStore::item_path(const ItemQuery& query) const {
  // Dots inside either name are escaped, so the one plain dot separates them: ("a.b", "c") gives
  // "a%2Eb.c" and ("a", "b.c") gives "a.b%2Ec".
  return fs::join(dir(), encode_item_name(query.service) + "." + encode_item_name(query.account));
}

OSStatus FileKeychainStore::add(const ItemQuery& query, const Bytes& data) {
  const std::string path = item_path(query);
  if (!name_fits(encode_item_name(query.service) + "." + encode_item_name(query.account))) {
    return kErrParam;
  }
  std::lock_guard<std::mutex> g(mu_);
  const OSStatus st = probe(path);
  if (st == kSuccess) return kErrDuplicateItem;
  // A probe that failed for another reason does not prove the item absent, so nothing is written.
  if (st != kErrItemNotFound) return st;
  return write_item(fs::parent_dir(path), path, data);
}

OSStatus FileKeychainStore::update(const ItemQuery& query, const Bytes& data) {
  const std::string path = item_path(query);
  std::lock_guard<std::mutex> g(mu_);
  const OSStatus st = probe(path);
  // A missing item is reported and not created; that is left to add().
  if (st != kSuccess) return st;
  return write_item(fs::parent_dir(path), path, data);
}

OSStatus FileKeychainStore::remove(const ItemQuery& query) {
  const std::string path = item_path(query);
  std::lock_guard<std::mutex> g(mu_);
  // unlink() itself tells whether the item existed, so no probe is needed.
  if (::unlink(path.c_str()) == 0) return kSuccess;
  return errno == ENOENT ? kErrItemNotFound : kErrIO;
}

OSStatus FileKeychainStore::copy_matching(const ItemQuery& query, Bytes* out) {
  return read_item(item_path(query), out);
}

KeychainStore& default_store() {
  // Built on first use, once even with several threads, and with no fixed directory.
  static FileKeychainStore store;
  return store;
}

}  // namespace vt::keychain
