// The agent's flow path end to end: a collector built by New, fed through its packet,
// connection-tracking and dataplane-info readers, flushing every second to the node-local flow
// server over a unix socket and to a flow collector service over TLS on loopback.
#include "tovak/collector/flow_path_testing.h"

#include "lib/prometheus/registry.h"
#include "lumivale/pkg/server/server.h"
#include "platform/tls/testing.h"
#include "tests/support/promtool.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"
#include "tovak/config/config_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <grpcpp/security/server_credentials.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace nerova::tovak::collector {
namespace {

using namespace std::chrono_literals;
using namespace testing;  // NOLINT: the collector's test helpers
namespace server = ::nerova::lumivale::server;
namespace lt = ::nerova::lumivale::types;
using ::testing::ElementsAre;

std::string Read(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The flow collector service on a TLS port of loopback that requires client certificates of
// the test CA, its flows kept in arrival order.
class TlsFlowSink {
 public:
  TlsFlowSink(const platform::tls::testing::TestPki& pki, const server::CollectorMetrics& metrics)
      : service_(store_, 360s, metrics) {
    grpc::SslServerCredentialsOptions options(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    options.pem_root_certs = Read(pki.ca.cert);
    options.pem_key_cert_pairs.push_back({Read(pki.server.key), Read(pki.server.cert)});
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(options), &port_);
    service_.RegisterWith(builder);
    server_ = builder.BuildAndStart();
  }
  ~TlsFlowSink() { server_->Shutdown(std::chrono::system_clock::now()); }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  server::FlowStore& Store() { return store_; }

 private:
  server::FlowStore store_;
  server::FlowCollectorService service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// The node-local flow socket's folder for one test.
class SocketDirForTest {
 public:
  explicit SocketDirForTest(const std::filesystem::path& dir) { server::OverrideSocketDirForTest(dir.string()); }
  ~SocketDirForTest() { server::OverrideSocketDirForTest(""); }
  SocketDirForTest(const SocketDirForTest&) = delete;
  SocketDirForTest& operator=(const SocketDirForTest&) = delete;
};

// The first n flows of store, waiting for them up to a minute.
std::vector<lt::FlowPtr> TakeFlows(server::FlowStore& store, size_t n) {
  std::vector<lt::FlowPtr> got;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
    for (auto& f : store.Take()) {
      got.push_back(std::move(f));
    }
    std::this_thread::yield();
  }
  EXPECT_EQ(got.size(), n);
  return got;
}

TEST(FlowPathTest, EachFlushBringsBothDestinationsOneFlowPerKey) {
  tests::TempDir dir;
  SocketDirForTest socketDir(dir.Path() / "flows");
  NEROVA_ASSERT_OK_AND_ASSIGN(platform::tls::testing::TestPki pki,
                              platform::tls::testing::MakeTestPki(dir.Path()));
  prometheus::Registry serverRegistry;
  NEROVA_ASSERT_OK_AND_ASSIGN(auto serverMetrics, server::RegisterCollectorMetrics(serverRegistry));
  server::FlowServerPtr local = server::NewFlowServer(server::SocketDir(), serverMetrics);
  ASSERT_OK(local->Run());
  TlsFlowSink remote(pki, serverMetrics);

  config::Config cfg = config::testing::NewTestConfig();
  cfg.FlowLogsFlushInterval = 1s;
  cfg.FlowLogsLocalReporter = "Enabled";
  cfg.FlowLogsLumivaleServer = remote.Address();
  cfg.VundaCertFile = pki.client.cert.string();
  cfg.VundaKeyFile = pki.client.key.string();
  cfg.VundaCAFile = pki.ca.cert.string();
  FlowPath path(cfg);
  std::vector<std::string> firstFlush;
  path.RunScenario("socket", &firstFlush);
  EXPECT_THAT(firstFlush, ElementsAre("dispatcher=\"lumivale\" size=1 ", "dispatcher=\"lumivale\" size=1 ",
                                      "dispatcher=\"socket\" size=1 ", "dispatcher=\"socket\" size=1 "))
      << "per destination, allowed then denied, in the order the aggregators were added";
  EXPECT_EQ(path.Dispatched("lumivale"), 6);
  const auto viaSocket = ByFlush(TakeFlows(local->Store(), 6));
  const auto viaTls = ByFlush(TakeFlows(remote.Store(), 6));
  EXPECT_THAT(path.LastFlushDispatches(), ::testing::IsEmpty()) << "the last flush found nothing to hand on";
  tests::ExpectPromtoolReads(path.Scrape());
  tests::ExpectPromtoolReads(serverRegistry.Scrape());
  path.Stop();
  EXPECT_EQ(viaSocket, ExpectedFlushes());
  EXPECT_EQ(viaTls, ExpectedFlushes());
}

// Without pending evaluation New's collector has no pending ticker, its destinations stay,
// and the flows carry no pending hits.
TEST(FlowPathTest, WithoutPendingEvaluationTheFlowsCarryNoPendingHits) {
  tests::TempDir dir;
  SocketDirForTest socketDir(dir.Path());
  prometheus::Registry serverRegistry;
  NEROVA_ASSERT_OK_AND_ASSIGN(auto serverMetrics, server::RegisterCollectorMetrics(serverRegistry));
  server::FlowServerPtr local = server::NewFlowServer(server::SocketDir(), serverMetrics);
  ASSERT_OK(local->Run());
  config::Config cfg = config::testing::NewTestConfig();
  cfg.FlowLogsFlushInterval = 1s;
  cfg.FlowLogsLocalReporter = "Enabled";
  cfg.FlowLogsPolicyEvaluationMode = "None";
  FlowPath path(cfg);
  EXPECT_EQ(path.PendingTicker(), std::nullopt);
  path.RunScenario("socket");
  const auto flushes = ByFlush(TakeFlows(local->Store(), 6));
  path.Stop();
  ASSERT_EQ(flushes.size(), 3u);
  for (const Flush& flush : flushes) {
    ASSERT_EQ(flush.size(), 2u);
    for (const std::string& flow : flush) {
      EXPECT_THAT(flow, ::testing::HasSubstr("{enforced_policies {"));
      EXPECT_THAT(flow, ::testing::Not(::testing::HasSubstr("pending_policies")));
    }
  }
}

// With 60 s flushes, New's collector evaluates pending policies every 48 s to 54 s, each flow
// at most every 24 s, and flushes 60 s to 66 s apart (each seen within the 50 ms step it
// falls in).
TEST(FlowPathTest, PendingEvaluationAndFlushesFollowTheFlushInterval) {
  tests::TempDir dir;
  SocketDirForTest socketDir(dir.Path());  // no socket there: the local reporter drops its flows
  config::Config cfg = config::testing::NewTestConfig();
  cfg.FlowLogsFlushInterval = 60s;
  cfg.FlowLogsLocalReporter = "Enabled";
  FlowPath path(cfg);
  EXPECT_EQ(path.PendingTicker(), (std::pair<Duration, Duration>{48s, 6s}));
  EXPECT_EQ(path.PolicyEvalMinInterval(), 24s);
  EXPECT_EQ(path.FlushTicker(), (std::pair<Duration, Duration>{60s, 6s}));
  ASSERT_NO_FATAL_FAILURE(path.Start());
  ASSERT_NO_FATAL_FAILURE(path.SendHits(1, 100));

  const auto recalcs = [&] { return path.Metric("tovak_collector_policy_eval_flows_total{reason=\"recalc\"}"); };
  const auto sweeps = [&] { return path.Metric("tovak_collector_policy_eval_sweep_duration_seconds_count"); };
  // Steps to t, the connections' counters moving every 5 s so that the flows stay.
  int64_t packets = 10;
  const auto stepTo = [&](Duration t) {
    while (path.Elapsed() < t) {
      const auto next = std::min(t, path.Elapsed() + 5s);
      ASSERT_TRUE(path.StepUntil([&] { return path.Elapsed() >= next; }));
      ASSERT_NO_FATAL_FAILURE(path.SendConnections(packets++, 1000, false));
    }
  };
  // The sweep that a tick started, once the statistics task has finished it.
  const auto sweepsReach = [&](double n) {
    while (sweeps() < n) {
      std::this_thread::yield();
    }
  };

  stepTo(47950ms);
  EXPECT_EQ(sweeps(), 0) << "no pending evaluation before 48 s";
  stepTo(54s);
  sweepsReach(1);
  EXPECT_EQ(recalcs(), 4);

  // A flow first evaluated at 84 s is not evaluated again by the second tick (before 108 s),
  // less than 24 s later; the third (after 144 s) takes it.
  stepTo(84s);
  ASSERT_NO_FATAL_FAILURE(path.AddLateFlow());
  stepTo(108s);
  sweepsReach(2);
  EXPECT_EQ(recalcs(), 8);
  stepTo(162s);
  sweepsReach(3);
  EXPECT_EQ(recalcs(), 13);

  const std::vector<Duration>& flushes = path.FlushTimes();
  ASSERT_GE(flushes.size(), 2u);
  EXPECT_GE(flushes[0], 60s);
  EXPECT_LT(flushes[0], 66050ms);
  for (size_t i = 1; i < flushes.size(); ++i) {
    EXPECT_GT(flushes[i] - flushes[i - 1], 59950ms) << i;
    EXPECT_LT(flushes[i] - flushes[i - 1], 66050ms) << i;
  }
}

}  // namespace
}  // namespace nerova::tovak::collector
