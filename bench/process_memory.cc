/*
 * Reads memory figures from /proc/self/status and restarts the peak through /proc/self/clear_refs.
 */
#include "bench/process_memory.h"

#include "lib/std/allocator/allocator.h"

#include <fstream>
#include <string>

namespace nerova::bench {

double StatusKB(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon check keeps a field that only begins another name, such as Vm, from matching
    // VmRSS.
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stod(line.substr(field.size() + 1));
    }
  }
  return 0;
}

void StartMeasuringRSS() {
  stdx::allocator::ReturnFreeMemory();
  std::ofstream clearRefs("/proc/self/clear_refs");
  clearRefs << "5";
}

}  // namespace nerova::bench
