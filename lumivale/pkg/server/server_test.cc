// The flow server's folder and socket, its watcher, the peer scopes and the metrics it
// registers; the Python peer's streams against it.
#include "lumivale/pkg/server/server.h"

#include "lib/std/clock/fake_clock.h"
#include "lib/std/time/clock_testing.h"
#include "lumivale/pkg/server/peer_testing.h"
#include "tests/support/log_capture.h"
#include "tests/support/require.h"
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

// Flows made with different i share one key value and differ only in their 15 s interval: i = 3
// gives 1700000003 to 1700000018. The start time therefore identifies a flow, and a watcher
// callback can subtract 1700000000 to get i back. The null trace leaves the key without policies.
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
  // The same address with its brackets percent-encoded (%5B and %5D) must give the same scope as
  // the plain form, or one host would count as two peers.
  EXPECT_EQ(PeerScope("ipv6:%5B::1%5D:40512"), "::1");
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
  // The override outlives the call that sets it, so it is taken back here; an empty folder
  // restores the default for tests that run later in this process.
  OverrideSocketDirForTest("");
  EXPECT_EQ(SocketDir(), "/var/run/nerova/flows");
}

// gtest builds a new fixture for each test, so each starts with its own registry, and the exact
// counts read from a scrape come from that test alone.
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
  // A second server object is needed because a server listens only on its first Run.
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
  // Flow 0 is still stored, so seven more make eight. The limit of 5 is compared between passes
  // only: the first pass hands over all 8, and 8 >= 5 ends the call. Nothing advances the clock
  // here, so a wait before that pass would hang.
  srv->Watch(Context::Background(), 5, 1s, record);  // one pass: all 8
  EXPECT_THAT(got, ::testing::ElementsAre(0, 1, 2, 3, 4, 5, 6, 7));

  // Without a limit: pass after pass until the context ends.
  got.clear();
  auto watch = stdx::context::WithCancel(Context::Background());
  // The watcher thread writes got without a lock; this thread reads it again only after join.
  std::jthread watcher([&, ctx = watch.ctx] { srv->Watch(ctx, -1, 1s, record); });
  // Waits until the watcher has a timer on the fake clock; time advanced earlier would not wake
  // it.
  fake.WaitForTimers(1);
  srv->Store().Receive(MakeFlow(8));
  fake.Advance(1s);
  fake.WaitForTimers(1);
  fake.Advance(1s);
  fake.WaitForTimers(1);
  watch.cancel();
  watcher.join();
  // A single 8 means that no flow was handed over twice and that 0 to 7 had left the store
  // earlier.
  EXPECT_THAT(got, ::testing::ElementsAre(8));
}

