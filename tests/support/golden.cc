/*
 * Compares a text byte for byte with a file in the source tree, or overwrites that file when the
 * environment asks for it. Both root folders are fixed at compile time by macros.
 */
#include "tests/support/golden.h"

#include <cstdlib>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace nerova::tests {

std::filesystem::path SourceDir() { return NEROVA_SOURCE_DIR; }
std::filesystem::path BinaryDir() { return NEROVA_BINARY_DIR; }

::testing::AssertionResult MatchesGolden(std::string_view relativePath, std::string_view actual) {
  const std::filesystem::path path = SourceDir() / relativePath;
  const char* update = std::getenv("NEROVA_UPDATE_GOLDEN");
  // Only the exact value "1" rewrites; "true" or an empty value still compares.
  if (update != nullptr && std::string_view(update) == "1") {
    std::filesystem::create_directories(path.parent_path());
    // Binary mode keeps line endings as given, and truncation leaves no tail of a longer old text.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(actual.data(), static_cast<std::streamsize>(actual.size()));
    return ::testing::AssertionSuccess() << "rewrote " << path;
  }
  // Checked apart from the comparison, so a missing file fails even when actual is empty.
  if (!std::filesystem::exists(path)) {
    return ::testing::AssertionFailure() << "golden file " << path
                                         << " is missing; run with NEROVA_UPDATE_GOLDEN=1 to create it";
  }
  const std::string expected = ReadFileOrEmpty(path);
  if (expected == actual) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "differs from golden file " << path << "\n--- expected\n"
                                       << expected << "\n--- actual\n"
                                       << actual << "\n(NEROVA_UPDATE_GOLDEN=1 rewrites it)";
}

}  // namespace nerova::tests
