/*
 * Finds a lid state file, reads it and reduces its text to closed, open or unknown. An unreadable,
 * overlong or unrecognised file gives an empty optional, so callers must not take empty for open.
 */
#include "platform/power/lid.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/fs/files.h"

namespace vt::power {
namespace {

constexpr const char* kAcpiLidDir = "/proc/acpi/button/lid";

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<bool> parse_lid_state(std::string_view text) {
  text = trim(text);
  constexpr std::string_view kPrefix = "state:";
  // substr clamps to the text's length, so text shorter than the prefix just compares unequal.
  if (text.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view value = trim(text.substr(kPrefix.size()));
  if (value == "closed") return true;
  if (value == "open") return false;
  return std::nullopt;
}

std::optional<bool> read_lid_state_file(const std::string& path) {
  auto text = fs::read_file(path);
  if (!text.ok()) return std::nullopt;
  // The file is a line or two; anything much longer is not a lid file.
  if (text->size() > 4096) return std::nullopt;
  return parse_lid_state(*text);
}

std::optional<bool> read_lid_state() {
  // The override is final: if its file cannot be read the result is unknown, with no fall back to
  // /proc.
  if (const char* path = std::getenv("VELLUMTIDE_LID_STATE"); path && *path) {
    return read_lid_state_file(path);
  }
  std::error_code ec;
  std::vector<std::string> dirs;
  // A missing directory sets ec, which skips the loop and leaves dirs empty.
  for (std::filesystem::directory_iterator it(kAcpiLidDir, ec), end; !ec && it != end;
       it.increment(ec)) {
    dirs.push_back(it->path().string());
  }
  if (dirs.empty()) return std::nullopt;
  // Directory iteration has no defined order; sorting makes the choice repeatable.
  std::sort(dirs.begin(), dirs.end());
  return read_lid_state_file(dirs.front() + "/state");
}

}  // namespace vt::power
