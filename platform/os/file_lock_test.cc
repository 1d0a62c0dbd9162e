#include "platform/os/file_lock.h"

#include "platform/os/file.h"
#include "platform/os/helper_process_testing.h"
#include "tests/support/process.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace nerova::platform::os {
namespace {

using testing_helper::ChildProcess;
using testing_helper::HelperRole;
using testing_helper::WaitUntil;

constexpr const char* kHelperTest = "FileLockHelper.Run";

// Not a test: the body of the helper processes below. Role "hold-lock" takes the lock on
// $LOCK_PATH, writes "held" to $READY_PATH, then waits to be killed.
TEST(FileLockHelper, Run) {
  const auto role = HelperRole();
  if (!role) {
    GTEST_SKIP() << "runs only as a helper process";
  }
  if (*role == "hold-lock") {
    auto lock = FileLock::Lock(std::getenv("LOCK_PATH"));
    if (!lock) {
      std::_Exit(2);
    }
    std::ofstream(std::getenv("READY_PATH")) << "held";
    for (;;) {
      ::pause();
    }
  }
  std::_Exit(3);
}

// The inode of the file at path.
ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// How many lock requests wait in the kernel for a lock on the file with inode ino: the
// lines of /proc/locks marked "->", whose "major:minor:inode" field names it.
int KernelWaiters(ino_t ino) {
  std::ifstream locks("/proc/locks");
  const std::string suffix = ":" + std::to_string(ino);
  int waiting = 0;
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") == std::string::npos) {
      continue;
    }
    std::istringstream fields(line);
    for (std::string field; fields >> field;) {
      if (std::count(field.begin(), field.end(), ':') == 2 && field.ends_with(suffix)) {
        ++waiting;
      }
    }
  }
  return waiting;
}

bool FreeNow(const std::string& path) {
  auto lock = FileLock::TryLock(path);
  return lock && lock->has_value();
}

// Two locks on one path inside one process exclude each other; unlocking, moving and
// destroying hand the lock on exactly when they should.
TEST(FileLock, ExcludesWithinOneProcess) {
  tests::TempDir dir;
  const std::string path = (dir / "lock").string();
  auto first = FileLock::Lock(path);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->Held());
  EXPECT_EQ(first->Path(), path);
  EXPECT_TRUE(Exists(path)) << "the lock file is created";

  auto second = FileLock::TryLock(path);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->has_value()) << "the first lock still holds it";

  FileLock moved = std::move(*first);
  EXPECT_FALSE(first->Held());
  EXPECT_TRUE(first->Unlock());  // a moved-from lock releases nothing
  EXPECT_FALSE(FreeNow(path));

  EXPECT_TRUE(moved.Unlock());
  EXPECT_TRUE(moved.Unlock());
  EXPECT_FALSE(moved.Held());
  EXPECT_TRUE(FreeNow(path));

  {
    auto scoped = FileLock::Lock(path);
    ASSERT_TRUE(scoped) << scoped.error();
    EXPECT_FALSE(FreeNow(path));
  }
  EXPECT_TRUE(FreeNow(path)) << "destruction releases";
}

// Threads taking the lock in turn never overlap inside it.
TEST(FileLock, ExcludesAcrossThreads) {
  tests::TempDir dir;
  const std::string path = (dir / "lock").string();
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  int counter = 0;  // guarded by the file lock alone
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto lock = FileLock::Lock(path);
        ASSERT_TRUE(lock) << lock.error();
        if (inside.fetch_add(1) != 0) {
          overlaps.fetch_add(1);
        }
        ++counter;
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, 200);
}

// The lock is a whole-file flock: the flock tool sees it taken while we hold it.
TEST(FileLock, ExcludesOtherProcessesUsingFlock) {
  tests::TempDir dir;
  const std::string path = (dir / "lock").string();
  auto lock = FileLock::Lock(path);
  ASSERT_TRUE(lock) << lock.error();
  auto busy = tests::RunProcess({"flock", "-n", path, "true"});
  ASSERT_TRUE(busy) << busy.error();
  EXPECT_EQ(busy->exitCode, 1) << "flock -n must find the lock taken";
  ASSERT_TRUE(lock->Unlock());
  auto free = tests::RunProcess({"flock", "-n", path, "true"});
  ASSERT_TRUE(free) << free.error();
  EXPECT_EQ(free->exitCode, 0);
}

// A process holding the lock excludes this one until it is killed with SIGKILL; then the
// system releases the lock and a waiting Lock returns.
TEST(FileLock, ReleasedWhenHolderIsKilled) {
  tests::TempDir dir;
  const std::string path = (dir / "lock").string();
  const std::string ready = (dir / "ready").string();
  auto holder = ChildProcess::StartSelf(kHelperTest, "hold-lock", {"LOCK_PATH=" + path, "READY_PATH=" + ready});
  ASSERT_TRUE(WaitUntil([&] { return Exists(ready); })) << "the helper never took the lock";
  EXPECT_FALSE(FreeNow(path));

  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    auto [ctx, cancel] = stdx::context::WithTimeout(Context::Background(), std::chrono::seconds(20));
    auto lock = FileLock::Lock(ctx, path);
    EXPECT_TRUE(lock) << lock.error();
    acquired = lock.ok();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the waiter start waiting
  EXPECT_FALSE(acquired.load());
  holder.Kill();
  waiter.join();
  EXPECT_TRUE(acquired.load());
}

// A child started while the lock is held does not inherit it: after the parent unlocks,
// the lock is free although the child still runs.
TEST(FileLock, NotInheritedByChildren) {
  tests::TempDir dir;
  const std::string path = (dir / "lock").string();
  auto lock = FileLock::Lock(path);
  ASSERT_TRUE(lock) << lock.error();
  auto child = ChildProcess::Start({"/bin/sleep", "30"}, {});
  ASSERT_TRUE(lock->Unlock());
  EXPECT_TRUE(FreeNow(path)) << "the child kept the lock alive";
}

