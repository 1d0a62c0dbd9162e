#include "lib/set/allocation_log_testing.h"

#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

namespace {

thread_local std::vector<size_t>* activeLog = nullptr;

}  // namespace

// Replaces the global operator new for the test binary; forwards to malloc and records
// the size while a log is active.
void* operator new(std::size_t size) {
  if (std::vector<size_t>* log = activeLog) {
    activeLog = nullptr;  // the log's own growth is not recorded
    log->push_back(size);
    activeLog = log;
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
// Every other unaligned form is replaced too, so that no allocation made by a sanitizer's
// own operator reaches our free, nor one of ours the sanitizer's delete.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace nerova::set::test_support {

AllocationLog::AllocationLog() { activeLog = &sizes_; }

AllocationLog::~AllocationLog() { activeLog = nullptr; }

std::vector<size_t> AllocationLog::Take() {
  activeLog = nullptr;
  std::vector<size_t> taken = std::move(sizes_);
  sizes_.clear();
  activeLog = &sizes_;
  return taken;
}

}  // namespace nerova::set::test_support
