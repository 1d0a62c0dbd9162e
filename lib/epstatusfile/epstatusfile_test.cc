// Endpoint status files: the reader, and the folder watcher over real inotify and in its
// polling mode, forced through the notifier factory and driven by a fake clock.

#include "lib/epstatusfile/epstatusfile.h"

#include "lib/std/clock/fake_clock.h"
#include "platform/log/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace nerova::epstatusfile {
namespace {

namespace log = platform::log;
namespace os = platform::os;
namespace chans = stdx::chans;
using namespace std::chrono_literals;

constexpr auto kPeriod = 10s;

// Every callback as one text, in the order the watcher made them.
struct Recorder {
  chans::Channel<std::string> seen = chans::Channel<std::string>::MakeUnbounded();

  Callbacks Make() {
    auto ch = seen;
    return Callbacks{
        .onFileCreation = [ch](const std::string& p) { ch.Send("create " + std::filesystem::path(p).filename().string()); },
        .onFileUpdate = [ch](const std::string& p) { ch.Send("update " + std::filesystem::path(p).filename().string()); },
        .onFileDeletion = [ch](const std::string& p) { ch.Send("delete " + std::filesystem::path(p).filename().string()); },
        .onInSync = [ch](bool in) { ch.Send(in ? "insync" : "not insync"); }};
  }
  std::string Next() { return seen.Recv().value_or("<closed>"); }
  // The next callback other than repeats of skip (a write can arrive as several events).
  std::string NextSkipping(std::string_view skip) {
    for (;;) {
      std::string s = Next();
      if (s != skip) {
        return s;
      }
    }
  }
  // What was seen so far and not yet taken.
  std::vector<std::string> Pending() {
    std::vector<std::string> out;
    while (auto s = seen.TryRecv()) {
      out.push_back(*s);
    }
    return out;
  }
};

// The reader: keys it does not know are ignored, absent lists are empty; unreadable and
// malformed files are errors.
TEST(GetWorkloadEndpointStatusFromFile, ReadsTheRecord) {
  tests::TempDir dir;
  auto only = GetWorkloadEndpointStatusFromFile(dir.Write("a", R"({"ifaceName":"eth0"})").string());
  ASSERT_TRUE(only) << only.error();
  EXPECT_EQ(*only, (WorkloadEndpointStatus{.ifaceName = "eth0"}));
  auto full = GetWorkloadEndpointStatusFromFile(
      dir.Write("b", R"({"ifaceName":"eth1","mac":"aa:bb","ipv4Nets":["10.0.0.1/32"],"ipv6Nets":["fd00::1/128"],)"
                     R"("bgpPeerName":"peer-a","extra":1})")
          .string());
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, (WorkloadEndpointStatus{.ifaceName = "eth1", .mac = "aa:bb", .ipv4Nets = {"10.0.0.1/32"},
                                           .ipv6Nets = {"fd00::1/128"}, .bgpPeerName = "peer-a"}));
  tests::LogCapture logs;
  EXPECT_FALSE(GetWorkloadEndpointStatusFromFile((dir.Path() / "missing").string()));
  EXPECT_TRUE(logs.Logged(log::Level::kError, "Failed to read file content."));
  EXPECT_FALSE(GetWorkloadEndpointStatusFromFile(dir.Write("c", "{\"ifaceName\":").string()));
  EXPECT_FALSE(GetWorkloadEndpointStatusFromFile(dir.Write("d", "{\"ipv4Nets\":\"10.0.0.1/32\"}").string()));
}

