#include "platform/os/file.h"

#include "platform/os/helper_process_testing.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

namespace nerova::platform::os {
namespace {

// ReadFile returns the bytes as they are, and its errors name the path in the system's words.
TEST(ReadFile, ContentAndErrors) {
  tests::TempDir dir;
  const std::string file = dir.Write("data", std::string("a\0b\n", 4)).string();
  auto got = ReadFile(file);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, std::string("a\0b\n", 4));
  EXPECT_TRUE(Exists(file));

  const std::string missing = (dir / "missing").string();
  auto none = ReadFile(missing);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "open " + missing + ": no such file or directory");
  const auto* pathError = errors::As<PathError>(none.error());
  ASSERT_NE(pathError, nullptr);
  EXPECT_EQ(pathError->ErrnoValue(), ENOENT);
  EXPECT_FALSE(Exists(missing));

  auto folder = ReadFile(dir.Path().string());
  ASSERT_FALSE(folder) << "a folder is not a file";
  EXPECT_EQ(folder.error().Message(), "read " + dir.Path().string() + ": is a directory");
}

constexpr size_t kHugeSize = 16 << 20;

// Not a test: the body of the helper process of WriteFileAtomic.SurvivesWriterKilledMidWrite.
// Role "rewrite" replaces $TARGET with kHugeSize bytes of 'n' until it is killed.
TEST(WriteFileAtomicHelper, Run) {
  const auto role = testing_helper::HelperRole();
  if (!role) {
    GTEST_SKIP() << "runs only as a helper process";
  }
  const std::string content(kHugeSize, 'n');
  for (;;) {
    if (!WriteFileAtomic(std::getenv("TARGET"), content, 0644)) {
      std::_Exit(2);
    }
  }
}

std::vector<std::string> FolderEntries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// WriteFileAtomic creates and replaces files with the given mode, leaves no temporary file
// behind, and reports a missing folder as a PathError without touching anything.
TEST(WriteFileAtomic, ReplacesWithModeAndCleansUp) {
  tests::TempDir dir;
  const std::string file = (dir / "config").string();
  ASSERT_TRUE(WriteFileAtomic(file, "first", 0644));
  ASSERT_TRUE(WriteFileAtomic(file, std::string("sec\0ond", 7), 0600));
  EXPECT_EQ(ReadFile(file).value_or(""), std::string("sec\0ond", 7));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the new mode replaces the old file's";
  ASSERT_TRUE(WriteFileAtomic(file, "", 0640));
  EXPECT_EQ(ReadFile(file).value_or("x"), "");
  EXPECT_EQ(FolderEntries(dir.Path()), std::vector<std::string>{"config"});

  const std::string missing = (dir / "no-such-folder" / "config").string();
  auto failed = WriteFileAtomic(missing, "secret", 0600);
  ASSERT_FALSE(failed);
  const auto* pathError = errors::As<PathError>(failed.error());
  ASSERT_NE(pathError, nullptr) << failed.error();
  EXPECT_EQ(pathError->ErrnoValue(), ENOENT);
  EXPECT_EQ(failed.error().Message().find("secret"), std::string::npos);

  // A folder in the way makes the rename fail; the temporary file is removed again.
  std::filesystem::create_directory(dir / "sub");
  auto overFolder = WriteFileAtomic((dir / "sub").string(), "x", 0644);
  ASSERT_FALSE(overFolder);
  EXPECT_NE(errors::As<PathError>(overFolder.error()), nullptr);
  EXPECT_EQ(FolderEntries(dir.Path()).size(), 2u) << "only config and sub remain";
}

// Writers replacing one file concurrently never collide on a temporary file, and a reader
// always sees one whole version.
TEST(WriteFileAtomic, ConcurrentWritersAndReader) {
  tests::TempDir dir;
  const std::string file = (dir / "state").string();
  std::set<std::string> versions;
  for (int w = 0; w < 4; ++w) {
    versions.insert(std::string(1000 * (w + 1), static_cast<char>('a' + w)));
  }
  ASSERT_TRUE(WriteFileAtomic(file, *versions.begin(), 0644));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop.load()) {
      auto got = ReadFile(file);
      if (!got || versions.count(*got) == 0) {
        torn.fetch_add(1);
      }
    }
  });
  std::vector<std::thread> writers;
  for (const std::string& content : versions) {
    writers.emplace_back([&file, content] {
      for (int i = 0; i < 25; ++i) {
        auto written = WriteFileAtomic(file, content, 0644);
        EXPECT_TRUE(written) << written.error();
      }
    });
  }
  for (auto& w : writers) {
    w.join();
  }
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(FolderEntries(dir.Path()), std::vector<std::string>{"state"});
}

// A writer killed with SIGKILL in the middle of writing leaves the old content or the whole
// new one, never a part.
TEST(WriteFileAtomic, SurvivesWriterKilledMidWrite) {
  tests::TempDir dir;
  const std::string file = (dir / "state").string();
  const std::string oldContent = "old content\n";
  const std::string newContent(kHugeSize, 'n');
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(WriteFileAtomic(file, oldContent, 0644));
    auto writer = testing_helper::ChildProcess::StartSelf("WriteFileAtomicHelper.Run", "rewrite", {"TARGET=" + file});
    // Kill it while a temporary file exists, that is, while a write is under way.
    ASSERT_TRUE(testing_helper::WaitUntil([&] { return FolderEntries(dir.Path()).size() > 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 5));
    writer.Kill();
    auto got = ReadFile(file);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(*got == oldContent || *got == newContent) << "torn file of " << got->size() << " bytes";
    for (const std::string& name : FolderEntries(dir.Path())) {
      if (name != "state") {
        std::filesystem::remove(dir / name);  // the killed writer's temporary file
      }
    }
  }
}

}  // namespace
}  // namespace nerova::platform::os
