// The remote trigger list refresh: at most once a day (counted across
// restarts) it downloads "/triggers.json" and its detached signature
// "/triggers.json.sig" from the web site, checks the Ed25519 signature over
// the exact bytes before anything is parsed, and adds the listed processes
// to the trigger table, disabled (only the phone switches a trigger on). It
// never removes or changes an existing trigger; the watcher sees the result
// through the table.
#pragma once

#include <cstddef>

#include "agent/db/shared_db.h"
#include "agent/runtime/runtime.h"
#include "agent/triggers/feed.h"
#include "agent/triggers/site.h"

namespace vt {

// Bodies beyond these sizes are read failures.
inline constexpr size_t kTriggerListMaxBytes = 1024 * 1024;
inline constexpr size_t kTriggerListSignatureMaxBytes = 1024;

// One refresh, start to end. Every early end leaves the database untouched;
// the cache time is written only once a list was applied. Throws
// PoisonedLock when the database lock is poisoned.
void refresh_trigger_list(const SharedDb& db, const SiteConfig& site, const FeedEnv& env);

// Runs refresh_trigger_list once on the runtime's blocking pool (the
// requests block), with the real HTTP client and clock.
void spawn_trigger_list_refresh(Runtime& runtime, SharedDb db, SiteConfig site);

}  // namespace vt
