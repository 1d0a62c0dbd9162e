#pragma once
// tests/support/temp_dir.h: a temporary folder per test, removed with everything in it.

#include <filesystem>
#include <string>
#include <string_view>

namespace nerova::tests {

class TempDir {
 public:
  /// Creates a fresh folder under $TMPDIR (or /tmp). Aborts the test binary if it cannot.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  /// Path() / name.
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  /// Writes text to Path() / name, creating parent folders; returns the full path. Aborts the
  /// test binary if the text cannot be written whole.
  std::filesystem::path Write(std::string_view name, std::string_view text) const;

 private:
  std::filesystem::path path_;
};

/// The whole content of a file, or an empty text when it cannot be read.
std::string ReadFileOrEmpty(const std::filesystem::path& path);

}  // namespace nerova::tests
