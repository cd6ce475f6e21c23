/*
 * Works out where the data directory, database, socket, lock and hosts file are, from environment
 * variables read anew on every call; it neither checks nor creates anything on disk.
 */
#include "common/paths.h"

#include <cstdlib>
#include <optional>

#include "common/utf8.h"

namespace vt::paths {
namespace {

constexpr const char* kDataDirRelative = "Library/Application Support/VellumTide";

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

// An empty base, as when HOME is unset, leaves a relative path.
std::string join(const std::string& base, const std::string& rel) {
  if (base.empty()) return rel;
  if (base.back() == '/') return base + rel;
  return base + "/" + rel;
}

}  // namespace

std::string data_dir() {
  return join(env_text("HOME").value_or(""), kDataDirRelative);
}

std::string db_path() {
  // An override that is set but empty is returned as it is, unlike in hosts_file(), where empty
  // means the default.
  if (auto p = env_text("VELLUMTIDE_DB_PATH")) return *p;
  return join(data_dir(), "state.sqlite");
}

std::string socket_path() {
  if (auto p = env_text("VELLUMTIDE_SOCKET")) return *p;
  return join(data_dir(), "agent.sock");
}

std::string lock_path() {
  return join(data_dir(), "vellumtided.lock");
}

std::string hosts_file() {
  std::optional<std::string> p = env_text("VELLUMTIDE_HOSTS_FILE");
  return p && !p->empty() ? *p : kSystemHostsFile;
}

}  // namespace vt::paths
