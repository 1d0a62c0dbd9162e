/*
 * Builds a two-node cluster in etcd and on a simulated Windows host, runs the agent binary as a
 * separate process over both, and watches it from outside. SetUp makes everything but the agent,
 * so a test can still change resources before it calls StartAgent. The test and the agent meet in
 * three places: the datastore, the simulator's directory under dir_, and the log file and ports
 * that SetUp picks. Allows and Acls read the endpoint state on the host, Scrape and Log what the
 * agent reports about itself. Since the agent works at its own pace, expectations on it are polled
 * through Await or AwaitLog.
 */
#include "tovak/daemon/agent_process_testing.h"

#include "lib/clientv3/client.h"
#include "platform/hns/acl/evaluator.h"
#include "platform/os/env.h"
#include "tests/support/curl.h"
#include "tests/support/etcd_resource_client.h"
#include "tests/support/ports.h"
#include "tests/support/require.h"
#include "tests/support/results.h"
#include "tests/support/text.h"
#include "tovak/dataplane/windows/win_dataplane_testing.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace nerova::tovak::daemon::testing {

namespace {

namespace acl = platform::hns::acl;
namespace wt = dataplane::windows::testing;
using namespace std::chrono_literals;

}  // namespace

// Calls done before looking at the clock, so a condition that already holds returns without a
// sleep, and done runs at least once. The deadline is only checked between calls: a done that
// blocks can stretch the wait past the minute.
void Await(const std::string& what, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 1min;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("timed out waiting for " + what);
    }
    std::this_thread::sleep_for(10ms);
  }
}

// The order matters: the client needs etcd_, the endpoints need sim_ and networkId_, and every Put
// needs client_.
void AgentProcess::SetUp() {
  NEROVA_REQUIRE_ETCD();
  NEROVA_ASSERT_OK_AND_ASSIGN(etcd_, tests::EtcdServer::Start());
  NEROVA_ASSERT_OK_AND_ASSIGN(client_, tests::ResourceClientOver(*etcd_));
  // The same directory that StartAgent passes to the agent in NEROVA_SIM_ROOT, so that both
  // processes open one simulated host.
  platform::os::FakeEnv env({{"NEROVA_SIM_ROOT", (dir_.Path() / "sim").string()}});
  NEROVA_ASSERT_OK_AND_ASSIGN(sim_, platform::hns::SimulatedHns::OpenFromEnv(env));
  NEROVA_ASSERT_OK_AND_ASSIGN(auto net, sim_->GetHns().CreateNetwork(wt::NetworkOf(wt::kNetwork, "L2Bridge")));
  networkId_ = net.id;
  LocalEndpoint("web", "10.244.1.5");
  LocalEndpoint("db", "10.244.1.6");

  // LoadConfigFromDatastore reports the datastore as not ready until the ready flag is true;
  // without datastoreReady here the agent would wait instead of starting.
  Put("ClusterInformation", "", "default",
      R"({"spec":{"clusterGUID":"guid-1","clusterType":"k8s","datastoreReady":true}})");
  Put("IPPool", "", "pods", R"({"spec":{"cidr":"10.244.0.0/16","vxlanMode":"Never","ipipMode":"Never"}})");
  Put("Node", "", "node1", R"({"spec":{}})");
  Put("Node", "", "node2", R"({"spec":{}})");
  Put("Tier", "", "default", R"({"spec":{"order":1000000}})");
  Put("Profile", "", "kns.default", R"({"spec":{"labelsToApply":{"ns":"default"}}})");
  // Names and addresses repeat those given to LocalEndpoint above. The client pod on node2 has no
  // local endpoint, so it can be a remote address in Allows but not the pod asked about.
  Pod("node1", "web", "10.244.1.5");
  Pod("node1", "db", "10.244.1.6");
  Pod("node2", "client", "10.244.2.7");
  Policy("default.web-from-client", 80);
  // Order 1 comes before the 10 that Policy writes: were this policy enforced, client would lose
  // port 80 on web.
  Put("StagedGlobalNetworkPolicy", "", "default.staged-block",
      R"({"spec":{"tier":"default","order":1,"selector":"app == 'web'","types":["Ingress"],)"
      R"("ingress":[{"action":"Deny"}]}})");
  Put("NetworkSet", "default", "trusted", R"({"spec":{"nets":["192.168.50.0/24"]}})", R"({"role":"trusted"})");
  // The source selector matches the label role of the network set written above, not its name.
  Put("NetworkPolicy", "default", "default.db-from-trusted",
      R"({"spec":{"tier":"default","order":20,"selector":"app == 'db'","types":["Ingress"],)"
      R"("ingress":[{"action":"Allow","protocol":"TCP","source":{"selector":"role == 'trusted'"},)"
      R"("destination":{"ports":[5432]}}]}})");

  // Kept in members because StartAgent hands the ports to the agent, while Health and Scrape build
  // their URLs from them.
  healthPort_ = tests::FreeLoopbackPort();
  metricsPort_ = tests::FreeLoopbackPort();
  logFile_ = (dir_.Path() / "log" / "tovak.log").string();
}

