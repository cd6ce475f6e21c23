// Tells the user when a newer agent is out. A daily background task reads
// "/version.json" from the web site and records what it learned in settings
// (last_update_check, update_latest_version, update_critical,
// update_release_notes_url), where `status` picks it up. Upgrading stays the
// user's decision through `vellumtide update`, so nothing is fetched beyond
// the notice itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "agent/db/shared_db.h"
#include "agent/runtime/runtime.h"
#include "agent/triggers/feed.h"
#include "agent/triggers/site.h"

namespace vt {

inline constexpr size_t kVersionInfoMaxBytes = 64 * 1024;
inline constexpr std::chrono::seconds kUpdateCheckPeriod{86'400};

// "vellumtide-agent (<base URL>)".
std::string update_check_user_agent(const SiteConfig& site);

// One cycle: skipped while the last check is fresh; a failure writes
// nothing. Throws PoisonedLock when the database lock is poisoned.
void update_check_cycle(const SharedDb& db, const SiteConfig& site, const FeedEnv& env);

// A cycle, then `sleep` for a day, until `sleep` returns false (the agent
// stops) or a poisoned lock ends it.
void check_for_updates(const SharedDb& db, const SiteConfig& site, const FeedEnv& env,
                       const std::function<bool(std::chrono::seconds)>& sleep);

// Runs check_for_updates on the runtime's blocking pool (the request
// blocks, and the thread sleeps between days) until the runtime stops,
// with the real HTTP client and clock.
void spawn_update_checker(Runtime& runtime, SharedDb db, SiteConfig site);

}  // namespace vt
