#include "platform/windows/named_mutex.h"

#include "lib/std/clock/fake_clock.h"
#include "platform/os/file.h"
#include "platform/os/helper_process_testing.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

namespace nerova::platform::windows {
namespace {

using os::testing_helper::ChildProcess;
using os::testing_helper::HelperRole;
using os::testing_helper::WaitUntil;
using namespace std::chrono_literals;

constexpr const char* kHelperTest = "NamedMutexHelper.Run";
constexpr const char* kMutexName = "HarnelNerovaCNINetworkMutex";

// Not a test: the body of the helper processes below, on the root $SIM_ROOT.
//   "worker": writes $READY_PATH, waits for $GO_PATH, then takes and releases the mutex
//             25 times, holding it 1 ms and pausing 1 ms after each release.
//   "hold":   takes the mutex, writes $READY_PATH, then waits to be killed.
TEST(NamedMutexHelper, Run) {
  const auto role = HelperRole();
  if (!role) {
    GTEST_SKIP() << "runs only as a helper process";
  }
  auto mutexes = SimulatedNamedMutexes::Open(std::getenv("SIM_ROOT"));
  if (!mutexes) {
    std::_Exit(2);
  }
  if (*role == "worker") {
    std::ofstream(std::getenv("READY_PATH")) << "ready";
    while (!os::Exists(std::getenv("GO_PATH"))) {
      std::this_thread::sleep_for(1ms);
    }
    for (int i = 0; i < 25; ++i) {
      auto held = (*mutexes)->Acquire({.name = kMutexName, .retryDelay = 1ms});
      if (!held) {
        std::_Exit(3);
      }
      std::this_thread::sleep_for(1ms);
      (*held)->Release();
      std::this_thread::sleep_for(1ms);
    }
    std::_Exit(0);
  }
  if (*role == "hold") {
    auto held = (*mutexes)->Acquire({.name = kMutexName});
    if (!held) {
      std::_Exit(3);
    }
    std::ofstream(std::getenv("READY_PATH")) << "held";
    for (;;) {
      ::pause();
    }
  }
  std::_Exit(4);
}

// Holders in two processes never overlap: in the access log every acquire is followed by
// the release of the same process before the next acquire.
TEST(SimulatedNamedMutexes, ExcludesAcrossProcesses) {
  tests::TempDir root;
  const std::string go = (root / "go").string();
  auto start = [&](const char* ready) {
    return ChildProcess::StartSelf(kHelperTest, "worker",
                                   {"SIM_ROOT=" + root.Path().string(), "READY_PATH=" + (root / ready).string(), "GO_PATH=" + go});
  };
  auto first = start("ready-1");
  auto second = start("ready-2");
  ASSERT_TRUE(WaitUntil([&] { return os::Exists((root / "ready-1").string()) && os::Exists((root / "ready-2").string()); }));
  std::ofstream(go) << "go";
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(second.Wait(), 0);

  auto records = SimulatedNamedMutexes::ReadAccessLog(root.Path().string());
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 100u) << "25 acquires and 25 releases per process";
  std::map<int, int> acquiresByPid;
  int handovers = 0;  // an acquire by another process than the one before
  for (size_t i = 0; i < records->size(); i += 2) {
    if (i > 0 && (*records)[i].pid != (*records)[i - 1].pid) {
      ++handovers;
    }
    const MutexAccessRecord& acquire = (*records)[i];
    const MutexAccessRecord& release = (*records)[i + 1];
    ASSERT_EQ(acquire.operation, "acquire") << "record " << i;
    ASSERT_EQ(release.operation, "release") << "record " << i + 1 << ": two holders at once";
    EXPECT_EQ(acquire.pid, release.pid);
    EXPECT_EQ(acquire.name, kMutexName);
    EXPECT_LE(acquire.time, release.time);
    ++acquiresByPid[acquire.pid];
  }
  EXPECT_EQ(acquiresByPid.size(), 2u);
  EXPECT_GE(handovers, 1) << "the two workers never competed";
}

// A mutex whose holder is killed with SIGKILL is free again: before, an acquire times out.
TEST(SimulatedNamedMutexes, ReleasedWhenHolderDies) {
  tests::TempDir root;
  const std::string ready = (root / "ready").string();
  auto holder = ChildProcess::StartSelf(kHelperTest, "hold", {"SIM_ROOT=" + root.Path().string(), "READY_PATH=" + ready});
  ASSERT_TRUE(WaitUntil([&] { return os::Exists(ready); }));
  auto mutexes = SimulatedNamedMutexes::Open(root.Path().string());
  ASSERT_TRUE(mutexes) << mutexes.error();

  auto busy = (*mutexes)->Acquire({.name = kMutexName, .retryDelay = 5ms, .timeout = 30ms});
  ASSERT_FALSE(busy);
  EXPECT_NE(errors::As<MutexTimeoutError>(busy.error()), nullptr) << busy.error();

  holder.Kill();
  auto held = (*mutexes)->Acquire({.name = kMutexName, .retryDelay = 5ms, .timeout = 10s});
  ASSERT_TRUE(held) << held.error();
}

// Fixture: mutexes on a fake clock whose sleeps move the clock, counted.
class NamedMutexClock : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = SimulatedNamedMutexes::Open(root_.Path().string(), clock_, [this](std::chrono::nanoseconds d) {
      ++sleeps_;
      clock_.Advance(d);
      if (onSleep_) {
        onSleep_();
      }
    });
    ASSERT_TRUE(opened) << opened.error();
    mutexes_ = std::move(*opened);
  }

  tests::TempDir root_;
  stdx::clock::FakeClock clock_;
  int sleeps_ = 0;
  std::function<void()> onSleep_;
  std::unique_ptr<SimulatedNamedMutexes> mutexes_;
};

