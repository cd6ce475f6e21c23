// The one database connection, shared by every component that touches it.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <utility>

#include "agent/db/db.h"
#include "agent/db/known_processes.h"
#include "common/error.h"
#include "common/poison_mutex.h"

namespace vt {

// Holders take the lock around one short group of statements and never keep
// it across a wait. lock() throws PoisonedLock when an earlier holder failed
// while holding it; only the relay-secret paths use lock_even_if_poisoned().
using SharedDb = std::shared_ptr<PoisonMutex<Db>>;

// Trigger-process names the watcher currently sees running.
using KnownProcessSet = std::shared_ptr<PoisonMutex<KnownProcesses>>;

// The relay-secret store's way out of a poisoned lock: releases the guard it
// is handed and returns the error "db mutex poisoned". Everywhere else a
// poisoned lock stays fatal to the holder.
inline Error db_poisoned_error(PoisonMutex<Db>::Guard guard) {
  { PoisonMutex<Db>::Guard released = std::move(guard); }
  return Error("db mutex poisoned");
}

}  // namespace vt
