// The trigger processes the watcher has reported running, shared by the
// watcher and the engine.
//
// Only the watcher changes the names: a scan reports what it found and then
// records it. The engine, which decides that some names must be reported
// again (a session ended, a grace period was cancelled, blocking was switched
// back on), only asks for them to be forgotten; the watcher forgets them when
// its next scan starts. A forget that came in the middle of a scan could
// otherwise land between the report of a new process and its record, and the
// process would stay known without the engine ever having taken it.
//
// Each report carries a number (1, 2, ... in the order sent), and the set
// keeps for each name the number of the report that made it known. A forget
// carries the number of the last report the engine had handled when it asked,
// and covers only names made known by that report or an earlier one: a name
// reported after the forget was asked is news the engine has not acted on
// yet, so it stays known and its exit is still reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vt {

class KnownProcesses {
 public:
  // A name a scan reported running, with the number of that report. Number 0
  // stands for a report older than any the engine handles, which every forget
  // covers.
  struct Detected {
    std::string name;
    uint64_t report = 0;
  };

  // --- the watcher -----------------------------------------------------------

  // Carries out the forgets asked since the last scan and returns the names
  // the new scan compares with.
  std::set<std::string> start_scan();

  // The number for the next report; the watcher puts it in the event.
  uint64_t number_report() { return ++last_report_; }

  // Records what the scan reported.
  void finish_scan(const std::vector<Detected>& detected, const std::vector<std::string>& exited);

  // --- the engine ------------------------------------------------------------
  // `handled` is the number of the last report the engine handled.

  // The next scan reports as new every trigger still running that the
  // engine had been told of. Returns how many names that forgets.
  size_t forget_all(uint64_t handled);

  // The next scan reports these names as new if they still run, also a name
  // the scan under way has reported and not yet recorded, as long as the
  // engine had handled that report.
  void forget(const std::set<std::string>& names, uint64_t handled);

  // The names as the next scan will start from them.
  std::set<std::string> seen() const;

 private:
  // Whether a pending forget takes `name`, made known by report `report`.
  bool covered(const std::string& name, uint64_t report) const;

  // Each known name with the number of the report that made it known.
  std::map<std::string, uint64_t> names_;
  // The pending forgets: of every name, and of single names.
  std::optional<uint64_t> forget_all_upto_;
  std::map<std::string, uint64_t> forget_upto_;
  uint64_t last_report_ = 0;
};

}  // namespace vt
