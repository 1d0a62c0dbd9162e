// The socket dispatcher on a fake clock: it follows the socket within one 10 s pass both ways,
// delivers while connected, leaves no task or descriptor behind across many cycles, and never
// uses a socket it cannot trust.
#include "tovak/collector/local/socket_reporter.h"

#include "lib/prometheus/registry.h"
#include "lib/std/clock/fake_clock.h"
#include "lib/std/time/clock_testing.h"
#include "lumivale/pkg/server/server.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"
#include "tovak/collector/flowlog/flowlog.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace nerova::tovak::collector::local {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace server = ::nerova::lumivale::server;
namespace log = platform::log;

size_t Entries(const char* folder) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) {
    ++n;
  }
  return n;
}

flowlog::FlowLogsPtr Batch(int64_t start) {
  flowlog::FlowLog fl;
  fl.Tuple.Proto = 6;
  fl.Tuple.L4Dst = 80;
  fl.SrcMeta = {"wep", "shop", "-", "web-*"};
  fl.DstMeta = {"wep", "shop", "-", "api-*"};
  fl.Action = "allow";
  fl.Reporter = "dst";
  fl.StartTime = flowlog::Time(std::chrono::seconds(start));
  fl.EndTime = fl.StartTime + 10s;
  return std::make_shared<flowlog::FlowLogs>(flowlog::FlowLogs{fl});
}

class SocketReporterTest : public ::testing::Test {
 protected:
  void SetUp() override { NEROVA_ASSERT_OK_AND_ASSIGN(metrics_, server::RegisterCollectorMetrics(registry_)); }

  // Waits for the watch task's pass count to reach n (each pass has armed its wait by then).
  void WaitPasses(LocalSocketReporter& r, uint64_t n) {
    while (r.Passes() < n) {
      std::this_thread::yield();
    }
  }
  // Lets the reporter's current wait end and waits for the pass after it.
  void NextPass(LocalSocketReporter& r) {
    const uint64_t n = r.Passes();
    fake_.Advance(10s);
    WaitPasses(r, n + 1);
  }
  // Waits until n dropped clients have stopped. Their tasks leave on their own: the queue wait
  // ends with the client's context, and a back-off wait it was in (the server went while it
  // connected) ends with the clock, which moves pass by pass meanwhile.
  void WaitClientsGone(const tests::LogCapture& logs, LocalSocketReporter& r, size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (logs.Count(log::Level::kInfo, "Stopping flow client") < n) {
      if (std::chrono::steady_clock::now() > deadline) {
        FAIL() << "a dropped flow client never stopped";
      }
      if (fake_.ArmedTimers() > 1) {
        NextPass(r);
      }
      std::this_thread::yield();
    }
  }
  server::FlowServerPtr Serve() {
    server::FlowServerPtr srv = server::NewFlowServer(dir_.string(), metrics_);
    EXPECT_OK(srv->Run());
    return srv;
  }

  stdx::clock::FakeClock fake_;
  stdx::time::ScopedClock installed_{fake_};
  tests::TempDir tmp_;
  fs::path dir_ = tmp_.Path() / "flows";
  prometheus::Registry registry_;
  server::CollectorMetrics metrics_;
};

