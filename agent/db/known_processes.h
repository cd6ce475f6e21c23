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
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace vt {

class KnownProcesses {
 public:
  // --- the watcher -----------------------------------------------------------

  // Carries out the forgets asked since the last scan and returns the names
  // the new scan compares with.
  std::set<std::string> start_scan() {
    if (forget_all_) {
      names_.clear();
    } else {
      for (const std::string& name : forget_) names_.erase(name);
    }
    forget_all_ = false;
    forget_.clear();
    return names_;
  }

  // Records what the scan reported.
  void finish_scan(const std::vector<std::string>& detected,
                   const std::vector<std::string>& exited) {
    for (const std::string& name : detected) names_.insert(name);
    for (const std::string& name : exited) names_.erase(name);
  }

  // --- the engine ------------------------------------------------------------

  // The next scan reports every trigger still running as new. Returns how
  // many names that forgets.
  size_t forget_all() {
    const size_t n = seen().size();
    forget_all_ = true;
    forget_.clear();
    return n;
  }

  // The next scan reports these names as new if they still run, also a name
  // the scan under way has reported and not yet recorded.
  void forget(const std::set<std::string>& names) {
    if (forget_all_) return;
    forget_.insert(names.begin(), names.end());
  }

  // The names as the next scan will start from them.
  std::set<std::string> seen() const {
    if (forget_all_) return {};
    std::set<std::string> out = names_;
    for (const std::string& name : forget_) out.erase(name);
    return out;
  }

 private:
  std::set<std::string> names_;
  std::set<std::string> forget_;
  bool forget_all_ = false;
};

}  // namespace vt
