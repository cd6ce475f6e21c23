// CPU time used by this process and by its waited-for children (benchmarks).
#pragma once

#include <chrono>

namespace vt::process {

struct CpuTimes {
  std::chrono::microseconds self{0};      // user + system, all threads
  std::chrono::microseconds children{0};  // user + system of reaped children
};

CpuTimes cpu_times();

}  // namespace vt::process
