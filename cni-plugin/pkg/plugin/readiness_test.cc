// What ADD waits for first: the node name file (real inotify in a temporary folder) and the
// readiness gates (a local HTTP server), both on a clock the test moves.
#include "cni-plugin/pkg/plugin/plugin.h"

#include "cni-plugin/pkg/plugin/readiness_testing.h"

#include "lib/std/clock/fake_clock.h"
#include "platform/log/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace nerova::cni_plugin::plugin {
namespace {

namespace log = platform::log;
using namespace std::chrono_literals;
using testing::Gates;

struct ReadyCase {
  std::string path;
  bool ready;
  std::string error = {};
};

// 200 to 399 is ready; a redirect is not followed, so its own 302 answers; 400 and 503 are not
// ready and say their code; a closed port is the transport's error.
TEST(CniReadiness, EachStatusCountsAsTheRuleSays) {
  Gates gates;
  for (const ReadyCase& c : std::vector<ReadyCase>{
           {"/ok", true},
           {"/edge", true},
           {"/moved", true},
           {"/bad", false, "endpoint is not ready, response code returned:400"},
           {"/unavailable", false, "endpoint is not ready, response code returned:503"},
       }) {
    SCOPED_TRACE(c.path);
    Result<void> ready = IsEndpointReady(gates.Url(c.path), 5s);
    EXPECT_EQ(static_cast<bool>(ready), c.ready) << (ready ? "" : ready.error().Message());
    if (!c.ready && !ready) {
      EXPECT_EQ(ready.error().Message(), c.error);
    }
  }
  EXPECT_EQ(gates.Count("/unavailable"), 1) << "the redirect was not followed";

  Result<void> closed = IsEndpointReady("http://127.0.0.1:1/", 5s);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Message().starts_with("Get \"http://127.0.0.1:1/\": ")) << closed.error();
}

struct PollCase {
  std::string path;
  bool ready;
};

// The first check is one interval after the start. A ready gate ends the poll there; one that
// is not ready is asked every 5 s, each failure logged, and the poll fails at 30 s with the
// deadline's text.
TEST(CniReadiness, ThePollAsksEveryIntervalUntilItsLimit) {
  Gates gates;
  for (const PollCase& c : std::vector<PollCase>{{"/ok", true}, {"/edge", true}, {"/bad", false}, {"/unavailable", false}}) {
    SCOPED_TRACE(c.path);
    tests::LogCapture logs;
    stdx::clock::FakeClock clock;
    const int before = gates.Count(c.path);
    auto polled = std::async(std::launch::async, [&] { return PollEndpointReadiness(gates.Url(c.path), 5s, 30s, clock); });
    clock.WaitForTimers(2);  // the limit and the first check
    EXPECT_EQ(gates.Count(c.path), before) << "nothing is asked before one interval";
    clock.Advance(5s);
    if (c.ready) {
      EXPECT_OK(polled.get());
      EXPECT_EQ(gates.Count(c.path), before + 1);
      continue;
    }
    for (int check = 2; check <= 6; ++check) {
      clock.WaitForTimers(2);
      clock.Advance(5s);
    }
    Result<void> result = polled.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), "context deadline exceeded");
    EXPECT_EQ(gates.Count(c.path), before + 5) << "checks at 5, 10, 15, 20 and 25 s";
    EXPECT_EQ(logs.Count(log::Level::kError, "Endpoint may not be ready:endpoint is not ready, response code returned:" +
                                                 std::string(c.path == "/bad" ? "400" : "503")),
              5u);
  }
}

// nodename_file_optional never looks at the file; a file created 10 s into the wait ends it;
// one never created fails it at 30 s with the wait's own error in front of the hint.
TEST(CniReadiness, TheNodeNameFileWait) {
  tests::TempDir dir;
  const std::string path = (dir / "nodename").string();
  stdx::clock::FakeClock clock;
  const wait::WaitOptions options{.clock = &clock};
  EXPECT_OK(WaitForNodenameFile(types::NetConf{.nodenameFile = path, .nodenameFileOptional = true}, options));

  {
    tests::LogCapture logs;
    auto waited = std::async(std::launch::async, [&] { return WaitForNodenameFile({.nodenameFile = path}, options); });
    clock.WaitForTimers(1);
    clock.Advance(10s);
    EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout) << "still waiting at 10 s";
    dir.Write("nodename", "node1");
    EXPECT_OK(waited.get());
    EXPECT_TRUE(logs.Logged(log::Level::kDebug, path + " exists"));
  }

  const std::string never = (dir / "never").string();
  auto waited = std::async(std::launch::async, [&] { return WaitForNodenameFile({.nodenameFile = never}, options); });
  clock.WaitForTimers(1);
  clock.Advance(30s);
  Result<void> result = waited.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(),
            "timed out after 30s waiting for file '" + never +
                "': file not found: check that the nerova/node container is running and has mounted /var/lib/nerova/");
}

}  // namespace
}  // namespace nerova::cni_plugin::plugin
