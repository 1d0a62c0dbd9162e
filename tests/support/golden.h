#pragma once
// tests/support/golden.h: compares a text with a checked-in golden file.
//
//   EXPECT_GOLDEN("lib/std/json/testdata/record.golden", Encode(record));
//
// With NEROVA_UPDATE_GOLDEN=1 in the environment the file is rewritten instead and the
// check passes; review the diff before committing it.

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace nerova::tests {

/// The repository's root folder (for test data kept beside the sources).
std::filesystem::path SourceDir();
/// The build folder (for caches such as compiled reference programs).
std::filesystem::path BinaryDir();

/// Golden path relative to the repository root.
::testing::AssertionResult MatchesGolden(std::string_view relativePath, std::string_view actual);

}  // namespace nerova::tests

#define EXPECT_GOLDEN(path, actual) EXPECT_TRUE(::nerova::tests::MatchesGolden((path), (actual)))
