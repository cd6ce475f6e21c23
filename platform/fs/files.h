// Small file-system helpers shared by every component that writes files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vt::fs {

// Reads a whole file. Errors name the path and the system's reason.
Result<std::string> read_file(const std::string& path);

// Appends everything left to read from the open descriptor `fd` to `out`,
// retrying interrupted reads, but no more than `max_bytes`. Returns 0,
// EFBIG when there was more than that, or the errno of the read that
// failed. The descriptor stays open.
int read_fd(int fd, std::string& out, size_t max_bytes = SIZE_MAX);

// Writes all of `data` to `fd`, retrying interrupted and short writes.
// Returns 0, or the errno of the write that failed.
int write_fd(int fd, std::string_view data);

// Flushes a directory's entries (after a rename or unlink in it) to disk;
// best effort.
void sync_dir(const std::string& dir);

// Replaces `path` with `data` atomically: a temporary file is created in the
// same directory (never following a link), given `mode`, written, synced and
// renamed over the target, and the directory is synced. A reader sees either
// the old or the new content, never a mix.
Status write_file_atomic(const std::string& path, std::string_view data, unsigned mode);

// Creates `path` with `data` only when nothing is there yet (not even a
// dangling link): the content is written and synced in a temporary file
// beside it and then linked into place, which never replaces anything, so
// `path` never appears half written and two writers cannot both win.
// Returns false, leaving everything as it was, when `path` already exists.
Result<bool> write_file_new(const std::string& path, std::string_view data, unsigned mode);

// Creates `path` and missing parents with `mode` (before the umask).
Status create_dirs(const std::string& path, unsigned mode);

// Creates `path` and missing parents; `path` itself ends with exactly `mode`
// (the umask does not apply to it).
Status create_private_dir(const std::string& path, unsigned mode = 0700);

// Sets the permission bits of an existing path (not following a last link).
Status set_mode(const std::string& path, unsigned mode);

// Deletes the file (or link) at `path`, never a directory: true when it was
// removed, false when nothing was there; an error with the system's reason
// ("Is a directory (os error 21)") otherwise.
Result<bool> remove_file(const std::string& path);

// The names in directory `dir` ("." and ".." left out), in no set order.
// An entry the system fails to hand over is skipped; the listing ends with
// what was read when the failures do not stop.
Result<std::vector<std::string>> list_names(const std::string& dir);

bool exists(const std::string& path);
bool is_directory(const std::string& path);

// The directory part of a path ("" when it has none) and the joined path.
std::string parent_dir(const std::string& path);
std::string join(const std::string& a, const std::string& b);

}  // namespace vt::fs
