// The file wait over real inotify in a temporary folder, on a clock the test moves.
#include "cni-plugin/pkg/wait/wait.h"

#include "lib/std/clock/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <thread>

namespace nerova::cni_plugin::wait {
namespace {

namespace log = platform::log;
using namespace std::chrono_literals;
using platform::os::DirWatcher;
using platform::os::DirWatcherPtr;

// A real inotify watcher that tells the test when the wait starts listening for its events,
// that is after the watch was added and the file checked.
class ListeningWatcher final : public DirWatcher {
 public:
  // The latch belongs to the fixture and is held by reference, so it must outlive each watcher
  // made over it.
  ListeningWatcher(DirWatcherPtr inner, std::latch& listening) : inner_(std::move(inner)), listening_(listening) {}
  Result<void> Add(std::string_view dir) override { return inner_->Add(dir); }
  std::vector<std::string> WatchList() const override { return inner_->WatchList(); }
  // Signals on the first call only: exchange returns the old flag, so a pass that asks for its
  // events again does not count down twice. The latch starts at 1, and taking it below zero is
  // undefined behaviour. The flag is mutable because the interface makes this method const.
  const stdx::chans::Channel<platform::os::FileEvent>& Events() const override {
    if (!signalled_.exchange(true)) {
      listening_.count_down();
    }
    return inner_->Events();
  }
  const stdx::chans::Channel<Error>& Errors() const override { return inner_->Errors(); }
  Result<void> Close() override { return inner_->Close(); }

 private:
  DirWatcherPtr inner_;
  std::latch& listening_;
  mutable std::atomic<bool> signalled_{false};
};

// A watcher whose queues the test fills.
class QueueWatcher final : public DirWatcher {
 public:
  // Takes the channels by value while the test keeps its own handles. What the test sends on those
  // handles has to reach the wait through these copies, so the copies must share one queue.
  QueueWatcher(stdx::chans::Channel<platform::os::FileEvent> events, stdx::chans::Channel<Error> errors)
      : events(std::move(events)), errors(std::move(errors)) {}
  // Accepts whatever folder it is given and watches nothing, so changes on disk raise no event
  // here; only the test's own sends do.
  Result<void> Add(std::string_view) override { return Ok(); }
  const stdx::chans::Channel<platform::os::FileEvent>& Events() const override { return events; }
  const stdx::chans::Channel<Error>& Errors() const override { return errors; }
  Result<void> Close() override {
    events.Close();
    errors.Close();
    return Ok();
  }
  stdx::chans::Channel<platform::os::FileEvent> events;
  stdx::chans::Channel<Error> errors;
};

class WaitTest : public ::testing::Test {
 protected:
  // Options for a wait on the fake clock. The factory counts before it tries to make the inotify
  // watcher, so a failed creation counts as well, and watchers_ equals the number of passes that
  // asked for a watcher. The factory captures this, so a wait must end before the fixture goes.
  WaitOptions Options() {
    return {.clock = &clock_, .newWatcher = [this]() -> Result<DirWatcherPtr> {
              ++watchers_;
              NEROVA_TRY(DirWatcherPtr inner, platform::os::NewInotifyWatcher());
              return DirWatcherPtr(std::make_unique<ListeningWatcher>(std::move(inner), listening_));
            }};
  }
  std::string PathOf(std::string_view name) const { return (dir_ / name).string(); }

  // Waits for target while "other" and then target appear (target written in place, or
  // renamed in from another folder); the clock never moves, so the event ends the wait.
  void ExpectTheEventEndsTheWait(bool byRename) {
    const std::string target = byRename ? "moved" : "nodename";
    std::filesystem::create_directories(dir_ / "elsewhere");
    auto waited = std::async(std::launch::async, [&] { return ForFileWithTimeout(PathOf(target), 30s, Options()); });
    // Blocks until the pass is beyond its file check. A file written earlier could be found by
    // that check, and the test would pass without an event having ended the wait.
    listening_.wait();
    // Written before the target, so the wait meets a create event with the wrong name first and
    // must carry on.
    dir_.Write("other", "not this one");
    if (byRename) {
      // The staged file is written in a subfolder, which an inotify watch on the parent does not
      // cover. The target therefore shows up in the watched folder by the rename alone.
      std::filesystem::rename(dir_.Write("elsewhere/staged", "node-1"), dir_ / target);
    } else {
      dir_.Write(target, "node-1");
    }
    Result<void> result = waited.get();
    EXPECT_TRUE(result) << result.error();
    constexpr std::string_view kSeen = "FS 'Create' event seen for file. Firing notification and stopping watch";
    // At least one, not exactly one: writing a single file can raise several events, such as a
    // create followed by a write.
    EXPECT_GE(logs_.Count(log::Level::kDebug, "Received watch event", "eventName=\"" + PathOf("other") + "\""), 1u);
    EXPECT_EQ(logs_.Count(log::Level::kDebug, kSeen, "eventName=\"" + PathOf("other") + "\""), 0u);
    // The watched folder is logged with its closing slash: for a target /tmp/t/nodename the
    // expected text is "[/tmp/t/]".
    EXPECT_EQ(logs_.Count(log::Level::kDebug, kSeen,
                          "eventName=\"" + PathOf(target) + "\" targetFilename=\"" + target +
                              "\" watchedDirectories=\"[" + dir_.Path().string() + "/]\""),
              1u);
    // One watcher means one pass. With the clock standing still no retry can come due, so the
    // event alone ended the wait.
    EXPECT_EQ(watchers_, 1);
  }

