// The completion as its commands run it: the start-up's --complete-startup, complete-startup
// with a health endpoint of the test's own, and monitor-addresses.

#include "api/bgp_configuration.h"
#include "api/cluster_information.h"
#include "api/ipam.h"
#include "api/ippool.h"
#include "api/tovak_configuration.h"
#include "lib/apis/internalapi/node.h"
#include "lib/clientv3/client.h"
#include "node/pkg/startup/startup_command_testing.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace nerova::node::startup {
namespace {

using testing::Has;
using testing::kConfigMaps;
using testing::kNodes;
using testing::StartupCommand;
using tests::k8s_apiserver::Json;

// The completion as its two commands run it: the start-up's flag marks the node available
// only after a start-up that finished; complete-startup waits for the agent's readiness, clears
// the condition and stays until it is stopped; monitor-addresses ends on a failed check.
TEST_F(StartupCommand, CompletionAndMonitorCommands) {
  tests::ProcessResult failed = Startup("node-x", {"NEROVA_NETWORKING_BACKEND=", "IP=10.0.2.1"}, {"--complete-startup"});
  EXPECT_EQ(failed.exitCode, 1) << failed.err;
  EXPECT_TRUE(Patches("node-x").empty());

  SetStrictAffinityOn();
  const std::filesystem::path timestamp = dir_.Write("host-node-y/shutdownTS", "2026-01-01T00:00:00Z");
  tests::ProcessResult completed =
      Startup("node-y", {"NEROVA_NETWORKING_BACKEND=windows-bgp", "IP=10.0.2.2"}, {"--complete-startup"});
  EXPECT_EQ(completed.exitCode, 0) << completed.err;
  EXPECT_EQ(Patches("node-y"), std::vector<std::string>{"False"});
  EXPECT_FALSE(std::filesystem::exists(timestamp));
  EXPECT_TRUE(Has(completed.err, "Nerova started successfully")) << completed.err;

  // complete-startup: the agent's readiness endpoint answers at once.
  httplib::Server health;
  health.Get("/readiness", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  const int port = health.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { health.listen_after_bind(); });
  std::promise<void> patched;
  server_.BeforeNext({.verb = "patch", .resource = "nodes", .name = "node-z"}, [&] { patched.set_value(); });
  SeedKubernetesNode("node-z");
  std::filesystem::create_directories(dir_ / "host-node-z");
  auto manage = tests::StartedProcess::Start(
      {NEROVA_WINDOWS_BINARY, "component", "node", "complete-startup"},
      {.env = NodeEnv("node-z", {"TOVAK_HEALTHENABLED=true", "TOVAK_HEALTHHOST=127.0.0.1",
                                 "TOVAK_HEALTHPORT=" + std::to_string(port)}),
       .workingDir = dir_.Path().string(),
       .timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(manage) << manage.error();
  EXPECT_EQ(patched.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  (*manage)->Signal(SIGTERM);
  auto stopped = (*manage)->Wait();
  health.stop();
  serving.join();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->exitCode, 128 + SIGTERM) << stopped->err;
  EXPECT_FALSE(Has(stopped->err, "Nerova failed to become ready")) << stopped->err;

  // monitor-addresses: a stored node without addresses and IP "none" fail the first check.
  apis::internalapi::Node bare;
  bare.metadata.name = "node-m";
  ASSERT_TRUE(client_->Nodes()->Create(ctx_, bare, {}));
  tests::ProcessResult monitor = Command("node-m", "monitor-addresses", {"IP=none", "AUTODETECT_POLL_INTERVAL=1ms"});
  EXPECT_EQ(monitor.exitCode, 1) << monitor.err;
  EXPECT_TRUE(Has(monitor.err, "Monitor addresses failed")) << monitor.err;
  EXPECT_TRUE(Has(monitor.err, "no IPv4 or IPv6 addresses configured or detected, required for Nerova networking"))
      << monitor.err;
  EXPECT_TRUE(Has(monitor.err, "Early log level set to info")) << monitor.err;
}

}  // namespace
}  // namespace nerova::node::startup
