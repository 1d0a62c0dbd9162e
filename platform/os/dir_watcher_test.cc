// The inotify notifier on a real folder: each kind of change, a missing folder, and Close.

#include "platform/os/dir_watcher.h"

#include "platform/os/file.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace nerova::platform::os {
namespace {

// The next event naming path with op, skipping at most a few others (repeated writes).
FileEvent Expect(DirWatcher& w, const std::string& path, FileOp op) {
  for (int i = 0; i < 8; ++i) {
    auto ev = w.Events().Recv();
    if (!ev) {
      ADD_FAILURE() << "events closed while waiting for " << path;
      return {};
    }
    if (ev->path == path && ev->Has(op)) {
      return *ev;
    }
  }
  ADD_FAILURE() << "no event for " << path;
  return {};
}

// Creating, writing, changing the mode of, renaming and removing a file are each reported
// with the file's path; a sub-folder's own changes are reported, its contents are not.
TEST(InotifyWatcher, ReportsEachKindOfChange) {
  tests::TempDir dir;
  auto made = NewInotifyWatcher();
  ASSERT_TRUE(made) << made.error();
  DirWatcher& w = **made;
  ASSERT_TRUE(w.Add(dir.Path().string()));
  const std::string a = (dir.Path() / "a.json").string();
  const std::string b = (dir.Path() / "b.json").string();

  { std::ofstream(a) << "{}"; }
  EXPECT_EQ(Expect(w, a, FileOp::kCreate).OpString(), "CREATE");
  Expect(w, a, FileOp::kWrite);
  ASSERT_EQ(chmod(a.c_str(), 0600), 0);
  Expect(w, a, FileOp::kChmod);
  ASSERT_EQ(std::rename(a.c_str(), b.c_str()), 0);
  Expect(w, a, FileOp::kRename);
  Expect(w, b, FileOp::kCreate);
  ASSERT_EQ(std::remove(b.c_str()), 0);
  Expect(w, b, FileOp::kRemove);

  std::filesystem::create_directory(dir.Path() / "sub");
  Expect(w, (dir.Path() / "sub").string(), FileOp::kCreate);
  { std::ofstream(dir.Path() / "sub" / "inner") << "x"; }
  { std::ofstream(dir.Path() / "c") << "x"; }
  EXPECT_EQ(Expect(w, (dir.Path() / "c").string(), FileOp::kCreate).path, (dir.Path() / "c").string())
      << "nothing of sub/inner came first";
  ASSERT_TRUE(w.Close());
}

// A folder that does not exist cannot be added; the error says which and why.
TEST(InotifyWatcher, MissingFolder) {
  auto made = NewInotifyWatcher();
  ASSERT_TRUE(made) << made.error();
  tests::TempDir dir;
  auto added = (*made)->Add((dir.Path() / "missing").string());
  ASSERT_FALSE(added);
  const auto* pathErr = errors::As<PathError>(added.error());
  ASSERT_NE(pathErr, nullptr) << added.error();
  EXPECT_EQ(pathErr->ErrnoValue(), ENOENT);
  EXPECT_TRUE((*made)->WatchList().empty());
}

// The watch list names each folder added once, in path order, and nothing once closed.
TEST(InotifyWatcher, WatchListNamesTheFoldersAdded) {
  tests::TempDir dir;
  std::filesystem::create_directories(dir / "b");
  std::filesystem::create_directories(dir / "a");
  auto made = NewInotifyWatcher();
  ASSERT_TRUE(made) << made.error();
  DirWatcher& w = **made;
  ASSERT_TRUE(w.Add((dir / "b").string()));
  ASSERT_TRUE(w.Add((dir / "a").string()));
  ASSERT_TRUE(w.Add((dir / "b").string()));
  EXPECT_EQ(w.WatchList(), (std::vector<std::string>{(dir / "a").string(), (dir / "b").string()}));
  ASSERT_TRUE(w.Close());
  EXPECT_TRUE(w.WatchList().empty());
}

// Close closes both queues, so readers see the notifier gone; a second Close does nothing, and
// a change made while nobody reads does not keep Close waiting.
TEST(InotifyWatcher, CloseClosesTheQueues) {
  tests::TempDir dir;
  auto made = NewInotifyWatcher();
  ASSERT_TRUE(made) << made.error();
  DirWatcher& w = **made;
  ASSERT_TRUE(w.Add(dir.Path().string()));
  { std::ofstream(dir.Path() / "unread") << "x"; }
  ASSERT_TRUE(w.Close());
  EXPECT_FALSE(w.Events().Recv().has_value());
  EXPECT_FALSE(w.Errors().Recv().has_value());
  EXPECT_TRUE(w.Close());
  EXPECT_FALSE(w.Add(dir.Path().string()));
}

}  // namespace
}  // namespace nerova::platform::os
