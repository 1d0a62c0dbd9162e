#pragma once
// tests/support/require.h: a test that needs a tool skips without it, and fails under CI.
//
//   NEROVA_REQUIRE(!python.empty(), "python3 with the protobuf module", "python3-protobuf");
//
// scripts/setup must have installed every such tool on a CI machine.

#include <gtest/gtest.h>

namespace nerova::tests {

/// Whether the environment says CI=true.
bool InCI();

}  // namespace nerova::tests

/// Skips the test when available is false; fails it instead under CI (CI=true), naming the
/// Debian package scripts/setup installs.
#define NEROVA_REQUIRE(available, what, package)                                                  \
  do {                                                                                            \
    if (!(available)) {                                                                           \
      if (::nerova::tests::InCI()) {                                                              \
        FAIL() << (what) << " is required under CI (scripts/setup installs " << (package) << ")"; \
      }                                                                                           \
      GTEST_SKIP() << (what) << " is not installed (" << (package) << ")";                        \
    }                                                                                             \
  } while (0)
