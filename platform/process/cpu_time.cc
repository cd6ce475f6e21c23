/*
 * Adds user and system time from getrusage(), once for this process and once for its reaped
 * children, and returns both sums in microseconds.
 */
#include "platform/process/cpu_time.h"

#include <sys/resource.h>

namespace vt::process {
namespace {

std::chrono::microseconds total(const rusage& u) {
  return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

}  // namespace

CpuTimes cpu_times() {
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  return {total(self), total(children)};
}

}  // namespace vt::process