TEST_F(SocketReporterTest, FollowsTheSocketAndLeavesNothingBehind) {
  tests::LogCapture logs;
  LocalSocketReporter reporter(dir_.string(), ::geteuid());
  ASSERT_OK(reporter.Start());
  ASSERT_OK(reporter.Start());
  WaitPasses(reporter, 1);
  ASSERT_OK(reporter.Report(std::any(Batch(1700000000))));  // no socket: lost

  size_t threads = 0;
  size_t fds = 0;
  for (int cycle = 0; cycle < 20; ++cycle) {
    SCOPED_TRACE(cycle);
    server::FlowServerPtr srv = Serve();
    NextPass(reporter);  // within one pass of the socket appearing
    ASSERT_EQ(logs.Count(log::Level::kInfo, "Created local socket client"), static_cast<size_t>(cycle + 1));
    if (cycle == 0) {
      ASSERT_OK(reporter.Report(std::any(Batch(1700000100))));
      // The store is read directly: the watcher's pauses would wait for the fake clock.
      std::vector<int64_t> got;
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (got.empty() && std::chrono::steady_clock::now() < deadline) {
        for (const auto& f : srv->Store().Take()) {
          got.push_back(f->StartTime);
        }
        std::this_thread::yield();
      }
      EXPECT_EQ(got, std::vector<int64_t>{1700000100});
    }
    srv->Stop();
    NextPass(reporter);  // and of its going
    ASSERT_EQ(logs.Count(log::Level::kInfo, "Destroyed local socket client"), static_cast<size_t>(cycle + 1));
    ASSERT_NO_FATAL_FAILURE(WaitClientsGone(logs, reporter, cycle + 1));
    if (cycle == 1) {
      threads = Entries("/proc/self/task");
      fds = Entries("/proc/self/fd");
    }
  }
  // The sweeper of the last client leaves with it; what gRPC keeps is kept from the start.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (Entries("/proc/self/task") > threads && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_LE(Entries("/proc/self/task"), threads);
  EXPECT_LE(Entries("/proc/self/fd"), fds);
}

TEST_F(SocketReporterTest, UntrustedSocketsAreNeverUsed) {
  tests::LogCapture logs;
  server::FlowServerPtr srv = Serve();
  LocalSocketReporter reporter(dir_.string(), ::geteuid());
  const std::string socket = server::SocketPath(dir_.string());

  // A folder others may write: whoever can replace the socket would read the flows.
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  ASSERT_OK(reporter.Start());
  WaitPasses(reporter, 1);
  NextPass(reporter);
  EXPECT_EQ(logs.Count(log::Level::kInfo, "Created local socket client"), 0u);
  EXPECT_GE(logs.Count(log::Level::kWarning, "Not using the local flow socket", "writable by other users"), 1u);

  // A socket of another user, in a proper folder.
  ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving the socket to another user needs root";
  }
  ASSERT_EQ(::lchown(socket.c_str(), 4242, 4242), 0);
  NextPass(reporter);
  EXPECT_EQ(logs.Count(log::Level::kInfo, "Created local socket client"), 0u);
  EXPECT_GE(logs.Count(log::Level::kWarning, "Not using the local flow socket", "belongs to user 4242"), 1u);

  // A folder of another user.
  ASSERT_EQ(::lchown(socket.c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(dir_.c_str(), 4242, 4242), 0);
  NextPass(reporter);
  EXPECT_EQ(logs.Count(log::Level::kInfo, "Created local socket client"), 0u);

  // Back to root's: used.
  ASSERT_EQ(::chown(dir_.c_str(), 0, 0), 0);
  NextPass(reporter);
  EXPECT_EQ(logs.Count(log::Level::kInfo, "Created local socket client"), 1u);
  srv->Stop();
  NextPass(reporter);
  ASSERT_NO_FATAL_FAILURE(WaitClientsGone(logs, reporter, 1));
}

TEST(SocketTrust, Checks) {
  tests::TempDir tmp;
  const fs::path dir = tmp.Path() / "flows";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0700);
  const std::string socket = (dir / "flows.sock").string();
  auto missing = CheckSocketTrust(dir.string(), socket, ::geteuid());
  ASSERT_FALSE(missing);
  std::ofstream(socket) << "not a socket";
  auto plain = CheckSocketTrust(dir.string(), socket, ::geteuid());
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Message(), socket + " is not a socket");
  fs::create_directory_symlink(dir, tmp.Path() / "link");
  auto link = CheckSocketTrust((tmp.Path() / "link").string(), socket, ::geteuid());
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Message(), "folder " + (tmp.Path() / "link").string() + " is not a folder");
}

}  // namespace
}  // namespace nerova::tovak::collector::local
