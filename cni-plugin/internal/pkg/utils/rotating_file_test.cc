/*
 * Checks RotatingFile against real files in a temporary folder: when it rotates, what the
 * compressed copies hold, which of them are kept and what modes they get. Tests that depend on
 * time advance a FakeClock handed over in the settings, which makes names and ages exact.
 * Compressed content is checked by running the zstd command, so that has to be installed where the
 * tests run.
 */
#include "cni-plugin/internal/pkg/utils/rotating_file.h"

#include "lib/std/clock/fake_clock.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace nerova::cni_plugin::utils {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns everything in the folder except the live cni.log, so a leftover plain copy would be
// counted too. Directory order is unspecified; sorting the paths puts the oldest rotation first,
// because the names carry the time.
std::vector<fs::path> Rotated(const tests::TempDir& dir) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir.Path())) {
    if (entry.path().filename() != "cni.log") {
      found.push_back(entry.path());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Masks off the file type bits, leaving the permission bits to compare with 0644.
mode_t Mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(RotatingFile, RotatesBySizeIntoCompressedFilesBoundedInCount) {
  tests::TempDir dir;
  stdx::clock::FakeClock clock;
  const std::string path = dir / "cni.log";
  RotatingFile file(path, {.maxBytes = 100, .maxAge = 24h, .maxCount = 2, .clock = &clock});
  const std::string line(40, 'x');
  std::string lastFile;
  // Each write is 42 bytes: 40 x's, a digit and a newline. Two make 84 and a third would make 126,
  // so the writes at i = 2, 4, 6, 8 and 10 rotate first.
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(file.Write(line + std::to_string(i % 10) + "\n"));
    clock.Advance(1s);
  }
  // 41-byte lines, two to a file: 12 lines made 5 rotations, of which the newest 2 are kept.
  const std::vector<fs::path> rotated = Rotated(dir);
  ASSERT_EQ(rotated.size(), 2u);
  for (const fs::path& p : rotated) {
    EXPECT_TRUE(p.filename().string().starts_with("cni-2024-01-01T00-00-")) << p;
    EXPECT_EQ(p.extension(), ".zst") << p;
    EXPECT_EQ(Mode(p), 0644u) << p;
    auto test = tests::RunProcess({"zstd", "-q", "-t", p.string()});
    ASSERT_TRUE(test) << test.error();
    EXPECT_EQ(test->exitCode, 0) << test->err;
  }
  auto newest = tests::RunProcess({"zstd", "-q", "-d", "-c", rotated.back().string()});
  ASSERT_TRUE(newest) << newest.error();
  EXPECT_EQ(newest->out, line + "8\n" + line + "9\n");
  EXPECT_EQ(tests::ReadFileOrEmpty(path), line + "0\n" + line + "1\n");
  EXPECT_EQ(Mode(path), 0644u);
}

TEST(RotatingFile, DropsRotatedFilesPastTheirAge) {
  tests::TempDir dir;
  stdx::clock::FakeClock clock;
  const std::string path = dir / "cni.log";
  RotatingFile file(path, {.maxBytes = 10, .maxAge = 48h, .maxCount = 10, .clock = &clock});
  ASSERT_TRUE(file.Write("0123456789"));
  ASSERT_TRUE(file.Write("first"));  // rotated at day 0
  clock.Advance(24h);
  // The live file holds the 5 bytes of "first", and 5 + 10 is over the limit of 10.
  ASSERT_TRUE(file.Write("0123456789"));  // rotated at day 1
  ASSERT_EQ(Rotated(dir).size(), 2u);
  // The extra second matters: the cutoff becomes 00:00:01 on day 0, just after the first
  // rotation's 00:00:00. At exactly 48 h that file would stay.
  clock.Advance(24h + 1s);
  ASSERT_TRUE(file.Write("0123456789"));  // rotated at day 2: day 0's is past 48 h
  const std::vector<fs::path> rotated = Rotated(dir);
  ASSERT_EQ(rotated.size(), 2u);
  EXPECT_TRUE(rotated[0].filename().string().starts_with("cni-2024-01-02T")) << rotated[0];
  EXPECT_TRUE(rotated[1].filename().string().starts_with("cni-2024-01-03T")) << rotated[1];
}

TEST(RotatingFile, FilesItMakesAre0644WhateverTheUmask) {
  tests::TempDir dir;
  // The umask belongs to the whole process, so it is put back before any ASSERT can leave the
  // test; the checks inside the block are EXPECTs for the same reason.
  const mode_t old = ::umask(077);
  {
    RotatingFile file(dir / "cni.log", {.maxBytes = 4, .maxCount = 3});
    EXPECT_TRUE(file.Write("1234"));
    EXPECT_TRUE(file.Write("5678"));
  }
  ::umask(old);
  const std::vector<fs::path> rotated = Rotated(dir);
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_EQ(Mode(rotated[0]), 0644u);
  EXPECT_EQ(Mode(dir / "cni.log"), 0644u);
}

TEST(RotatingFile, AppendsToAnExistingFileAndCountsItsSize) {
  tests::TempDir dir;
  const std::string path = dir.Write("cni.log", std::string(95, 'y'));
  RotatingFile file(path, {.maxBytes = 100, .maxCount = 3});
  // 95 + 3 = 98 bytes still fit in 100; the next 6 would make 104 and so start a new file.
  ASSERT_TRUE(file.Write("abc"));
  EXPECT_EQ(Rotated(dir).size(), 0u);
  ASSERT_TRUE(file.Write("defghi"));
  EXPECT_EQ(Rotated(dir).size(), 1u);
  EXPECT_EQ(tests::ReadFileOrEmpty(path), "defghi");
}

TEST(RotatingFile, AnUnwritableFolderIsAnErrorNamingThePath) {
  // The constructor opens nothing, so the missing folder shows up only at the first Write.
  RotatingFile file("/nonexistent-folder-of-cni88/cni.log", {});
  Result<void> wrote = file.Write("x");
  ASSERT_FALSE(wrote);
  EXPECT_NE(wrote.error().Message().find("/nonexistent-folder-of-cni88/cni.log"), std::string::npos);
}

}  // namespace
}  // namespace nerova::cni_plugin::utils
