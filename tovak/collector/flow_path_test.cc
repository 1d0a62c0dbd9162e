// The agent's flow path end to end: a collector built by New, fed through its packet,
// connection-tracking and dataplane-info readers, flushing every second to the node-local flow
// server over a unix socket, to a flow collector service over TLS on loopback, and to
// python3-grpcio servers.
#include "tovak/collector/flow_path_testing.h"

#include "lib/prometheus/registry.h"
#include "lumivale/pkg/server/peer_testing.h"
#include "lumivale/pkg/server/server.h"
#include "platform/tls/testing.h"
#include "tests/support/ports.h"
#include "tests/support/promtool.h"
#include "tests/support/require.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"
#include "tovak/config/config_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <absl/strings/escaping.h>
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

// What each flush of the scenario brings, allowed then denied: the pods' first report
// (labels reduced to what both pods share), a flush without updates (zero counters, both
// connections still live), and the connections' end; the pending trace of the public flow
// holds the staged deny.
const std::vector<Flush>& ExpectedFlushes() {
  static const std::string allow =
      "{web-* shop WorkloadEndpoint} {pub - Network 443 - - - 0} {tcp Src Allow} src[app=web] dst[]";
  static const std::string deny =
      "{web-* shop WorkloadEndpoint} {pvt - Network 5432 - - - 0} {tcp Src Deny} src[app=web] dst[]";
  static const std::string allowTrace =
      R"({enforced_policies { kind: GlobalNetworkPolicy name: "allow-pub" tier: "default" action: Allow })"
      R"( pending_policies { kind: StagedGlobalNetworkPolicy name: "staged-deny-pub" tier: "default" action: Deny }})";
  static const std::string denyTrace =
      R"({enforced_policies { kind: GlobalNetworkPolicy name: "deny-pvt" tier: "default" action: Deny })"
      R"( pending_policies { kind: GlobalNetworkPolicy name: "deny-pvt" tier: "default" action: Deny }})";
  static const std::vector<Flush> flushes = {
      {allow + " packets 10/20 bytes 1000/2000 started 2 completed 0 live 2 " + allowTrace,
       deny + " packets 10/20 bytes 1000/2000 started 2 completed 0 live 2 " + denyTrace},
      {allow + " packets 0/0 bytes 0/0 started 0 completed 0 live 2 " + allowTrace,
       deny + " packets 0/0 bytes 0/0 started 0 completed 0 live 2 " + denyTrace},
      {allow + " packets 6/12 bytes 600/1200 started 0 completed 2 live 2 " + allowTrace,
       deny + " packets 6/12 bytes 600/1200 started 0 completed 2 live 2 " + denyTrace},
  };
  return flushes;
}