  tests::LogCapture logs_;
  tests::TempDir dir_;
  // Moves only when a test calls Advance, so time-outs and retries cost no real time.
  stdx::clock::FakeClock clock_;
  std::latch listening_{1};
  // Atomic because the factory may run on the wait's thread while the test reads the count.
  std::atomic<int> watchers_{0};
};

TEST_F(WaitTest, AFileAlreadyThereReturnsAtOnce) {
  dir_.Write("nodename", "node-1");
  EXPECT_TRUE(ForFileWithTimeout(PathOf("nodename"), 30s, Options()));
  // Checked before the zero time-out call below, which makes a watcher of its own and would raise
  // the count.
  EXPECT_EQ(watchers_, 1);
  EXPECT_FALSE(logs_.Logged(log::Level::kDebug, "Progressing to watch event processing"));
  // A zero time-out still makes its one pass.
  EXPECT_TRUE(ForFileWithTimeout(PathOf("nodename"), 0s, Options()));
}

TEST_F(WaitTest, ACreateEndsTheWaitAtItsEvent) { ExpectTheEventEndsTheWait(false); }

TEST_F(WaitTest, ARenameInEndsTheWaitAtItsEvent) { ExpectTheEventEndsTheWait(true); }

// The folder "missing" is never created, so adding the watch fails in each pass and the wait falls
// back to polling.
TEST_F(WaitTest, AMissingFolderPollsEvery500msUntilTheTimeOut) {
  const std::string path = PathOf("missing/nodename");
  auto waited = std::async(std::launch::async, [&] { return ForFileWithTimeout(path, 30s, Options()); });
  // The deadline and one retry timer are armed at each step; each step of 500 ms is one pass.
  for (int step = 1; step < 60; ++step) {
    // Both timers must be armed before the clock moves. Advancing earlier would let the step go by
    // before the retry timer exists, and the pass counts below would no longer match.
    clock_.WaitForTimers(2);
    clock_.Advance(500ms);
  }
  clock_.WaitForTimers(2);
  // The clock stands at 59 x 500 ms = 29.5 s. One pass ran at 0 s and one after each of the 59
  // steps, which gives 60 watchers but 59 retries.
  EXPECT_EQ(logs_.Count(log::Level::kInfo, "Retrying filesystem check..."), 59u);
  EXPECT_EQ(watchers_, 60);
  clock_.Advance(500ms);  // 30 s: the deadline
  Result<void> result = waited.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "timed out after 30s waiting for file '" + path + "': file not found");
  EXPECT_TRUE(stdx::errors::Is(result.error(), FileNotFound()));
  // A lower bound, as the retry timer armed at 29.5 s also falls due at 30 s, together with the
  // deadline.
  EXPECT_GE(logs_.Count(log::Level::kWarning,
                        "Encountered an error while starting a filesystem watch, polling filesystem instead..."),
            60u);
}

// Runs on the test's own thread: the deadline is due from the start, so the call returns without
// the clock being moved.
TEST_F(WaitTest, AZeroTimeOutMakesOnePass) {
  Result<void> result = ForFileWithTimeout(PathOf("nodename"), 0s, Options());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "timed out after 0s waiting for file '" + PathOf("nodename") + "': file not found");
  EXPECT_EQ(watchers_, 1);
}

TEST_F(WaitTest, AWatchErrorEndsThePassAndTheNextStarts500msLater) {
  const auto events = stdx::chans::Channel<platform::os::FileEvent>::Make(0);
  const auto errors = stdx::chans::Channel<Error>::Make(0);
  // A plain int is enough: the test reads it only after get() has returned, when the wait's thread
  // is done with it.
  int made = 0;
  const WaitOptions options{.clock = &clock_, .newWatcher = [&]() -> Result<DirWatcherPtr> {
                              if (made++ == 0) {
                                return DirWatcherPtr(std::make_unique<QueueWatcher>(events, errors));
                              }
                              // From the second pass on there is no watcher, so only the file
                              // check can end the wait.
                              return Error::New("too many watches");
                            }};
  auto waited = std::async(std::launch::async, [&] { return ForFileWithTimeout(PathOf("nodename"), 30s, options); });
  // Events of another kind or another name are ignored; then the watch fails.
  const platform::os::FileEvent written{.path = PathOf("nodename"),
                                        .ops = static_cast<uint32_t>(platform::os::FileOp::kWrite)};
  const platform::os::FileEvent otherName{.path = PathOf("nodename.tmp"),
                                          .ops = static_cast<uint32_t>(platform::os::FileOp::kCreate)};
  // The first event has the right name but the wrong kind, the second the right kind but the wrong
  // name. Had either been accepted, the pass would not have gone on to the error sent after them.
  ASSERT_TRUE(events.Send(written));
  ASSERT_TRUE(events.Send(otherName));
  ASSERT_TRUE(errors.Send(Error::New("inotify queue overflow")));
  // Two timers, the deadline and the retry, show that the first pass is over. The file is written
  // only after this, so that pass cannot have found it.
  clock_.WaitForTimers(2);
  EXPECT_EQ(logs_.Count(log::Level::kInfo, "Filesystem check failed. Scheduling retry...",
                        "error=inotify queue overflow"),
            1u);
  dir_.Write("nodename", "node-1");
  clock_.Advance(500ms);  // the second pass cannot watch and finds the file by its check
  Result<void> result = waited.get();
  EXPECT_TRUE(result) << result.error();
  EXPECT_EQ(made, 2);
}

}  // namespace
}  // namespace nerova::cni_plugin::wait