// With inotify: the first scan reports the files already there, then in-sync once; later
// creations, writes and deletions are reported as they happen; sub-folders are ignored.
TEST(FileWatcher, FollowsTheFolderThroughNotification) {
  tests::TempDir dir;
  dir.Write("existing", "{}");
  stdx::clock::FakeClock clock;
  auto activity = std::make_shared<ActivityReporter>();
  Recorder rec;
  {
    FileWatcher watcher(dir.Path().string(), clock.NewTicker(kPeriod).value(), [] { return os::NewInotifyWatcher(); },
                        activity);
    watcher.SetCallbacks(rec.Make());
    watcher.Start();
    EXPECT_EQ(rec.Next(), "create existing");
    EXPECT_EQ(rec.Next(), "insync");

    { std::ofstream created(dir.Path() / "a"); }
    EXPECT_EQ(rec.Next(), "create a");
    EXPECT_TRUE(activity->Poll()) << "notification is running";
    { std::ofstream(dir.Path() / "a", std::ios::app) << " "; }
    EXPECT_EQ(rec.Next(), "update a");
    std::filesystem::create_directory(dir.Path() / "sub");
    dir.Write("sub/inner", "{}");
    std::filesystem::remove(dir.Path() / "existing");
    EXPECT_EQ(rec.NextSkipping("update a"), "delete existing") << "nothing of the sub-folder came first";
    watcher.Stop();
  }
  EXPECT_FALSE(activity->Poll());
  EXPECT_EQ(rec.Pending(), std::vector<std::string>{}) << "Stop ends the loop without another scan";
}

// A watcher whose notifier factory always fails: it polls the folder on each tick of the fake
// clock and retries the factory each time. The factory waits for the test's go-ahead, so the
// test knows where the loop stands: while it waits, the previous scan is over and the next has
// not begun.
struct PollingWatcher {
  explicit PollingWatcher(std::string dir)
      : watcher(std::move(dir), clock.NewTicker(kPeriod).value(),
                [calls = calls, proceed = proceed]() -> Result<os::DirWatcherPtr> {
                  calls.Send(1);
                  proceed.Recv();
                  return Error::New("no notification here");
                }) {
    watcher.SetCallbacks(rec.Make());
    watcher.Start();
    calls.Recv();
  }
  ~PollingWatcher() { proceed.Close(); }
  // Lets one scan run, then ticks, and returns once the loop waits in the factory again.
  void Scan() {
    proceed.Send(1);
    clock.Advance(kPeriod);
    calls.Recv();
  }

  stdx::clock::FakeClock clock;
  chans::Channel<int> calls = chans::Channel<int>::MakeUnbounded();
  chans::Channel<int> proceed = chans::Channel<int>::Make(0);
  Recorder rec;
  FileWatcher watcher;
};

// Polling: a file created and deleted between two ticks, a rewrite that keeps the size and
// the modification time, and sub-folders make no callback; real changes do.
TEST(FileWatcher, PollsWhenNotificationFails) {
  tests::TempDir dir;
  PollingWatcher w(dir.Path().string());
  w.Scan();
  EXPECT_EQ(w.rec.Pending(), (std::vector<std::string>{"insync"}));

  const auto a = dir.Write("a", "abc");
  w.Scan();
  EXPECT_EQ(w.rec.Pending(), (std::vector<std::string>{"create a"}));

  dir.Write("brief", "x");
  std::filesystem::remove(dir.Path() / "brief");
  struct stat before {};
  ASSERT_EQ(stat(a.c_str(), &before), 0);
  dir.Write("a", "xyz");
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, a.c_str(), times, 0), 0);
  std::filesystem::create_directory(dir.Path() / "sub");
  dir.Write("sub/inner", "x");
  w.Scan();
  EXPECT_EQ(w.rec.Pending(), std::vector<std::string>{});

  dir.Write("a", "longer");
  dir.Write("b", "x");
  w.Scan();
  auto changes = w.rec.Pending();
  std::sort(changes.begin(), changes.end());
  EXPECT_EQ(changes, (std::vector<std::string>{"create b", "update a"}));

  std::filesystem::remove(dir.Path() / "b");
  w.Scan();
  EXPECT_EQ(w.rec.Pending(), (std::vector<std::string>{"delete b"}));
}

