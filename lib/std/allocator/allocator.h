#pragma once
// lib/std/allocator/allocator.h: the memory allocator this process runs on.
//
//   Name()             "mimalloc 2.0.9", "glibc 2.36 malloc" in builds that keep the system's, or
//                      "sanitizer allocator" where a sanitizer replaced it
//   ReturnFreeMemory() gives what the allocator holds unused back to the system
//   HeapBytesInUse()   the bytes of the blocks this thread's heap holds allocated
//
// The executable, the tests and the benchmarks link mimalloc in place of the C library's
// allocator (every malloc and every operator new goes through it); the sanitizer builds keep
// the system's, which their instrumentation replaces. Which one a process runs on is decided
// by how it was linked, so Name() looks at where an allocation actually landed.

#include <cstddef>
#include <string>

namespace nerova::stdx::allocator {

/// The allocator malloc and operator new go to, with its version.
std::string Name();

/// Whether malloc and operator new go to mimalloc.
bool Mimalloc();

/// Hands the free memory the allocator keeps back to the system, so that what is held next
/// shows as growth of the resident size.
void ReturnFreeMemory();

/// The bytes of the allocated blocks (each at its size class) of the calling thread's heap; for
/// the system allocator, of every arena. For figures of memory held, taken before and after.
size_t HeapBytesInUse();

}  // namespace nerova::stdx::allocator
