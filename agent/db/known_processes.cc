/*
 * Keeps the known names with their report numbers, and pending forgets as upper bounds on those
 * numbers. Asking for a forget only raises a bound; start_scan() erases the names the bounds cover
 * and then drops the bounds. Until then seen() hides covered names, which is why it agrees with
 * what the next start_scan() returns.
 */
#include "agent/db/known_processes.h"

namespace vt {

std::set<std::string> KnownProcesses::start_scan() {
  std::set<std::string> out;
  for (auto it = names_.begin(); it != names_.end();) {
    if (covered(it->first, it->second)) {
      it = names_.erase(it);
    } else {
      out.insert(it->first);
      ++it;
    }
  }
  // Every name still known came from a report newer than these forgets, and
  // so does every name recorded from now on: they have nothing left to do.
  forget_all_upto_.reset();
  forget_upto_.clear();
  return out;
}

void KnownProcesses::finish_scan(const std::vector<Detected>& detected,
                                 const std::vector<std::string>& exited) {
  // A name detected again takes the newer number and so escapes a lower bound. Exits are applied
  // second: a name in both lists ends up unknown.
  for (const Detected& d : detected) names_[d.name] = d.report;
  for (const std::string& name : exited) names_.erase(name);
}

size_t KnownProcesses::forget_all(uint64_t handled) {
  size_t n = 0;
  for (const auto& [name, report] : names_) {
    // Counted before the bound is raised, so names an earlier forget already covers are not
    // counted twice.
    if (report <= handled && !covered(name, report)) ++n;
  }
  if (!forget_all_upto_ || *forget_all_upto_ < handled) forget_all_upto_ = handled;
  return n;
}

void KnownProcesses::forget(const std::set<std::string>& names, uint64_t handled) {
  for (const std::string& name : names) {
    auto [it, inserted] = forget_upto_.emplace(name, handled);
    if (!inserted && it->second < handled) it->second = handled;
  }
}

std::set<std::string> KnownProcesses::seen() const {
  std::set<std::string> out;
  for (const auto& [name, report] : names_) {
    if (!covered(name, report)) out.insert(name);
  }
  return out;
}

bool KnownProcesses::covered(const std::string& name, uint64_t report) const {
  if (forget_all_upto_ && report <= *forget_all_upto_) return true;
  auto it = forget_upto_.find(name);
  return it != forget_upto_.end() && report <= it->second;
}

}  // namespace vt
