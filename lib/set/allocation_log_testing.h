#pragma once
// lib/set/allocation_log_testing.h: records the sizes of the heap allocations a test
// makes, through a replacement of the global operator new linked into the test binary.

#include <cstddef>
#include <vector>

namespace nerova::set::test_support {

/// Records the sizes passed to operator new by this thread while it lives.
class AllocationLog {
 public:
  AllocationLog();
  ~AllocationLog();
  AllocationLog(const AllocationLog&) = delete;
  AllocationLog& operator=(const AllocationLog&) = delete;

  /// The sizes recorded since the last call, oldest first.
  std::vector<size_t> Take();

 private:
  std::vector<size_t> sizes_;
};

}  // namespace nerova::set::test_support
