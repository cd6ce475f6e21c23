/*
 * Reads a whole file through a descriptor checked before any text is taken, and swaps in new text
 * through a temporary sibling and a rename. The two reads differ in open flags and size bound,
 * then share read_open_file, which closes the descriptor. The Contents they return carry the mode
 * and owner that replace() copies, so a caller reads first and passes the result on. The name
 * replace() builds and the pattern in is_leftover_name() must change together, or
 * remove_leftovers() misses interrupted writes.
 */
#include "platform/hosts_file/hosts_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/fs/files.h"

namespace vt::hosts_file {
namespace {

// Temporary files are "." + the file's name + kTempTag + six characters of
// mkostemp. kOldTempTag + twelve hex digits is what earlier versions used.
constexpr std::string_view kTempTag = ".vellumtide-tmp-";
constexpr std::string_view kOldTempTag = ".tmp-";

Error sys_error(const std::string& what, int err) {
  return Error(what + ": " + std::strerror(err));
}

std::string base_name(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool all_of_class(std::string_view s, size_t n, bool (*in)(char)) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!in(c)) return false;
  }
  return true;
}

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// What matches here gets deleted, so length and alphabet are checked exactly. For "hosts",
// ".hosts.vellumtide-tmp-Ab3xYz" loses ".hosts", then the tag, leaving "Ab3xYz": six
// alphanumerics, a match.
bool is_leftover_name(std::string_view entry, const std::string& name) {
  const std::string stem = "." + name;
  if (!entry.starts_with(stem)) return false;
  entry.remove_prefix(stem.size());
  if (entry.starts_with(kTempTag)) {
    return all_of_class(entry.substr(kTempTag.size()), 6, is_alnum);
  }
  if (entry.starts_with(kOldTempTag)) {
    return all_of_class(entry.substr(kOldTempTag.size()), 12, is_lower_hex);
  }
  return false;
}

// The contents of the regular file open at `fd` (closed here), named `path`
// in errors; none of it when it holds more than `max_bytes`.
Result<Contents> read_open_file(int fd, const std::string& path, size_t max_bytes) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    return sys_error("cannot stat " + path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(path + " is not a regular file");
  }
  // The shift turns bytes into whole MiB: 64 << 20 prints as 64.
  auto too_large = [&] {
    return Error(path + " is larger than " + std::to_string(max_bytes >> 20) + " MiB");
  };
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return too_large();
  }
  Contents c;
  c.exists = true;
  // Drops the file type bits but keeps set-id and sticky.
  c.mode = static_cast<unsigned>(st.st_mode) & 07777;
  c.uid = st.st_uid;
  c.gid = st.st_gid;
  // Bounded again while reading: the file may grow meanwhile.
  const int err = fs::read_fd(fd, c.text, max_bytes);
  ::close(fd);
  if (err == EFBIG) return too_large();
  if (err != 0) return sys_error("cannot read " + path, err);
  return c;
}

}  // namespace

Result<Contents> read(const std::string& path) {
  // O_NOFOLLOW turns a final link into ELOOP; O_NONBLOCK lets a FIFO open at once, to be refused
  // by its type.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // The default Contents can go straight to replace(), which then creates the file with mode
    // 0644.
    if (err == ENOENT) return Contents{};
    if (err == ELOOP) return Error(path + " is a symbolic link; refusing to use it");
    return sys_error("cannot open " + path, err);
  }
  // SIZE_MAX leaves this read without a practical bound.
  return read_open_file(fd, path, SIZE_MAX);
}

Result<Contents> read_following_links(const std::string& path) {
  // O_NONBLOCK: a link to a FIFO must not hang the open; it is refused below.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return Contents{};  // also a link to nothing
    return sys_error("cannot open " + path, err);
  }
  return read_open_file(fd, path, kMaxFollowedBytes);
}

Status replace(const std::string& path, std::string_view text, const Contents& like) {
  const std::string dir = fs::parent_dir(path);
  // The same directory keeps both names on one filesystem, which rename requires. mkostemp
  // overwrites the X's in place, so `tmp` then holds the real name.
  std::string tmp = fs::join(dir, "." + base_name(path) + std::string(kTempTag) + "XXXXXX");
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return sys_error("cannot create a temporary file beside " + path, errno);

  auto fail = [&](const std::string& what, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return sys_error(what, err);
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail("cannot stat " + tmp, errno);
  // Owner first: a change of owner clears the set-id bits of the mode.
  if (like.exists && (st.st_uid != like.uid || st.st_gid != like.gid) &&
      ::fchown(fd, like.uid, like.gid) != 0) {
    return fail("cannot give " + tmp + " the owner of " + path, errno);
  }
  // Unlike a mode given at creation, fchmod ignores the umask.
  if (::fchmod(fd, static_cast<mode_t>(like.mode & 07777)) != 0) {
    return fail("cannot set the mode of " + tmp, errno);
  }
  if (const int err = fs::write_fd(fd, text); err != 0) return fail("cannot write " + tmp, err);
  // Synced before the rename, or a crash could leave `path` naming a file whose data never reached
  // the disk.
  if (::fsync(fd) != 0) return fail("cannot sync " + tmp, errno);
  // Not through fail(), which would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return sys_error("cannot close " + tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return sys_error("cannot replace " + path, err);
  }
  fs::sync_dir(dir);
  return ok_status();
}

Status remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return sys_error("cannot remove " + path, errno);
  }
  fs::sync_dir(fs::parent_dir(path));
  return ok_status();
}

// Must not overlap a replace() of the same path: its live temporary file matches the pattern too.
Result<int> remove_leftovers(const std::string& path) {
  const std::string dir = fs::parent_dir(path);
  const std::string name = base_name(path);
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return sys_error("cannot list " + (dir.empty() ? "." : dir), errno);
  const int dir_fd = ::dirfd(d);
  int removed = 0;
  // Keeps the first failure while the loop goes on; it is returned instead of the count, even if
  // other files were removed.
  Status failed;
  while (const dirent* e = ::readdir(d)) {
    if (!is_leftover_name(e->d_name, name)) continue;
    struct stat st;
    // Judges a link itself, not its target, relative to the directory being listed.
    if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    // A file that vanished since the listing is neither counted nor an error.
    if (::unlinkat(dir_fd, e->d_name, 0) == 0) {
      ++removed;
    } else if (errno != ENOENT && failed.ok()) {
      failed = sys_error("cannot remove " + fs::join(dir, e->d_name), errno);
    }
  }
  ::closedir(d);
  if (!failed.ok()) return failed.error();
  if (removed > 0) fs::sync_dir(dir);
  return removed;
}

}  // namespace vt::hosts_file
