// The flow server's folder and socket, its watcher, the peer scopes and the metrics it
// registers; the Python peer's streams against it.
#include "lumivale/pkg/server/server.h"

#include "lib/std/clock/fake_clock.h"
#include "lib/std/time/clock_testing.h"
#include "tests/support/log_capture.h"
#include "tests/support/promtool.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace nerova::lumivale::server {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace log = platform::log;

types::FlowPtr MakeFlow(int64_t i) {
  auto flow = std::make_shared<types::Flow>();
  flow->Key = types::NewFlowKey({.SourceName = "web-*"}, {.DestName = "db-0", .DestPort = 5432},
                                {.Proto = "tcp", .Reporter = pb::Dst, .Action = pb::Allow}, nullptr);
  flow->StartTime = 1700000000 + i;
  flow->EndTime = flow->StartTime + 15;
  return flow;
}

TEST(PeerScope, TransportTexts) {
  EXPECT_EQ(PeerScope("ipv4:127.0.0.1:40512"), "127.0.0.1");
  EXPECT_EQ(PeerScope("ipv6:[::1]:40512"), "::1");
  EXPECT_EQ(PeerScope("unix:/tmp/x/flows.sock"), "unix:/tmp/x/flows.sock");
  EXPECT_EQ(PeerScope("unix:"), "unix:");
  EXPECT_EQ(PeerScope(""), "unknown");
}

TEST(SocketPaths, ConstantsAndOverride) {
  EXPECT_EQ(SocketDir(), "/var/run/nerova/flows");
  EXPECT_EQ(SocketPath(kSocketDir), "/var/run/nerova/flows/flows.sock");
  EXPECT_EQ(SocketTarget(kSocketDir), "unix:///var/run/nerova/flows/flows.sock");
  OverrideSocketDirForTest("/tmp/elsewhere");
  EXPECT_EQ(SocketDir(), "/tmp/elsewhere");
  OverrideSocketDirForTest("");
  EXPECT_EQ(SocketDir(), "/var/run/nerova/flows");
}

class FlowServerTest : public ::testing::Test {
 protected:
  void SetUp() override { NEROVA_ASSERT_OK_AND_ASSIGN(metrics_, RegisterCollectorMetrics(registry_)); }
  tests::TempDir tmp_;
  prometheus::Registry registry_;
  CollectorMetrics metrics_;
};

TEST_F(FlowServerTest, RunMakesTheFolderAndReplacesAStaleSocket) {
  const fs::path dir = tmp_.Path() / "run" / "flows";
  FlowServerPtr srv = NewFlowServer(dir.string(), metrics_);
  ASSERT_OK(srv->Run());
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat(SocketPath(dir.string()).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  srv->Stop();
  EXPECT_FALSE(fs::exists(SocketPath(dir.string())));

  // A file left at the socket path and a folder open to others: replaced and closed.
  fs::permissions(dir, fs::perms::all);
  std::ofstream(SocketPath(dir.string())) << "stale";
  FlowServerPtr again = NewFlowServer(dir.string(), metrics_);
  ASSERT_OK(again->Run());
  ASSERT_EQ(::lstat(SocketPath(dir.string()).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(FlowServerTest, RunFailsWhenTheFolderCannotBeMade) {
  tests::LogCapture logs;
  std::ofstream(tmp_.Path() / "file") << "x";
  FlowServerPtr srv = NewFlowServer((tmp_.Path() / "file" / "flows").string(), metrics_);
  EXPECT_FALSE(srv->Run());
  EXPECT_TRUE(logs.Logged(log::Level::kError, "Failed to create local socket directory"));
}

TEST_F(FlowServerTest, Watch) {
  stdx::clock::FakeClock fake;
  stdx::time::ScopedClock installed(fake);
  FlowServerPtr srv = NewFlowServer(tmp_.Path().string(), metrics_);
  std::vector<int64_t> got;
  auto record = [&](const types::FlowPtr& f) { got.push_back(f->StartTime - 1700000000); };

  srv->Store().Receive(MakeFlow(0));
  srv->Watch(Context::Background(), 0, 1s, record);  // at once, nothing taken
  EXPECT_THAT(got, ::testing::IsEmpty());

  for (int i = 1; i < 8; ++i) {
    srv->Store().Receive(MakeFlow(i));
  }
  srv->Watch(Context::Background(), 5, 1s, record);  // one pass: all 8
  EXPECT_THAT(got, ::testing::ElementsAre(0, 1, 2, 3, 4, 5, 6, 7));

  // Without a limit: pass after pass until the context ends.
  got.clear();
  auto watch = stdx::context::WithCancel(Context::Background());
  std::jthread watcher([&, ctx = watch.ctx] { srv->Watch(ctx, -1, 1s, record); });
  fake.WaitForTimers(1);
  srv->Store().Receive(MakeFlow(8));
  fake.Advance(1s);
  fake.WaitForTimers(1);
  fake.Advance(1s);
  fake.WaitForTimers(1);
  watch.cancel();
  watcher.join();
  EXPECT_THAT(got, ::testing::ElementsAre(8));
}

TEST(FlowMetrics, PromtoolReadsThem) {
  prometheus::Registry registry;
  NEROVA_ASSERT_OK_AND_ASSIGN(CollectorMetrics metrics, RegisterCollectorMetrics(registry));
  ASSERT_OK(RegisterAggregationMetrics(registry));
  metrics.receivedFlows->Add({{"source", "127.0.0.1"}}).Increment();
  metrics.processLatency->Add({{"source", "127.0.0.1"}}, ::prometheus::Histogram::BucketBoundaries(DefaultBuckets()))
      .Observe(0.002);
  const std::string scrape = registry.Scrape();
  for (const char* name : {"lumivale_collector_received_flows", "lumivale_collector_flow_process_latency_bucket",
                           "lumivale_collector_num_clients", "lumivale_num_streams",
                           "lumivale_aggr_received_flows_total", "lumivale_aggr_flow_index_latency_ms",
                           "lumivale_aggr_flow_index_batch_size", "lumivale_aggr_flow_index_buffer_size",
                           "lumivale_aggr_rollover_latency_ms", "lumivale_aggr_rollover_duration_ms",
                           "lumivale_aggr_backfill_latency_ms", "lumivale_aggr_num_unique_flows",
                           "lumivale_aggr_dropped_flows_total"}) {
    EXPECT_THAT(scrape, ::testing::HasSubstr(name));
  }
  EXPECT_THAT(scrape, ::testing::HasSubstr("lumivale_aggr_rollover_latency_ms{quantile=\"0.99\"}"));
  tests::ExpectPromtoolReads(scrape);
  EXPECT_FALSE(RegisterAggregationMetrics(registry));  // once per registry
}

}  // namespace
}  // namespace nerova::lumivale::server