TEST(FlowMetrics, PromtoolReadsThem) {
  prometheus::Registry registry;
  NEROVA_ASSERT_OK_AND_ASSIGN(CollectorMetrics metrics, RegisterCollectorMetrics(registry));
  ASSERT_OK(RegisterAggregationMetrics(registry));
  // A labelled family has no series until a label set is added, so the two per-source metrics get
  // one value each before the scrape.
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

// A Python client's stream: one receipt per update, a repeated flow stored once but counted,
// updates without a flow or a key answered and skipped, the update count on completion.
TEST_F(FlowServerTest, PythonClientStream) {
  NEROVA_ASSERT_OK_AND_ASSIGN(testing::PythonPeer peer, testing::PythonPeer::Prepare(tmp_.Path()));
  NEROVA_REQUIRE(peer.Available(), "python3 with the grpc module", "python3-grpcio");
  tests::LogCapture logs;
  FlowServerPtr srv = NewFlowServer((tmp_.Path() / "sock").string(), metrics_);
  ASSERT_OK(srv->Run());
  EXPECT_EQ(peer.Run({"client", "unix:" + SocketPath(srv->Dir())}),
            "receipt 0\nreceipt 1\nreceipt 2\nreceipt 3\nreceipt 4\nstatus 0\n");
  std::vector<std::string> stored;
  for (const types::FlowPtr& f : srv->Store().Take()) {
    stored.push_back(f->Key->SourceName());
  }
  // Of five updates, two are skipped for lack of a flow or a key and one repeats an earlier flow:
  // 5 - 2 - 1 = 2, which Take returns in arrival order.
  EXPECT_THAT(stored, ::testing::ElementsAre("a", "b"));
  EXPECT_EQ(logs.Count(log::Level::kWarning, "Skipping flow update without a flow or a flow key"), 2u);
  EXPECT_EQ(logs.Count(log::Level::kInfo, "Connection from client completed.", "numFlows=5"), 1u);
  EXPECT_EQ(logs.Count(log::Level::kInfo, "Client closed connection"), 1u);
  const std::string scrape = registry_.Scrape();
  // All 5 updates are counted, including the repeat and the two skipped. The regex leaves the text
  // after unix: open, as it is up to the transport.
  EXPECT_THAT(scrape, ::testing::ContainsRegex("lumivale_collector_received_flows\\{source=\"unix:[^\"]*\"\\} 5"));
  // Connect has returned before gRPC sends the final status that the client printed, so the gauge
  // is already back at 0 and needs no polling.
  EXPECT_THAT(scrape, ::testing::HasSubstr("lumivale_collector_num_clients 0"));
  srv->Stop();
}

// The server forgets a flow 360 s after it came (swept every 30 s): a repeat within that time is
// not stored again, one after it is.
TEST_F(FlowServerTest, DeduplicationCacheIsSwept) {
  NEROVA_ASSERT_OK_AND_ASSIGN(testing::PythonPeer peer, testing::PythonPeer::Prepare(tmp_.Path()));
  NEROVA_REQUIRE(peer.Available(), "python3 with the grpc module", "python3-grpcio");
  stdx::clock::FakeClock fake;
  // Installed before the server is made, so that both the arrival times in the cache and the sweep
  // run on fake time.
  stdx::time::ScopedClock installed(fake);
  FlowServerPtr srv = NewFlowServer((tmp_.Path() / "sock").string(), metrics_);
  ASSERT_OK(srv->Run());
  const std::string target = "unix:" + SocketPath(srv->Dir());
  peer.Run({"client", target});
  EXPECT_EQ(srv->Store().Take().size(), 2u);
  EXPECT_EQ(srv->RememberedFlows(), 2u);
  fake.WaitForTimers(1);  // the sweeper's ticker
  // 11 x 30 s = 330 s, under the 360 s lifetime, moved one sweep period at a time. The ticker must
  // exist first, hence the wait above; otherwise steps could pass unseen.
  for (int i = 0; i < 11; ++i) {
    fake.Advance(30s);  // 330 s: kept
  }
  peer.Run({"client", target});
  // The repeat at 330 s is dropped and does not renew the entries: renewed, they would last until
  // 690 s and the sweep at 390 s would leave them.
  EXPECT_EQ(srv->Store().Take().size(), 0u);
  fake.Advance(30s);  // 360 s: due, not yet past
  fake.Advance(30s);  // 390 s: swept
  // The sweep runs on its own thread, so the cache may still be full when Advance returns; this
  // spins in real time until it is empty.
  while (srv->RememberedFlows() != 0) {
    std::this_thread::yield();
  }
  peer.Run({"client", target});
  EXPECT_EQ(srv->Store().Take().size(), 2u);
  srv->Stop();
}

// 32 streams at once from one loopback address share its scope (one stored flow, 32 counted,
// 32 clients while open); another address is a scope of its own.
TEST_F(FlowServerTest, ConcurrentStreamsAndScopes) {
  NEROVA_ASSERT_OK_AND_ASSIGN(testing::PythonPeer peer, testing::PythonPeer::Prepare(tmp_.Path()));
  NEROVA_REQUIRE(peer.Available(), "python3 with the grpc module", "python3-grpcio");
  FlowStore store;
  // Built without a FlowServer in order to listen on TCP, where the port is cut from the scope.
  // The store and the service are declared before the gRPC server and so outlive it, as its
  // handlers need. The service's Run is not called, so nothing is swept.
  FlowCollectorService service(store, 360s, metrics_);
  grpc::ServerBuilder builder;
  int port4 = 0;
  int port6 = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port4);
  builder.AddListeningPort("[::1]:0", grpc::InsecureServerCredentials(), &port6);
  service.RegisterWith(builder);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  ASSERT_GT(port4, 0);

  // The clients hold their streams open until this file appears, which gives a moment when all 32
  // can be counted.
  const fs::path go = tmp_.Path() / "go";
  NEROVA_ASSERT_OK_AND_ASSIGN(auto streams, peer.Start({"streams", "127.0.0.1:" + std::to_string(port4), "32",
                                                        go.string()},
                                                       tmp_.Path() / "streams.log"));
  ASSERT_TRUE(testing::WaitForLines(*streams, "ready", 1));
  EXPECT_THAT(registry_.Scrape(), ::testing::HasSubstr("lumivale_collector_num_clients 32"));
  std::ofstream(go) << "go";
  ASSERT_TRUE(testing::WaitForLines(*streams, "done", 1));
  EXPECT_THAT(registry_.Scrape(), ::testing::HasSubstr("lumivale_collector_num_clients 0"));
  EXPECT_THAT(registry_.Scrape(),
              ::testing::HasSubstr("lumivale_collector_received_flows{source=\"127.0.0.1\"} 32"));
  // Whatever source ports the streams come from, the scope drops the port, so one copy is stored.
  // Take also empties the store, so the next count covers the IPv6 peer alone.
  EXPECT_EQ(store.Take().size(), 1u);

  if (port6 > 0) {
    fs::remove(go);
    NEROVA_ASSERT_OK_AND_ASSIGN(auto six, peer.Start({"streams", "[::1]:" + std::to_string(port6), "1", go.string()},
                                                     tmp_.Path() / "six.log"));
    ASSERT_TRUE(testing::WaitForLines(*six, "ready", 1));
    std::ofstream(go) << "go";
    ASSERT_TRUE(testing::WaitForLines(*six, "done", 1));
    EXPECT_THAT(registry_.Scrape(), ::testing::HasSubstr("lumivale_collector_received_flows{source=\"::1\"} 1"));
    EXPECT_EQ(store.Take().size(), 1u);  // the same flow, from another peer
  }
  // A deadline of now cancels calls still open; Wait then blocks until the handlers are done,
  // before the locals they use are destroyed.
  server->Shutdown(std::chrono::system_clock::now());
  server->Wait();
}

}  // namespace
}  // namespace nerova::lumivale::server
