// Resident memory of a benchmark's own process, measured from a chosen start rather than from
// whatever earlier benchmarks in the same run left behind.
#ifndef BENCH_PROCESS_MEMORY_H_
#define BENCH_PROCESS_MEMORY_H_

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "vantrel/pixel_blocks.h"

namespace bench {

// The process's resident memory now ("VmRSS:") or at its peak since the last reset ("VmHWM:"),
// in megabytes of 10^6 bytes, like the sizes it is set against; 0 where /proc/self/status lacks
// the field.
inline double memory_mb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::strlen(field)) * 1024 / 1e6;
  }
  return 0;
}

// Starts a peak measurement from nothing held: the pixel blocks kept from earlier photos are
// unmapped, so the work measured pays for its own, and the kernel's peak is set to the present.
inline void reset_peak_memory() {
  vantrel::drop_kept_pixel_blocks();
  std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace bench

#endif  // BENCH_PROCESS_MEMORY_H_
