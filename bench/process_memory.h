#pragma once
// bench/process_memory.h: the process's resident memory, for benchmarks that report it.
//
//   StartMeasuringRSS();                          // free heap given back, the peak restarted
//   const double before = StatusKB("VmRSS");
//   ...
//   state.counters["peak_rss_MB"] = StatusKB("VmHWM") / 1024;

#include <string_view>

namespace nerova::bench {

/// A figure in kB from /proc/self/status ("VmHWM" the peak, "VmRSS" the current size); 0 when
/// the field is missing.
double StatusKB(std::string_view field);

/// Gives the heap's free memory back to the system, so that what is held next shows as growth
/// of the resident size rather than reusing pages an earlier benchmark left, and starts a new
/// peak: the kernel sets VmHWM to the current resident size (where that is not allowed, VmHWM
/// stays the peak since the process started).
void StartMeasuringRSS();

}  // namespace nerova::bench