// Prints diagnostics only for a failed test. If SetUp failed before sim_ existed, locals_ is still
// empty, so the loop over it never touches sim_.
void AgentProcess::TearDown() {
  if (!HasFailure()) {
    return;
  }
  const auto lines = tests::SplitLines(Log());
  // Prints the last 80 lines: of 200 it starts at index 120. The comparison keeps the unsigned
  // subtraction from wrapping when there are fewer.
  for (size_t i = lines.size() > 80 ? lines.size() - 80 : 0; i < lines.size(); ++i) {
    std::fprintf(stderr, "agent log: %s\n", lines[i].c_str());
  }
  for (const auto& [pod, local] : locals_) {
    if (auto acls = sim_->AclsOf(local.endpointId)) {
      for (const std::string& rule : *acls) {
        std::fprintf(stderr, "%s acl: %s\n", pod.c_str(), rule.c_str());
      }
    }
  }
}

// The pod enters locals_ last, after every assertion has passed, so Allows, Acls and TearDown only
// meet endpoints that are attached and carry the default deny.
void AgentProcess::LocalEndpoint(const std::string& pod, const std::string& ip) {
  NEROVA_ASSERT_OK_AND_ASSIGN(auto ep, sim_->GetHns().CreateEndpoint(wt::EndpointOf(pod, networkId_, ip)));
  ASSERT_TRUE(sim_->GetHns().HotAttachEndpoint("c-" + pod, ep.id));
  ASSERT_TRUE(sim_->GetHns().ApplyAclPolicies(ep.id, {wt::CniDefaultDeny()}));
  locals_[pod] = {.endpointId = ep.id, .ip = ip};
}

// For node1 and web the resource is named node1-k8s-web-eth0. Put updates what is stored, so a
// second call with another app relabels the pod and changes which policy selectors match it.
void AgentProcess::Pod(const std::string& node, const std::string& pod, const std::string& ip, const std::string& app) {
  Put("WorkloadEndpoint", "default", node + "-k8s-" + pod + "-eth0",
      R"({"spec":{"orchestrator":"k8s","node":")" + node + R"(","pod":")" + pod +
          R"(","endpoint":"eth0","interfaceName":"eth0","ipNetworks":[")" + ip +
          R"(/32"],)"
          R"("profiles":["kns.default"]}})",
      R"({"app":")" + (app.empty() ? pod : app) + R"("})");
}

// Calling it again with the same name replaces the rule, so a test can move the open port, say
// from 80 to 8080, on a running agent.
void AgentProcess::Policy(const std::string& name, int port) {
  Put("GlobalNetworkPolicy", "", name,
      R"({"spec":{"tier":"default","order":10,"selector":"app == 'web'","types":["Ingress"],)"
      R"("ingress":[{"action":"Allow","protocol":"TCP","source":{"selector":"app == 'client'"},)"
      R"("destination":{"ports":[)" +
          std::to_string(port) + "]}}]}}");
}

