/*
 * Wraps the POSIX file calls so that callers get a Result, a Status or an errno value. Both
 * whole-file writers share write_temporary_beside, which prepares a complete, synced file in the
 * target's directory; they differ in the last step, where rename replaces what is there and link
 * refuses to. The directory is synced after that step, so that the new name is on disk as well as
 * the content. Paths are plain strings, and an empty directory stands for the current one.
 */
#include "platform/fs/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

namespace vt::fs {
namespace {

// Takes the error number as an argument, so callers can save errno before a cleanup call changes
// it.
Error sys_error(const std::string& what, int err) {
  return Error(what + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")");
}

// Twelve hex digits from the low 48 bits of one random number. The generator is per thread, so
// concurrent callers share no state.
std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  uint64_t v = rng();
  for (int i = 0; i < 12; ++i, v >>= 4) s.push_back(kHex[v & 15]);
  return s;
}

}  // namespace

int write_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

void sync_dir(const std::string& dir) {
  // parent_dir gives "" for a bare file name, which means the current directory here.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

int read_fd(int fd, std::string& out, size_t max_bytes) {
  char buf[65536];
  size_t left = max_bytes;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    // The chunk that crosses the limit is not appended; `out` keeps the chunks before it.
    if (static_cast<size_t>(n) > left) return EFBIG;
    left -= static_cast<size_t>(n);
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sys_error("cannot read " + path, errno);
  std::string out;
  const int err = read_fd(fd, out);
  ::close(fd);
  if (err != 0) return sys_error("cannot read " + path, err);
  return out;
}

namespace {

// Writes `data` with `mode` into a fresh temporary file beside `path`, synced
// and closed; returns its name. Nothing is left behind on failure.
Result<std::string> write_temporary_beside(const std::string& path, std::string_view data,
                                           unsigned mode) {
  const std::string dir = parent_dir(path);
  std::string tmp;
  int fd = -1;
  // Another name is tried only when the chosen one is taken; any other failure ends the attempt at
  // once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    std::string name = std::filesystem::path(path).filename().string();
    tmp = join(dir, "." + name + ".tmp-" + random_suffix());
    // O_EXCL refuses an existing name, a link included. The file starts out private to its owner
    // and gets its real mode below.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return sys_error("cannot create " + tmp, errno);
  }
  if (fd < 0) return Error("cannot create a temporary file beside " + path);

  auto fail = [&](const std::string& what, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return sys_error(what, err);
  };
  // fchmod is not subject to the umask, so the file ends with exactly `mode`.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("cannot set mode of " + tmp, errno);
  if (const int err = write_fd(fd, data); err != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Error("cannot write " + tmp + ": " + std::strerror(err));
  }
  // Synced before the caller gives the file its final name; otherwise a crash could leave that
  // name on incomplete content.
  if (::fsync(fd) != 0) return fail("cannot sync " + tmp, errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return sys_error("cannot close " + tmp, err);
  }
  return tmp;
}

}  // namespace

// The temporary file is in the same directory and so normally on the same file system, which
// rename needs. A link at `path` is itself replaced, not its target.
Status write_file_atomic(const std::string& path, std::string_view data, unsigned mode) {
  auto tmp = write_temporary_beside(path, data, mode);
  if (!tmp.ok()) return tmp.error();
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    int err = errno;
    ::unlink(tmp->c_str());
    return sys_error("cannot replace " + path, err);
  }
  sync_dir(parent_dir(path));
  return ok_status();
}

// After link() the content has two names; removing the temporary one leaves `path` as the single
// name, or nothing when link() failed.
Result<bool> write_file_new(const std::string& path, std::string_view data, unsigned mode) {
  auto tmp = write_temporary_beside(path, data, mode);
  if (!tmp.ok()) return tmp.error();
  // link() fails with EEXIST on anything at `path`, a dangling link too.
  const int linked = ::link(tmp->c_str(), path.c_str());
  const int err = linked == 0 ? 0 : errno;
  ::unlink(tmp->c_str());
  if (err == EEXIST) return false;
  if (err != 0) return sys_error("cannot create " + path, err);
  sync_dir(parent_dir(path));
  return true;
}

// Makes each prefix in turn: "a/b/c" tries "a", "a/b" and "a/b/c". For an absolute path the first
// prefix is empty and is skipped.
Status create_dirs(const std::string& path, unsigned mode) {
  if (path.empty()) return ok_status();
  std::string partial;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    partial = path.substr(0, next);
    pos = next + 1;
    if (partial.empty() || partial == "." || partial == "..") continue;
    if (::mkdir(partial.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      return sys_error("cannot create directory " + partial, errno);
    }
  }
  // mkdir also reports EEXIST for a plain file, which the loop lets pass, so the result is checked
  // here.
  if (!is_directory(path)) return sys_error("cannot create directory " + path, ENOTDIR);
  return ok_status();
}

Status create_private_dir(const std::string& path, unsigned mode) {
  // The umask may have narrowed the mode, and a directory that already existed kept its own; the
  // second step settles both for `path` itself.
  VT_TRY(create_dirs(path, mode));
  return set_mode(path, mode);
}

Status set_mode(const std::string& path, unsigned mode) {
  if (::fchmodat(AT_FDCWD, path.c_str(), static_cast<mode_t>(mode), 0) != 0) {
    return sys_error("cannot set mode of " + path, errno);
  }
  return ok_status();
}

Result<bool> remove_file(const std::string& path) {
  // unlink never removes a directory, empty or not (EISDIR).
  if (::unlink(path.c_str()) == 0) return true;
  const int err = errno;
  if (err == ENOENT) return false;
  return Error(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

Result<std::vector<std::string>> list_names(const std::string& dir) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return sys_error("cannot list " + dir, errno);
  // A failing read is tried again for the entries after it; a stream that
  // keeps failing would otherwise loop for ever.
  constexpr int kMaxFailures = 64;
  std::vector<std::string> names;
  int failures = 0;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(d);
    if (entry == nullptr) {
      // Failures are counted over the whole listing, not in a row: the 65th ends it.
      if (errno == 0 || ++failures > kMaxFailures) break;
      continue;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

// lstat looks at the name itself, so a dangling link exists. Any lstat failure, such as a parent
// that may not be searched, reads as false.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Unlike exists, follows links: a link to a directory counts as one.
bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The root keeps its slash: "/a" gives "/", not "", which would mean the current directory.
std::string parent_dir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// An absolute `b` wins over `a`, and a slash is added only where `a` does not end with one.
std::string join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (!b.empty() && b.front() == '/') return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

}  // namespace vt::fs