// The scenario: hits and connections of both pods, their first report flushed after the 5 s
// delay, one flush without updates, the connections' end and its flush, and one flush more
// that finds every entry gone. dispatcher is the one whose lines show the first report; the
// dispatch lines of that flush go to firstFlush.
void RunScenario(FlowPath& path, std::string_view dispatcher, std::vector<std::string>* firstFlush = nullptr) {
  ASSERT_NO_FATAL_FAILURE(path.Start());
  ASSERT_NO_FATAL_FAILURE(path.Send(FlowPath::Hits(1, 100)));
  ASSERT_NO_FATAL_FAILURE(path.Send(FlowPath::Connections(10, 1000, false)));
  ASSERT_TRUE(path.StepUntil([&] { return path.Dispatched(dispatcher) > 0; }));
  ASSERT_GE(path.Clock().Now(), stdx::clock::FakeClock().Now() + 5s) << "reported after the initial delay";
  if (firstFlush != nullptr) {
    *firstFlush = path.LastFlushDispatches();
  }
  ASSERT_TRUE(path.StepFlushes(1));
  ASSERT_NO_FATAL_FAILURE(path.Send(FlowPath::Connections(16, 1600, true)));
  ASSERT_TRUE(path.StepFlushes(2));
  for (const auto& ref : path.Reporter().Aggregators()) {
    EXPECT_EQ(ref.a->Size(), 0u) << "every entry removed after its last expire";
  }
  EXPECT_EQ(path.Dispatched(dispatcher), 6);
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
  RunScenario(path, "socket", &firstFlush);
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
  ASSERT_NE(path.Collector().PolicyEvalTicker(), nullptr);
  EXPECT_EQ(path.Collector().PolicyEvalTicker()->MinDuration, 48s);
  EXPECT_EQ(path.Collector().PolicyEvalTicker()->MaxJitter, 6s);
  EXPECT_EQ(path.Collector().PolicyEvalMinInterval(), 24s);
  EXPECT_EQ(path.Reporter().FlushTicker().MinDuration, 60s);
  EXPECT_EQ(path.Reporter().FlushTicker().MaxJitter, 6s);
  ASSERT_NO_FATAL_FAILURE(path.Start());
  ASSERT_NO_FATAL_FAILURE(path.Send(FlowPath::Hits(1, 100)));

  const auto recalcs = [&] { return path.Metric("tovak_collector_policy_eval_flows_total{reason=\"recalc\"}"); };
  const auto sweeps = [&] { return path.Metric("tovak_collector_policy_eval_sweep_duration_seconds_count"); };
  // Steps to t, the connections' counters moving every 5 s so that the flows stay.
  types::PacketInfo late = FlowPath::Hits(1, 100)[0];
  late.Tuple.L4Src = 45000;
  bool lateSent = false;
  int64_t packets = 10;
  const auto stepTo = [&](stdx::clock::Duration t) {
    while (path.Elapsed() < t) {
      const auto next = std::min(t, path.Elapsed() + 5s);
      ASSERT_TRUE(path.StepUntil([&] { return path.Elapsed() >= next; }));
      std::vector<types::ConntrackInfo> connections = FlowPath::Connections(packets++, 1000, false);
      if (lateSent) {
        connections.push_back(connections[0]);
        connections.back().Tuple = late.Tuple;
      }
      ASSERT_NO_FATAL_FAILURE(path.Send(connections));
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
  ASSERT_NO_FATAL_FAILURE(path.Send(std::vector<types::PacketInfo>{late}));
  lateSent = true;
  stepTo(108s);
  sweepsReach(2);
  EXPECT_EQ(recalcs(), 8);
  stepTo(162s);
  sweepsReach(3);
  EXPECT_EQ(recalcs(), 13);

  const std::vector<stdx::clock::Duration>& flushes = path.FlushTimes();
  ASSERT_GE(flushes.size(), 2u);
  EXPECT_GE(flushes[0], 60s);
  EXPECT_LT(flushes[0], 66050ms);
  for (size_t i = 1; i < flushes.size(); ++i) {
    EXPECT_GT(flushes[i] - flushes[i - 1], 59950ms) << i;
    EXPECT_LT(flushes[i] - flushes[i - 1], 66050ms) << i;
  }
}

// The flow aggregation service as python3-grpcio runs it, in plain text and over TLS with the
// test CA's client certificate: the same flows arrive.
class PythonFlowServerTest : public ::testing::TestWithParam<bool> {};

TEST_P(PythonFlowServerTest, GetsTheSameFlows) {
  const bool tls = GetParam();
  tests::TempDir dir;
  NEROVA_ASSERT_OK_AND_ASSIGN(server::testing::PythonPeer peer, server::testing::PythonPeer::Prepare(dir.Path()));
  NEROVA_REQUIRE(peer.Available(), "python3 with the grpc module", "python3-grpcio");
  NEROVA_ASSERT_OK_AND_ASSIGN(platform::tls::testing::TestPki pki, platform::tls::testing::MakeTestPki(dir.Path()));
  const std::string port = std::to_string(tests::FreeLoopbackPort());
  std::vector<std::string> args = {"server", port};
  if (tls) {
    args = {"tls-server", port, pki.server.cert.string(), pki.server.key.string(), pki.ca.cert.string()};
  }
  NEROVA_ASSERT_OK_AND_ASSIGN(auto python, peer.Start(args, dir.Path() / "peer.log"));
  ASSERT_TRUE(server::testing::WaitForLines(*python, "listening", 1));

  config::Config cfg = config::testing::NewTestConfig();
  cfg.FlowLogsFlushInterval = 1s;
  cfg.FlowLogsLumivaleServer = "127.0.0.1:" + port;
  if (tls) {
    cfg.VundaCertFile = pki.client.cert.string();
    cfg.VundaKeyFile = pki.client.key.string();
    cfg.VundaCAFile = pki.ca.cert.string();
  }
  FlowPath path(cfg);
  RunScenario(path, "lumivale");
  ASSERT_TRUE(server::testing::WaitForLines(*python, "flow ", 6));
  path.Stop();
  std::vector<lt::FlowPtr> flows;
  std::ifstream log(python->LogFile());
  for (std::string line; std::getline(log, line);) {
    if (line.rfind("flow ", 0) != 0) {
      continue;
    }
    ::lumivale::Flow msg;
    ASSERT_TRUE(msg.ParseFromString(absl::HexStringToBytes(line.substr(5)))) << line;
    flows.push_back(std::make_shared<const lt::Flow>(lt::ProtoToFlow(msg)));
  }
  EXPECT_EQ(ByFlush(flows), ExpectedFlushes());
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, PythonFlowServerTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace nerova::tovak::collector