// The context-aware wait gives up with the context's error; a missing folder is a PathError
// and is not created.
TEST(FileLock, CancelledWaitAndMissingFolder) {
  tests::TempDir dir;
  const std::string path = (dir / "lock").string();
  auto held = FileLock::Lock(path);
  ASSERT_TRUE(held) << held.error();

  auto [ctx, cancel] = stdx::context::WithTimeout(Context::Background(), std::chrono::milliseconds(30));
  auto waited = FileLock::Lock(ctx, path);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(errors::Is(waited.error(), stdx::context::DeadlineExceeded())) << waited.error();
  EXPECT_EQ(waited.error().Message(), "lock " + path + ": context deadline exceeded");

  const std::string deep = (dir / "no-such-folder" / "lock").string();
  for (bool tryOnly : {false, true}) {
    SCOPED_TRACE(tryOnly ? "TryLock" : "Lock");
    const Error err = tryOnly ? FileLock::TryLock(deep).error() : FileLock::Lock(deep).error();
    const auto* pathError = errors::As<PathError>(err);
    ASSERT_NE(pathError, nullptr) << err;
    EXPECT_EQ(pathError->ErrnoValue(), ENOENT);
    EXPECT_EQ(pathError->Path(), deep);
  }
  EXPECT_FALSE(Exists((dir / "no-such-folder").string()));
}

// Drops the locks it is given when it goes, so that a waiting thread joined after it
// can finish also when an assertion ends the test early.
struct ReleaseAtEnd {
  std::vector<std::optional<FileLock>*> locks;
  ~ReleaseAtEnd() {
    for (auto* lock : locks) {
      lock->reset();
    }
  }
};

// A waiter, blocking or under a context, waits in the kernel (so a release wakes it as it
// wakes any other waiter); when the lock file is replaced while it waits, it takes the lock
// on the file now at the path, never on the replaced one, so it never holds the lock beside
// whoever holds the new file.
TEST(FileLock, WaiterFollowsAReplacedFile) {
  for (const bool withContext : {false, true}) {
    SCOPED_TRACE(withContext ? "Lock(ctx)" : "Lock()");
    tests::TempDir dir;
    const std::string path = (dir / "lock").string();
    std::optional<FileLock> first;
    std::optional<FileLock> second;
    NEROVA_ASSERT_OK_AND_ASSIGN(first, FileLock::Lock(path));
    const ino_t replaced = Inode(path);

    std::atomic<bool> acquired{false};
    std::optional<FileLock> taken;
    std::jthread waiter([&] {
      auto [ctx, cancel] = stdx::context::WithTimeout(Context::Background(), std::chrono::seconds(20));
      auto lock = withContext ? FileLock::Lock(ctx, path) : FileLock::Lock(path);
      EXPECT_OK(lock);
      if (lock) {
        taken.emplace(std::move(*lock));
      }
      acquired = true;
    });
    ReleaseAtEnd release{{&first, &second}};
    ASSERT_TRUE(WaitUntil([&] { return KernelWaiters(replaced) == 1; })) << "the waiter does not wait in the kernel";

    dir.Write("fresh", "");
    std::filesystem::rename(dir / "fresh", path);
    const ino_t current = Inode(path);
    NEROVA_ASSERT_OK_AND_ASSIGN(auto tried, FileLock::TryLock(path));
    ASSERT_TRUE(tried.has_value()) << "nobody holds the new file yet";
    second = std::move(tried);

    ASSERT_OK(first->Unlock());
    ASSERT_TRUE(WaitUntil([&] { return acquired.load() || KernelWaiters(current) == 1; }));
    EXPECT_FALSE(acquired.load()) << "the waiter took the replaced file's lock while the new file is held";

    ASSERT_OK(second->Unlock());
    waiter.join();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(Inode(path), current);
    EXPECT_FALSE(FreeNow(path)) << "the waiter holds the file at the path";
  }
}

// A waiter under a context leaves its kernel wait as soon as the context ends.
TEST(FileLock, CancelEndsAKernelWait) {
  tests::TempDir dir;
  const std::string path = (dir / "lock").string();
  NEROVA_ASSERT_OK_AND_ASSIGN(FileLock held, FileLock::Lock(path));
  auto [ctx, cancel] = stdx::context::WithCancel(Context::Background());
  std::optional<Result<FileLock>> waited;
  std::jthread waiter([&, ctx = ctx] { waited.emplace(FileLock::Lock(ctx, path)); });
  const bool waiting = WaitUntil([&] { return KernelWaiters(Inode(path)) == 1; });
  cancel();
  waiter.join();
  EXPECT_TRUE(waiting) << "the waiter does not wait in the kernel";
  ASSERT_TRUE(waited.has_value());
  ASSERT_FALSE(*waited);
  EXPECT_TRUE(errors::Is(waited->error(), stdx::context::Canceled())) << waited->error();
  EXPECT_EQ(KernelWaiters(Inode(path)), 0);
  EXPECT_FALSE(FreeNow(path));
}

// A child that can no longer be waited for (reaped behind the helper's back) is never
// reported as a success.
TEST(ChildProcess, LostChildIsNotASuccess) {
  auto child = ChildProcess::Start({"/bin/true"}, {});
  int status = 0;
  ASSERT_EQ(::waitpid(child.Pid(), &status, 0), child.Pid());
  EXPECT_EQ(child.Wait(), -1);
}

}  // namespace
}  // namespace nerova::platform::os