// A missing folder: every scan logs "Error reading directory" and in-sync is still reported,
// once; when the folder appears its files are reported.
TEST(FileWatcher, MissingFolder) {
  tests::TempDir dir;
  tests::LogCapture logs;
  PollingWatcher w((dir.Path() / "later").string());
  w.Scan();
  w.Scan();
  EXPECT_EQ(w.rec.Pending(), (std::vector<std::string>{"insync"}));
  size_t errors = 0;
  for (const auto& line : logs.LinesAt(log::Level::kError)) {
    errors += line.message == "Error reading directory" ? 1 : 0;
  }
  EXPECT_GE(errors, 2u);
  dir.Write("later/f", "x");
  w.Scan();
  EXPECT_EQ(w.rec.Pending(), (std::vector<std::string>{"create f"}));
}

// A notifier the test controls, handed out by the factory.
struct FakeNotifier final : os::DirWatcher {
  Result<void> Add(std::string_view) override { return addResult; }
  const chans::Channel<os::FileEvent>& Events() const override { return events; }
  const chans::Channel<Error>& Errors() const override { return errors; }
  Result<void> Close() override {
    events.Close();
    errors.Close();
    return Ok();
  }
  Result<void> addResult = Ok();
  chans::Channel<os::FileEvent> events = chans::Channel<os::FileEvent>::Make(0);
  chans::Channel<Error> errors = chans::Channel<Error>::Make(0);
};

// A notifier error, a queue closed under the watcher, or a folder the notifier cannot add:
// the watcher falls back to polling and retries notification on the next tick.
TEST(FileWatcher, NotifierFaultsFallBackToPolling) {
  enum class Fault { kError, kEventsClosed, kErrorsClosed, kAddFails };
  for (Fault fault : {Fault::kError, Fault::kEventsClosed, Fault::kErrorsClosed, Fault::kAddFails}) {
    SCOPED_TRACE(static_cast<int>(fault));
    tests::TempDir dir;
    tests::LogCapture logs;
    stdx::clock::FakeClock clock;
    auto made = chans::Channel<std::shared_ptr<FakeNotifier>>::MakeUnbounded();
    auto activity = std::make_shared<ActivityReporter>();
    Recorder rec;
    {
      FileWatcher watcher(
          dir.Path().string(), clock.NewTicker(kPeriod).value(),
          [made, fault]() -> Result<os::DirWatcherPtr> {
            auto n = std::make_unique<FakeNotifier>();
            if (fault == Fault::kAddFails) {
              n->addResult = Error::New("cannot add");
            }
            // The test keeps the channels; the watcher owns the notifier.
            auto handle = std::make_shared<FakeNotifier>();
            handle->events = n->events;
            handle->errors = n->errors;
            made.Send(handle);
            return os::DirWatcherPtr(std::move(n));
          },
          activity);
      watcher.SetCallbacks(rec.Make());
      watcher.Start();
      auto first = made.Recv().value();
      EXPECT_EQ(rec.Next(), "insync");
      switch (fault) {
        case Fault::kError:
          first->errors.Send(Error::New("overflow"));
          break;
        case Fault::kEventsClosed:
          first->events.Close();
          break;
        case Fault::kErrorsClosed:
          first->errors.Close();
          break;
        case Fault::kAddFails:
          break;
      }
      clock.Advance(kPeriod);
      auto second = made.Recv().value();  // notification retried on the tick
      if (fault != Fault::kAddFails) {
        EXPECT_TRUE(logs.Logged(log::Level::kInfo, "Start polling directory on updates."));
        second->events.Send(
            os::FileEvent{.path = (dir.Path() / "n").string(), .ops = static_cast<uint32_t>(os::FileOp::kRemove)});
        EXPECT_EQ(rec.Next(), "delete n") << "the new notifier's events are followed";
      }
      watcher.Stop();
    }
  }
}

}  // namespace
}  // namespace nerova::epstatusfile
