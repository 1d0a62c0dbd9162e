#pragma once
// tests/support/go_reference.h: runs reference programs written against Go's standard
// library, so a test can compare our output with Go's for the same input.
//
//   NEROVA_REQUIRE_GO();
//   auto goOut = RunGoReferenceFile("lib/std/gofmt/testdata/quote.go", corpus);
//   ASSERT_TRUE(goOut) << goOut.error();
//   EXPECT_EQ(ours, *goOut);
//
// A program is one file, package main, standard library only (no modules). It is compiled
// once per distinct source text and cached under the build folder.

#include <string>
#include <string_view>

#include "lib/std/errors/errors.h"

namespace nerova::tests {

/// Whether the go command is on PATH.
bool GoAvailable();

/// Compiles source (cached) and runs it with stdinText; its standard output, or an error
/// carrying the compiler's or the program's standard error when either fails.
Result<std::string> RunGoReference(std::string_view source, std::string_view stdinText);
/// The same for a program kept in the repository (path relative to its root).
Result<std::string> RunGoReferenceFile(std::string_view relativePath, std::string_view stdinText);

/// True when running under CI (CI=true), where a missing tool fails instead of skipping.
bool InCI();

}  // namespace nerova::tests

/// Skips the test when Go is missing; fails it instead under CI.
#define NEROVA_REQUIRE_GO()                                                   \
  do {                                                                        \
    if (!::nerova::tests::GoAvailable()) {                                    \
      if (::nerova::tests::InCI()) {                                          \
        FAIL() << "the go command is required under CI (scripts/setup)";     \
      }                                                                       \
      GTEST_SKIP() << "the go command is not installed";                      \
    }                                                                         \
  } while (0)