// A datastore argument replaces the etcd settings altogether, so it has to carry everything the
// agent needs to connect.
void AgentProcess::StartAgent(std::vector<std::string> extraEnv, std::vector<std::string> datastore) {
  if (datastore.empty()) {
    datastore = {"DATASTORE_TYPE=etcdv3", "ETCD_ENDPOINTS=" + etcd_->Endpoint()};
  }
  std::vector<std::string> env{
      "NEROVA_SIM_ROOT=" + (dir_.Path() / "sim").string(), "KUBE_NETWORK=nerova-.*", "TOVAK_TOVAKHOSTNAME=node1",
      "TOVAK_LOGFILEPATH=" + logFile_, "TOVAK_LOGSEVERITYSCREEN=Info",
      // The tests read the log: a loaded machine must not drop lines.
      "TOVAK_DEBUGDISABLELOGDROPPING=true", "TOVAK_HEALTHENABLED=true", "TOVAK_HEALTHHOST=127.0.0.1",
      "TOVAK_HEALTHPORT=" + std::to_string(healthPort_), "TOVAK_PROMETHEUSMETRICSENABLED=true",
      "TOVAK_PROMETHEUSMETRICSHOST=127.0.0.1", "TOVAK_PROMETHEUSMETRICSPORT=" + std::to_string(metricsPort_),
      "TOVAK_POLICYSYNCPATHPREFIX=" + (dir_.Path() / "policysync").string(),
      "NEROVA_NODENAME_FILE=" + (dir_.Path() / "nodename").string()};
  env.insert(env.end(), datastore.begin(), datastore.end());
  // Appended, not merged: a variable that is already set above appears twice in env.
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  NEROVA_ASSERT_OK_AND_ASSIGN(agent_, tests::StartedProcess::Start({NEROVA_WINDOWS_BINARY, "component", "tovak"},
                                                                   {.env = env, .timeout = 120s}));
}

// Only builds the URL and sends nothing; path must start with a slash.
std::string AgentProcess::Health(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(healthPort_) + path;
}

// A reply other than 200 marks the test as failed, though the body is still returned. Polling this
// before the metrics port is up would therefore fail the test even if a later scrape succeeds.
std::string AgentProcess::Scrape() const {
  const tests::CurlReply metrics = tests::Curl("http://127.0.0.1:" + std::to_string(metricsPort_) + "/metrics");
  EXPECT_EQ(metrics.status, 200) << metrics.err;
  return metrics.body;
}

bool AgentProcess::Allows(const std::string& pod, const std::string& remote, uint16_t port) {
  const LocalPod& local = locals_.at(pod);
  acl::Packet packet{.direction = acl::Direction::kIn,
                     .protocol = acl::kProtocolTcp,
                     .localAddress = *acl::Ipv4Address::Parse(local.ip),
                     .remoteAddress = *acl::Ipv4Address::Parse(remote),
                     .localPort = port,
                     .remotePort = 40000};
  auto verdict = sim_->Verdict(local.endpointId, packet);
  // An evaluation error fails the test and counts as not allowed, so it can't pass for a plain
  // denial.
  EXPECT_TRUE(verdict) << verdict.error();
  return verdict && verdict->Allowed();
}

// A failed lookup gives an empty list, the same as an endpoint without rules.
std::vector<std::string> AgentProcess::Acls(const std::string& pod) {
  return sim_->AclsOf(locals_.at(pod).endpointId).value_or(std::vector<std::string>{});
}

std::string AgentProcess::Log() const { return tests::ReadFileOrEmpty(logFile_); }

// Drops empty lines at the end first, so a final newline doesn't hide the last message.
std::string AgentProcess::LastLogLine() const {
  auto lines = tests::SplitLines(Log());
  while (!lines.empty() && lines.back().empty()) {
    lines.pop_back();
  }
  return lines.empty() ? "" : lines.back();
}

// Searches the whole file on each poll, so text logged before the call matches at once. To wait
// for a repeated message, a test needs a condition of its own.
void AgentProcess::AwaitLog(const std::string& text) {
  Await("\"" + text + "\" in the log", [&] { return Log().find(text) != std::string::npos; });
}

}  // namespace nerova::tovak::daemon::testing
