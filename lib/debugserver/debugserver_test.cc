// The profiling server on loopback, probed with curl: where it binds with the line that says
// so, the index, the command line and the profiles it does not offer, a busy port retried
// each second by the clock, and the end of its context.

#include "lib/debugserver/debugserver.h"

#include "lib/health/health.h"
#include "lib/std/clock/fake_clock.h"
#include "platform/log/log.h"
#include "tests/support/curl.h"
#include "tests/support/log_capture.h"
#include "tests/support/ports.h"
#include "tests/support/require.h"
#include "tests/support/retries.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace nerova::debugserver {
namespace {

namespace log = platform::log;
using namespace std::chrono_literals;

class PprofServer : public ::testing::Test {
 protected:
  void SetUp() override { NEROVA_REQUIRE(tests::HaveCurl(), "curl", "curl"); }
  std::string Url(const std::string& host, const std::string& path) const {
    return fmt::format("http://{}{}", health::ListenAddress(host, port_), path);
  }

  tests::LogCapture logs_;
  stdx::clock::FakeClock clock_;
  const int port_ = tests::FreeLoopbackPort();
};

// "localhost" draws the info line, any other host the warning; each binds where it says and
// logs its attempt.
TEST_F(PprofServer, BindsAsConfigured) {
  struct Case {
    std::string host;
    std::string reachAt;
    log::Level level;
    std::string line;
  };
  const std::string warning =
      "pprof debug server enabled on {}:{}. Its endpoints are unauthenticated and expose heap dumps, task stacks "
      "and CPU profiles to anyone who can reach them; bind it to localhost and use kubectl port-forward for remote "
      "access.";
  const Case cases[] = {
      {"localhost", "127.0.0.1", log::Level::kInfo,
       fmt::format("pprof debug server enabled on localhost:{}. Use kubectl port-forward for remote access.", port_)},
      {"127.0.0.1", "127.0.0.1", log::Level::kWarning, fmt::format(fmt::runtime(warning), "127.0.0.1", port_)},
      {"::1", "::1", log::Level::kWarning, fmt::format(fmt::runtime(warning), "::1", port_)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto server = StartDebugPprofServer(Context::Background(), c.host, port_, clock_);
    EXPECT_EQ(logs_.Count(c.level, c.line), 1u);
    EXPECT_EQ(tests::WaitForAnswer(Url(c.reachAt, "/debug/pprof/")).status, 200);
    EXPECT_EQ(logs_.Count(log::Level::kInfo, fmt::format("Attempting to open debug port {}:{}", c.host, port_)), 1u);
  }
  EXPECT_EQ(logs_.LinesAt(log::Level::kWarning).size(), 2u);
}

// The index names what is served; the command line is this process's, its arguments joined
// by NUL bytes; every profile answers 404 saying this build offers none.
TEST_F(PprofServer, ServesTheIndexAndTheCommandLine) {
  auto server = StartDebugPprofServer(Context::Background(), "localhost", port_, clock_);
  const tests::CurlReply index = tests::WaitForAnswer(Url("127.0.0.1", "/debug/pprof/"));
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("<title>/debug/pprof/</title>"), std::string::npos) << index.body;
  EXPECT_NE(index.body.find("href=\"cmdline?debug=1\""), std::string::npos) << index.body;

  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  args.pop_back();
  const tests::CurlReply cmdline = tests::Curl(Url("127.0.0.1", "/debug/pprof/cmdline"));
  EXPECT_EQ(cmdline.status, 200);
  EXPECT_EQ(cmdline.body, args);

  for (const std::string profile : {"heap", "goroutine", "profile", "trace", "allocs"}) {
    SCOPED_TRACE(profile);
    const tests::CurlReply reply = tests::Curl(Url("127.0.0.1", "/debug/pprof/" + profile));
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, "Unknown profile: " + profile + ": this build offers no run-time profiles\n");
  }
  EXPECT_EQ(tests::Curl(Url("127.0.0.1", "/debug/pprof")).status, 301);
  EXPECT_EQ(tests::Curl(Url("127.0.0.1", "/metrics")).status, 404);
}

// A failed listen is retried each second with an error line; once the port is free the next
// attempt serves.
TEST_F(PprofServer, FailedListenRetriedEachSecond) {
  const int holder = tests::HoldPort("127.0.0.1", port_);
  ASSERT_GE(holder, 0);
  auto server = StartDebugPprofServer(Context::Background(), "127.0.0.1", port_, clock_);
  tests::ExpectRetriedEvery(
      clock_, logs_, 1s, "Debug port HTTP server failed.  Will retry...",
      fmt::format("error=\"listen tcp 127.0.0.1:{}: bind: Address already in use\"", port_));
  close(holder);
  clock_.Advance(1s);
  EXPECT_EQ(tests::WaitForAnswer(Url("127.0.0.1", "/debug/pprof/")).status, 200);
  EXPECT_EQ(logs_.Count(log::Level::kInfo, fmt::format("Attempting to open debug port 127.0.0.1:{}", port_)), 3u);
}

// The end of the context ends the serving, while serving and while waiting to retry; the
// port is closed then.
TEST_F(PprofServer, EndsWithItsContext) {
  {
    auto [ctx, cancel] = stdx::context::WithCancel(Context::Background());
    auto server = StartDebugPprofServer(ctx, "127.0.0.1", port_, clock_);
    ASSERT_EQ(tests::WaitForAnswer(Url("127.0.0.1", "/debug/pprof/")).status, 200);
    cancel();
    server.reset();  // returns once the task has ended
    EXPECT_EQ(tests::Curl(Url("127.0.0.1", "/debug/pprof/")).status, 0);
  }
  const int holder = tests::HoldPort("127.0.0.1", port_);
  ASSERT_GE(holder, 0);
  auto [ctx, cancel] = stdx::context::WithCancel(Context::Background());
  auto server = StartDebugPprofServer(ctx, "127.0.0.1", port_, clock_);
  clock_.WaitForTimers(1);
  cancel();
  server.reset();
  close(holder);
  EXPECT_EQ(clock_.ArmedTimers(), 0u);
  EXPECT_EQ(logs_.Count(log::Level::kError, "Debug port HTTP server failed.  Will retry..."), 1u);
}

}  // namespace
}  // namespace nerova::debugserver
