#pragma once
// lib/std/sync/fatal_internal.h: ends the process on a misuse of a synchronisation object
// (a released unit that was never taken, a wait counter below zero). Included only by
// lib/std/sync/*.cc.

#include <cstdio>
#include <cstdlib>

namespace nerova::stdx::sync::internal {

/// Writes "fatal: <message>" to the standard error and aborts.
[[noreturn]] inline void Fatal(const char* message) {
  std::fprintf(stderr, "fatal: %s\n", message);
  std::fflush(stderr);
  std::abort();
}

}  // namespace nerova::stdx::sync::internal
