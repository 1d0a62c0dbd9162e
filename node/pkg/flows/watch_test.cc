// The viewer in process on a fake clock, fed by the agent's socket reporter: a count of 1 with
// three flows in one pass prints all three and returns once the socket is gone; a folder it
// cannot make is an error with nothing printed.
#include "node/pkg/flows/flows.h"

#include "lib/std/clock/fake_clock.h"
#include "lib/std/time/clock_testing.h"
#include "lumivale/pkg/server/metrics.h"
#include "lumivale/pkg/server/server.h"
#include "node/pkg/flows/flows_testing.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"
#include "tovak/collector/local/socket_reporter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

namespace nerova::node::flows {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace server = lumivale::server;
namespace log = platform::log;

class Collected final : public log::Writer {
 public:
  Result<void> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_ += bytes;
    return Ok();
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Flows the collector service has stored and answered, over every peer.
uint64_t AnsweredFlows() {
  uint64_t n = 0;
  for (const auto& family : server::ProcessCollectorMetrics().processLatency->Collect()) {
    for (const auto& metric : family.metric) {
      n += metric.histogram.sample_count;
    }
  }
  return n;
}

// The handlers of SIGINT and SIGTERM now.
std::pair<void (*)(int), void (*)(int)> ShutdownHandlers() {
  struct sigaction interrupt {};
  struct sigaction term {};
  ::sigaction(SIGINT, nullptr, &interrupt);
  ::sigaction(SIGTERM, nullptr, &term);
  return {interrupt.sa_handler, term.sa_handler};
}

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override { server::OverrideSocketDirForTest(dir_.string()); }
  // Whichever way the viewer returned, the signals are left as they were.
  void TearDown() override {
    server::OverrideSocketDirForTest("");
    EXPECT_EQ(ShutdownHandlers(), handlers_);
  }

  stdx::clock::FakeClock fake_;
  stdx::time::ScopedClock installed_{fake_};
  tests::TempDir tmp_;
  fs::path dir_ = tmp_.Path() / "flows";
  std::pair<void (*)(int), void (*)(int)> handlers_ = ShutdownHandlers();
};

// The count is tested between passes only: three flows that land in one pass are all printed,
// in arrival order and in full; then the socket is removed.
TEST_F(WatchTest, CountOfOnePrintsTheWholePass) {
  Collected out;
  std::future<Result<void>> watched = std::async(std::launch::async, [&out] { return StartAndWatch(1, out); });
  // The server's sweep and the watch's first pause (after an empty first pass) are armed.
  fake_.WaitForTimers(2);
  ASSERT_TRUE(fs::exists(server::SocketPath(dir_.string())));

  const uint64_t before = AnsweredFlows();
  tovak::collector::local::LocalSocketReporter reporter(dir_.string(), ::geteuid());
  ASSERT_NO_FATAL_FAILURE(testing::StartReporter(reporter));
  const auto batch = testing::Batch(3, 1740830400);
  ASSERT_OK(reporter.Report(std::any(batch)));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (AnsweredFlows() < before + 3) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the three flows never arrived";
    std::this_thread::yield();
  }
  EXPECT_EQ(out.Text(), "") << "nothing before the next pass";

  fake_.Advance(1s);
  ASSERT_OK(watched.get());
  EXPECT_EQ(out.Text(), testing::Printed(*batch));
  EXPECT_FALSE(fs::exists(server::SocketPath(dir_.string())));
}

// A socket folder path that is a regular file: the server's error comes back, logged, and
// nothing is printed.
TEST_F(WatchTest, ServerThatCannotStart) {
  std::ofstream(dir_) << "not a folder";
  tests::LogCapture logs;
  Collected out;
  Result<void> watched = StartAndWatch(-1, out);
  ASSERT_FALSE(watched);
  EXPECT_EQ(logs.Count(log::Level::kError, "Failed to start local flow server"), 1u);
  EXPECT_EQ(out.Text(), "");
}

}  // namespace
}  // namespace nerova::node::flows
