// The lumivale dispatcher against a flow server in a temporary folder: it connects once, pushes
// what converts, and drops the rest with a warning.
#include "tovak/collector/lumivale/reporter.h"

#include "lib/prometheus/registry.h"
#include "lib/std/errors/panic.h"
#include "lumivale/pkg/server/server.h"
#include "tovak/collector/flowlog/flowlog.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <map>

namespace nerova::tovak::collector::lumivale {
namespace {

using namespace std::chrono_literals;
namespace server = ::nerova::lumivale::server;
namespace pb = ::lumivale;
namespace log = platform::log;

// The start second doubles as the flow's identity in the test. The action is taken unchecked, so a
// log that must be refused can be built too.
flowlog::FlowLog Log(int64_t start, std::string action) {
  flowlog::FlowLog fl;
  fl.Tuple.Proto = 17;
  fl.Tuple.L4Dst = 53;
  fl.SrcMeta = {"wep", "shop", "-", "web-*"};
  fl.DstMeta = {"net", "-", "-", "pvt"};
  fl.Action = std::move(action);
  fl.Reporter = "src";
  fl.StartTime = flowlog::Time(std::chrono::seconds(start));
  fl.EndTime = fl.StartTime + 10s;
  return fl;
}

TEST(LumivaleReporter, ConnectsOncePushesWhatConverts) {
  tests::LogCapture logs;
  tests::TempDir dir;
  prometheus::Registry registry;
  NEROVA_ASSERT_OK_AND_ASSIGN(auto metrics, server::RegisterCollectorMetrics(registry));
  server::FlowServerPtr srv = server::NewFlowServer(dir.Path().string(), metrics);
  ASSERT_OK(srv->Run());
  NEROVA_ASSERT_OK_AND_ASSIGN(auto reporter, NewReporter(server::SocketTarget(dir.Path().string()), "", "", ""));
  ASSERT_OK(reporter->Start());
  // The second Start must do nothing: the count below stays at 1.
  ASSERT_OK(reporter->Start());
  EXPECT_EQ(logs.Count(log::Level::kInfo, "Starting flow client"), 1u);

  // The refused log sits between two good ones, which shows that a drop does not end the batch.
  auto batch = std::make_shared<flowlog::FlowLogs>(
      flowlog::FlowLogs{Log(1700000000, "allow"), Log(1700000010, ""), Log(1700000020, "deny")});
  ASSERT_OK(reporter->Report(std::any(flowlog::FlowLogsPtr(batch))));
  EXPECT_EQ(logs.Count(log::Level::kWarning, "Dropping invalid flow log", "error=unexpected action \"\""), 1u);

  std::map<int64_t, pb::Action> got;
  auto guard = stdx::context::WithTimeout(Context::Background(), 60s);
  // Keyed by start time, so the order of arrival does not matter. The 60 s context bounds the wait
  // for the two flows that should arrive.
  srv->Watch(guard.ctx, 2, 5ms, [&](const ::nerova::lumivale::types::FlowPtr& f) { got[f->StartTime] = f->Key->Action(); });
  // 1700000010, the log with the empty action, must be absent.
  EXPECT_EQ(got, (std::map<int64_t, pb::Action>{{1700000000, pb::Allow}, {1700000020, pb::Deny}}));

  // An int is not a FlowLogsPtr, so the dispatcher panics, which surfaces here as a thrown Panic.
  EXPECT_THROW(reporter->Report(std::any(42)), Panic);
  // Start connected the client under a context that never ends, so it has to be closed by hand.
  // The wait comes after the close and before the server and the folder are destroyed.
  reporter->Client().Close();
  reporter->Client().WaitStopped();
}

TEST(LumivaleReporter, BadFilesFailTheReporter) {
  tests::TempDir dir;
  // Only the CA file is named, and it was never created. One non-empty name is enough to leave the
  // plain-text path, and the failure must come from NewReporter itself, without a Start.
  auto reporter = NewReporter("127.0.0.1:1", "", "", (dir.Path() / "ca.pem").string());
  ASSERT_FALSE(reporter);
  // rfind with position 0 matches only at the start, so this tests the prefix and leaves the rest
  // of the message open.
  EXPECT_EQ(reporter.error().Message().rfind("failed to load keypair: ", 0), 0u);
}

}  // namespace
}  // namespace nerova::tovak::collector::lumivale
