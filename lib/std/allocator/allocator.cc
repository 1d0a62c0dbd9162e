#include "lib/std/allocator/allocator.h"

#include <gnu/libc-version.h>
#include <malloc.h>

#include <cstdlib>
#include <memory>
#include <string>

#ifdef NEROVA_MIMALLOC
#include <mimalloc.h>
#endif

// A sanitizer build runs on the sanitizer's own allocator, which the C library's statistics do
// not see.
// (Where the compiler has the sanitizer's interface header: clang's does, gcc 12's does not.)
#if __has_include(<sanitizer/allocator_interface.h>)
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NEROVA_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define NEROVA_SANITIZER_ALLOCATOR 1
#endif
#endif
#endif
#ifdef NEROVA_SANITIZER_ALLOCATOR
#include <sanitizer/allocator_interface.h>
#endif

namespace nerova::stdx::allocator {

bool Mimalloc() {
#ifdef NEROVA_MIMALLOC
  // Linked but not in front of the C library's allocator, mimalloc would see neither.
  void* block = std::malloc(16);
  const auto object = std::make_unique<char[]>(16);
  const bool both = mi_is_in_heap_region(block) && mi_is_in_heap_region(object.get());
  std::free(block);
  return both;
#else
  return false;
#endif
}

std::string Name() {
#ifdef NEROVA_MIMALLOC
  if (Mimalloc()) {
    const int version = mi_version();  // 209 for 2.0.9
    return "mimalloc " + std::to_string(version / 100) + "." + std::to_string(version / 10 % 10) + "." +
           std::to_string(version % 10);
  }
#endif
#ifdef NEROVA_SANITIZER_ALLOCATOR
  return "sanitizer allocator";
#else
  return std::string("glibc ") + gnu_get_libc_version() + " malloc";
#endif
}

void ReturnFreeMemory() {
#ifdef NEROVA_MIMALLOC
  if (Mimalloc()) {
    mi_collect(true);
    return;
  }
#endif
  malloc_trim(0);
}

size_t HeapBytesInUse() {
#ifdef NEROVA_MIMALLOC
  if (Mimalloc()) {
    size_t bytes = 0;
    // Visited by area (a page of blocks of one size), not block by block.
    mi_heap_visit_blocks(
        mi_heap_get_default(), false,
        [](const mi_heap_t*, const mi_heap_area_t* area, void* block, size_t, void* sum) {
          if (block == nullptr) {
            *static_cast<size_t*>(sum) += area->used * area->block_size;
          }
          return true;
        },
        &bytes);
    return bytes;
  }
#endif
#ifdef NEROVA_SANITIZER_ALLOCATOR
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

}  // namespace nerova::stdx::allocator
