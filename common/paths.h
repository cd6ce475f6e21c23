// Where the agent keeps its files, derived from the environment afresh on
// every call (nothing is cached, so tests can change HOME between calls).
#pragma once

#include <string>

namespace vt::paths {

// HOME joined with "Library/Application Support/VellumTide"; just that
// relative path when HOME is unset or not valid UTF-8.
std::string data_dir();

// VELLUMTIDE_DB_PATH when set and valid UTF-8 (even empty), else
// data_dir()/state.sqlite.
std::string db_path();

// VELLUMTIDE_SOCKET when set and valid UTF-8, else data_dir()/agent.sock.
std::string socket_path();

// data_dir()/vellumtided.lock: the agent holds an exclusive lock on it for
// its whole life, so that one data directory has one agent.
std::string lock_path();

// The hosts file the helper edits unless told otherwise (its --hosts-file).
inline constexpr const char* kSystemHostsFile = "/etc/hosts";

// The hosts file whose block the agent reads at start-up:
// VELLUMTIDE_HOSTS_FILE when set, not empty and valid UTF-8 (the path the
// helper was given), else kSystemHostsFile.
std::string hosts_file();

}  // namespace vt::paths
