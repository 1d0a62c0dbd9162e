/*
 * Gives a test its own folder, fills it and removes it again. Failing to create the folder or
 * write a file's text aborts, while failed cleanup and failed reads stay silent.
 */
#include "tests/support/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace nerova::tests {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/nerova-test-XXXXXX";
  // Replaces the X's in place, so pattern then holds the real folder name.
  if (mkdtemp(pattern.data()) == nullptr) {
    std::abort();
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload reports failure without throwing from the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::Write(std::string_view name, std::string_view text) const {
  // An absolute name replaces path_ altogether.
  std::filesystem::path full = path_ / name;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes buffered text, so a full disk may show only now; check afterwards.
  out.close();
  if (out.fail()) {
    // A test must never go on with a file cut short (a full disk), as if it held the text.
    std::fprintf(stderr, "TempDir: cannot write %zu bytes to %s\n", text.size(), full.c_str());
    std::abort();
  }
  return full;
}

std::string ReadFileOrEmpty(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace nerova::tests
