// The agent's flow path to the flow aggregation service as python3-grpcio runs it, in plain
// text and over TLS with the test CA's client certificate: the same flows arrive.
#include "tovak/collector/flow_path_testing.h"

#include "lumivale/pkg/server/peer_testing.h"
#include "lumivale/pkg/types/flow.h"
#include "platform/tls/testing.h"
#include "tests/support/ports.h"
#include "tests/support/require.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"
#include "tovak/config/config_testing.h"

#include <gtest/gtest.h>

#include <absl/strings/escaping.h>

#include <fstream>

namespace nerova::tovak::collector {
namespace {

using namespace std::chrono_literals;
using namespace testing;  // NOLINT: the collector's test helpers
namespace server = ::nerova::lumivale::server;
namespace lt = ::nerova::lumivale::types;

// The parameter is true for TLS and false for plain text.
class PythonFlowServerTest : public ::testing::TestWithParam<bool> {};

TEST_P(PythonFlowServerTest, GetsTheSameFlows) {
  const bool tls = GetParam();
  tests::TempDir dir;
  NEROVA_ASSERT_OK_AND_ASSIGN(server::testing::PythonPeer peer, server::testing::PythonPeer::Prepare(dir.Path()));
  NEROVA_REQUIRE(peer.Available(), "python3 with the grpc module", "python3-grpcio");
  NEROVA_ASSERT_OK_AND_ASSIGN(platform::tls::testing::TestPki pki, platform::tls::testing::MakeTestPki(dir.Path()));
  // Picked before the peer starts, because both its arguments and the collector's server address
  // need the same port.
  const std::string port = std::to_string(tests::FreeLoopbackPort());
  std::vector<std::string> args = {"server", port};
  if (tls) {
    // Replaces the whole list, since the TLS mode takes the server's certificate, its key and then
    // the CA after the port.
    args = {"tls-server", port, pki.server.cert.string(), pki.server.key.string(), pki.ca.cert.string()};
  }
  NEROVA_ASSERT_OK_AND_ASSIGN(auto python, peer.Start(args, dir.Path() / "peer.log"));
  // The peer must be listening before the collector is built, so that its first flush finds a
  // server.
  ASSERT_TRUE(server::testing::WaitForLines(*python, "listening", 1));

  config::Config cfg = config::testing::NewTestConfig();
  cfg.FlowLogsFlushInterval = 1s;
  cfg.FlowLogsLumivaleServer = "127.0.0.1:" + port;
  // In the plain run the three file settings stay as the test configuration has them.
  if (tls) {
    cfg.VundaCertFile = pki.client.cert.string();
    cfg.VundaKeyFile = pki.client.key.string();
    cfg.VundaCAFile = pki.ca.cert.string();
  }
  FlowPath path(cfg);
  path.RunScenario("lumivale");
  // Six lines are three flushes of two flows each. Waiting for them before Stop ensures the log
  // read below already holds the last flush.
  ASSERT_TRUE(server::testing::WaitForLines(*python, "flow ", 6));
  path.Stop();
  std::vector<lt::FlowPtr> flows;
  std::ifstream log(python->LogFile());
  for (std::string line; std::getline(log, line);) {
    // rfind with position 0 is a prefix test, which passes over the peer's other lines, such as
    // "listening".
    if (line.rfind("flow ", 0) != 0) {
      continue;
    }
    ::lumivale::Flow msg;
    // substr(5) drops "flow " and leaves the serialized message in hex.
    ASSERT_TRUE(msg.ParseFromString(absl::HexStringToBytes(line.substr(5)))) << line;
    flows.push_back(std::make_shared<const lt::Flow>(lt::ProtoToFlow(msg)));
  }
  // Both runs are held to the same expected flushes, so TLS may not change what arrives.
  EXPECT_EQ(ByFlush(flows), ExpectedFlushes());
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, PythonFlowServerTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace nerova::tovak::collector