// A taken mutex is tried every 50 ms for 90 s by the wall clock, then Acquire gives up
// with a MutexTimeoutError naming the mutex.
TEST_F(NamedMutexClock, GivesUpAfterTimeout) {
  auto holder = mutexes_->Acquire({.name = kMutexName});
  ASSERT_TRUE(holder) << holder.error();
  const auto start = clock_.Now();
  auto waited = mutexes_->Acquire({.name = kMutexName});
  ASSERT_FALSE(waited);
  EXPECT_EQ(clock_.Now() - start, 90s);
  EXPECT_EQ(sleeps_, 1800) << "one attempt every 50 ms, the last at 90 s";
  const auto* timeout = errors::As<MutexTimeoutError>(waited.error());
  ASSERT_NE(timeout, nullptr) << waited.error();
  EXPECT_EQ(waited.error().Message(), "timed out after 1m30s waiting for named mutex \"HarnelNerovaCNINetworkMutex\"");
}

// A waiter gets the mutex at the first attempt after the holder releases it; Release logs
// once, however often it is called, and a released mutex can be taken again.
TEST_F(NamedMutexClock, AcquiredOnceReleased) {
  auto holder = mutexes_->Acquire({.name = kMutexName});
  ASSERT_TRUE(holder) << holder.error();
  onSleep_ = [&] {
    if (sleeps_ == 3) {
      (*holder)->Release();
      (*holder)->Release();
    }
  };
  const auto start = clock_.Now();
  auto waiter = mutexes_->Acquire({.name = kMutexName});
  ASSERT_TRUE(waiter) << waiter.error();
  EXPECT_EQ(clock_.Now() - start, 150ms);
  waiter->reset();  // destruction releases

  auto again = mutexes_->Acquire({.name = kMutexName, .timeout = 0s});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(sleeps_, 3);
  again->reset();

  auto records = SimulatedNamedMutexes::ReadAccessLog(root_.Path().string());
  ASSERT_TRUE(records) << records.error();
  std::string ops;
  for (const auto& r : *records) {
    ops += r.operation.substr(0, 1);
    EXPECT_EQ(r.pid, ::getpid());
  }
  EXPECT_EQ(ops, "ararar");
}

// A releaser kept after its SimulatedNamedMutexes is gone still logs the release and
// frees the mutex.
TEST_F(NamedMutexClock, ReleaserOutlivesMutexes) {
  auto holder = mutexes_->Acquire({.name = kMutexName});
  ASSERT_TRUE(holder) << holder.error();
  mutexes_.reset();
  (*holder)->Release();

  auto reopened = SimulatedNamedMutexes::Open(root_.Path().string(), clock_, [](std::chrono::nanoseconds) {});
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_TRUE((*reopened)->Acquire({.name = kMutexName, .timeout = 0s})) << "the mutex is free again";
  auto records = SimulatedNamedMutexes::ReadAccessLog(root_.Path().string());
  ASSERT_TRUE(records) << records.error();
  ASSERT_GE(records->size(), 2u);
  EXPECT_EQ((*records)[1].operation, "release");
}

// Names that would leave the locks folder are refused; without NEROVA_SIM_ROOT there is no
// root to open.
TEST_F(NamedMutexClock, RefusesBadNamesAndMissingRoot) {
  for (const char* name : {"", ".", "..", "a/b", "..\\x", "Global\\Name"}) {
    SCOPED_TRACE(name);
    auto got = mutexes_->Acquire({.name = name});
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Message().find("invalid named mutex name"), std::string::npos) << got.error();
  }
  EXPECT_EQ(sleeps_, 0);

  os::FakeEnv env;
  auto opened = SimulatedNamedMutexes::OpenFromEnv(env);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().Message().find("NEROVA_SIM_ROOT"), std::string::npos);
}

}  // namespace
}  // namespace nerova::platform::windows
