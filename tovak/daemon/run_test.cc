// The agent as its users run it: the real executable's "component tovak" over a real etcd and
// the simulated host, policy judged at the host's ACLs, and the ways the process ends.

#include "tovak/daemon/run.h"

#include "lib/backend/etcdv3/client.h"
#include "lib/backend/model/key.h"
#include "lib/backend/model/resource.h"
#include "platform/hns/acl/acl_policy.h"
#include "platform/hns/acl/evaluator.h"
#include "platform/hns/simulator.h"
#include "platform/os/env.h"
#include "tests/support/curl.h"
#include "tests/support/etcd_server.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/k8s_apiserver/kubectl.h"
#include "tests/support/ports.h"
#include "tests/support/process.h"
#include "tests/support/promtool.h"
#include "tests/support/python.h"
#include "tests/support/require.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"
#include "tovak/config/config.h"
#include "tovak/daemon/shutdown.h"
#include "tovak/dataplane/windows/win_dataplane_testing.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace nerova::tovak::daemon {
namespace {

namespace acl = platform::hns::acl;
namespace model = backend::model;
namespace wt = dataplane::windows::testing;
using namespace std::chrono_literals;

// Polls (every 10 ms, at most a minute) until done holds; what went wrong otherwise.
void Await(const std::string& what, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 1min;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("timed out waiting for " + what);
    }
    std::this_thread::sleep_for(10ms);
  }
}

TEST(ResolveBuildInfo, TheGivenInformationOnlyWhenTheBuildCarriesNoVersion) {
  const BuildInfo built{.version = "v1.2.3", .buildDate = "2026-01-01", .gitRevision = "abc"};
  const BuildInfo given{.version = "v9", .buildDate = "d", .gitRevision = "r"};
  EXPECT_EQ(ResolveBuildInfo(built, given), built);
  EXPECT_EQ(ResolveBuildInfo({}, given), given);
  EXPECT_EQ(ResolveBuildInfo({}, {.buildDate = "d"}), BuildInfo{});  // an empty version replaces nothing
}

TEST(ConfigText, EveryParameterWithItsValue) {
  config::Config conf = config::New();
  ASSERT_TRUE(conf.UpdateFrom({{"TovakHostname", "node1"}, {"LogFilePath", "/tmp/agent/tovak.log"},
                               {"HealthPort", "9098"}},
                              config::Source::kEnvironmentVariable));
  const std::string text = ConfigText(conf);
  EXPECT_TRUE(text.starts_with("&{")) << text;
  EXPECT_NE(text.find(" TovakHostname:node1 "), std::string::npos) << text;
  EXPECT_NE(text.find(" HealthPort:9098 "), std::string::npos) << text;
  EXPECT_NE(text.find(" LogFilePath:/tmp/agent/tovak.log "), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("}")) << text;
}

TEST(SimulateDataRace, IncrementsAreLostButTheCounterMoves) {
  static std::atomic<int64_t> counter{0};
  SimulateDataRace(counter);
  Await("the racing tasks to count", [] { return counter.load() > 30; });
}

// A node with its pods' network and two local pods as the CNI plugin leaves them, a remote pod,
// and one policy letting the remote "client" reach "web" on TCP 80.
class AgentProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    NEROVA_REQUIRE_ETCD();
    NEROVA_ASSERT_OK_AND_ASSIGN(etcd_, tests::EtcdServer::Start());
    NEROVA_ASSERT_OK_AND_ASSIGN(backend_, backend::etcdv3::NewEtcdV3Client({.etcdEndpoints = etcd_->Endpoint()}));
    platform::os::FakeEnv env({{"NEROVA_SIM_ROOT", (dir_.Path() / "sim").string()}});
    NEROVA_ASSERT_OK_AND_ASSIGN(sim_, platform::hns::SimulatedHns::OpenFromEnv(env));
    NEROVA_ASSERT_OK_AND_ASSIGN(auto net, sim_->GetHns().CreateNetwork(wt::NetworkOf(wt::kNetwork, "L2Bridge")));
    for (const auto& [pod, ip] : std::map<std::string, std::string>{{"web", "10.244.1.5"}, {"db", "10.244.1.6"}}) {
      NEROVA_ASSERT_OK_AND_ASSIGN(auto ep, sim_->GetHns().CreateEndpoint(wt::EndpointOf(pod, net.id, ip)));
      ASSERT_TRUE(sim_->GetHns().HotAttachEndpoint("c-" + pod, ep.id));
      ASSERT_TRUE(sim_->GetHns().ApplyAclPolicies(ep.id, {wt::CniDefaultDeny()}));
      endpointOf_[pod] = ep.id;
    }

    Put("ClusterInformation", "", "default",
        R"({"spec":{"clusterGUID":"guid-1","clusterType":"k8s","datastoreReady":true}})");
    Put("IPPool", "", "pods", R"({"spec":{"cidr":"10.244.0.0/16","vxlanMode":"Never","ipipMode":"Never"}})");
    Put("Node", "", "node1", R"({"spec":{}})");
    Put("Node", "", "node2", R"({"spec":{}})");
    Put("Tier", "", "default", R"({"spec":{"order":1000000}})");
    Put("Profile", "", "kns.default", R"({"spec":{"labelsToApply":{"ns":"default"}}})");
    Pod("node1", "web", "10.244.1.5");
    Pod("node1", "db", "10.244.1.6");
    Pod("node2", "client", "10.244.2.7");
    Policy("GlobalNetworkPolicy", "default.web-from-client", 80);
    // A staged policy that would block the same traffic changes nothing.
    Put("StagedGlobalNetworkPolicy", "", "default.staged-block",
        R"({"spec":{"tier":"default","order":1,"selector":"app == 'web'","types":["Ingress"],)"
        R"("ingress":[{"action":"Deny"}]}})");

    healthPort_ = tests::FreeLoopbackPort();
    metricsPort_ = tests::FreeLoopbackPort();
    logFile_ = (dir_.Path() / "log" / "tovak.log").string();
  }

  // Writes the resource kind/ns/name whose document is body with the metadata added.
  void TearDown() override {
    if (HasFailure()) {
      const auto lines = tests::SplitLines(Log());
      for (size_t i = lines.size() > 80 ? lines.size() - 80 : 0; i < lines.size(); ++i) {
        std::fprintf(stderr, "agent log: %s\n", lines[i].c_str());
      }
      for (const auto& [pod, id] : endpointOf_) {
        if (auto acls = sim_->AclsOf(id)) {
          for (const std::string& rule : *acls) {
            std::fprintf(stderr, "%s acl: %s\n", pod.c_str(), rule.c_str());
          }
        }
      }
    }
  }

  void Put(const std::string& kind, const std::string& ns, const std::string& name, const std::string& body,
           const std::string& labels = "") {
    const model::Key key = model::ResourceKey{.name = name, .namespaceName = ns, .kind = kind};
    std::string doc = R"({"kind":")" + kind + R"(","apiVersion":"nerova.dev/v3","metadata":{"name":")" + name +
                      "\"" + (ns.empty() ? "" : R"(,"namespace":")" + ns + "\"") +
                      (labels.empty() ? "" : R"(,"labels":)" + labels) + "}," + body.substr(1);
    NEROVA_ASSERT_OK_AND_ASSIGN(model::Value value, model::ParseValue(key, doc));
    model::KVPair kv{.key = key, .value = std::move(value)};
    ASSERT_TRUE(backend_->Apply(Context::Background(), kv)) << doc;
  }
  void Delete(const std::string& kind, const std::string& name) {
    ASSERT_TRUE(backend_->Delete(Context::Background(), model::ResourceKey{.name = name, .kind = kind}, ""));
  }
  void Pod(const std::string& node, const std::string& pod, const std::string& ip) {
    Put("WorkloadEndpoint", "default", node + "-k8s-" + pod + "-eth0",
        R"({"spec":{"orchestrator":"k8s","node":")" + node + R"(","pod":")" + pod +
            R"(","endpoint":"eth0","interfaceName":"eth0","ipNetworks":[")" + ip + R"(/32"],)"
            R"("profiles":["kns.default"]}})",
        R"({"app":")" + pod + R"(","nerova.dev/namespace":"default","nerova.dev/orchestrator":"k8s"})");
  }
  void Policy(const std::string& kind, const std::string& name, int port) {
    Put(kind, "", name,
        R"({"spec":{"tier":"default","order":10,"selector":"app == 'web'","types":["Ingress"],)"
        R"("ingress":[{"action":"Allow","protocol":"TCP","source":{"selector":"app == 'client'"},)"
        R"("destination":{"ports":[)" +
            std::to_string(port) + "]}}]}}");
  }

  // The agent over etcd, or over the datastore that datastore names.
  void StartAgent(std::vector<std::string> extraEnv = {}, std::vector<std::string> datastore = {}) {
    if (datastore.empty()) {
      datastore = {"DATASTORE_TYPE=etcdv3", "ETCD_ENDPOINTS=" + etcd_->Endpoint()};
    }
    std::vector<std::string> env{"NEROVA_SIM_ROOT=" + (dir_.Path() / "sim").string(),
                                 "KUBE_NETWORK=nerova-.*",
                                 "TOVAK_TOVAKHOSTNAME=node1",
                                 "TOVAK_LOGFILEPATH=" + logFile_,
                                 "TOVAK_LOGSEVERITYSCREEN=Info",
                                 // The tests read the log: a loaded machine must not drop lines.
                                 "TOVAK_DEBUGDISABLELOGDROPPING=true",
                                 "TOVAK_HEALTHENABLED=true",
                                 "TOVAK_HEALTHHOST=127.0.0.1",
                                 "TOVAK_HEALTHPORT=" + std::to_string(healthPort_),
                                 "TOVAK_PROMETHEUSMETRICSENABLED=true",
                                 "TOVAK_PROMETHEUSMETRICSHOST=127.0.0.1",
                                 "TOVAK_PROMETHEUSMETRICSPORT=" + std::to_string(metricsPort_),
                                 "TOVAK_POLICYSYNCPATHPREFIX=" + (dir_.Path() / "policysync").string(),
                                 "NEROVA_NODENAME_FILE=" + (dir_.Path() / "nodename").string()};
    env.insert(env.end(), datastore.begin(), datastore.end());
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    NEROVA_ASSERT_OK_AND_ASSIGN(agent_, tests::StartedProcess::Start({NEROVA_WINDOWS_BINARY, "component", "tovak"},
                                                                     {.env = env, .timeout = 120s}));
  }

  std::string Health(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(healthPort_) + path;
  }

  // What the pod's endpoint does with a TCP packet from remote to port.
  bool Allows(const std::string& pod, const std::string& remote, uint16_t port) {
    acl::Packet packet{.direction = acl::Direction::kIn,
                       .protocol = acl::kProtocolTcp,
                       .localAddress = *acl::Ipv4Address::Parse(pod == "web" ? "10.244.1.5" : "10.244.1.6"),
                       .remoteAddress = *acl::Ipv4Address::Parse(remote),
                       .localPort = port,
                       .remotePort = 40000};
    auto verdict = sim_->Verdict(endpointOf_.at(pod), packet);
    EXPECT_TRUE(verdict) << verdict.error();
    return verdict && verdict->Allowed();
  }
  size_t RuleCount(const std::string& pod) {
    auto acls = sim_->AclsOf(endpointOf_.at(pod));
    return acls ? acls->size() : 0;
  }
  std::string Log() const { return tests::ReadFileOrEmpty(logFile_); }
  std::string LastLogLine() const {
    auto lines = tests::SplitLines(Log());
    while (!lines.empty() && lines.back().empty()) {
      lines.pop_back();
    }
    return lines.empty() ? "" : lines.back();
  }
  void AwaitLog(const std::string& text) {
    Await("\"" + text + "\" in the log", [&] { return Log().find(text) != std::string::npos; });
  }

  tests::TempDir dir_;
  std::unique_ptr<tests::EtcdServer> etcd_;
  std::shared_ptr<backend::api::Client> backend_;
  std::unique_ptr<platform::hns::SimulatedHns> sim_;
  std::map<std::string, std::string> endpointOf_;
  uint16_t healthPort_ = 0;
  uint16_t metricsPort_ = 0;
  std::string logFile_;
  std::unique_ptr<tests::StartedProcess> agent_;
};

TEST_F(AgentProcess, PolicyReachesTheHostsAclsAndFollowsEdits) {
  NEROVA_REQUIRE(tests::HaveCurl(), "curl", "curl");
  // Not ready while the host refuses every ACL: the dataplane has not applied its first pass.
  ASSERT_TRUE(sim_->FailAlways({.operation = platform::hns::kOpApplyAclPolicies, .message = "refused"}));
  StartAgent();
  Await("an unready answer", [&] { return tests::Curl(Health("/readiness")).status == 503; });
  EXPECT_EQ(tests::Curl(Health("/liveness")).status, 200);
  ASSERT_TRUE(sim_->Mutate([](platform::hns::SimState& s) { s.faults = {}; }));
  Await("readiness", [&] { return tests::Curl(Health("/readiness")).status == 200; });
  EXPECT_EQ(tests::Curl(Health("/liveness")).status, 200);
  Await("web's rules", [&] { return Allows("web", "10.244.2.7", 80); });

  // The policy: the remote client reaches web on 80 only; db, matched by no policy, only its
  // profile's default; the staged deny changes nothing.
  EXPECT_TRUE(Allows("web", "10.244.2.7", 80));
  EXPECT_FALSE(Allows("web", "10.244.2.7", 81));
  EXPECT_FALSE(Allows("web", "10.244.1.6", 80));
  EXPECT_FALSE(Allows("db", "10.244.2.7", 80));

  // The metrics: the host gauge, and a scrape promtool reads.
  const tests::CurlReply metrics = tests::Curl("http://127.0.0.1:" + std::to_string(metricsPort_) + "/metrics");
  ASSERT_EQ(metrics.status, 200) << metrics.err;
  EXPECT_NE(metrics.body.find("tovak_host{host=\"node1\"} 1"), std::string::npos);
  EXPECT_NE(metrics.body.find("tovak_calc_graph_output_events"), std::string::npos);
  EXPECT_NE(metrics.body.find("tovak_logs_dropped"), std::string::npos);
  tests::ExpectPromtoolReads(metrics.body);

  // A rule edit moves web's port; db's rules stay as they were.
  const auto dbRules = sim_->AclsOf(endpointOf_.at("db"));
  Policy("GlobalNetworkPolicy", "default.web-from-client", 8080);
  Await("the edited rule", [&] { return Allows("web", "10.244.2.7", 8080); });
  EXPECT_FALSE(Allows("web", "10.244.2.7", 80));
  EXPECT_EQ(sim_->AclsOf(endpointOf_.at("db")).value(), dbRules.value());

  // The deleted policy leaves web only its default.
  Delete("GlobalNetworkPolicy", "default.web-from-client");
  Await("the policy gone", [&] { return !Allows("web", "10.244.2.7", 8080); });

  const std::string log = Log();
  EXPECT_NE(agent_->Out().find("Tovak starting up"), std::string::npos);
  EXPECT_NE(log.find("Successfully loaded configuration."), std::string::npos);
  EXPECT_NE(log.find("Started the processing graph"), std::string::npos);

  // SIGTERM ends it at once with 1, the binder's sockets closed first.
  agent_->Signal(SIGTERM);
  NEROVA_ASSERT_OK_AND_ASSIGN(tests::ProcessResult ended, agent_->Wait());
  EXPECT_EQ(ended.exitCode, 1) << ended.err;
  EXPECT_NE(Log().find("Exiting immediately"), std::string::npos);
}

TEST_F(AgentProcess, AChangedAgentConfigurationRestartsIt) {
  StartAgent();
  AwaitLog("Started the processing graph");
  Await("web's rules", [&] { return RuleCount("web") > 1; });
  // A changed cluster GUID reaches the driver and applies without a restart.
  Put("ClusterInformation", "", "default",
      R"({"spec":{"clusterGUID":"guid-2","clusterType":"k8s","datastoreReady":true}})");
  Await("the new GUID at the driver", [&] {
    for (const std::string& line : tests::SplitLines(Log())) {
      if (line.find("Received ConfigUpdate update") != std::string::npos && line.find("guid-2") != std::string::npos) {
        return true;
      }
    }
    return false;
  });
  EXPECT_FALSE(agent_->Exited());
  Put("TovakConfiguration", "", "default", R"({"spec":{"logPrefix":"changed-prefix"}})");
  NEROVA_ASSERT_OK_AND_ASSIGN(tests::ProcessResult ended, agent_->Wait());
  EXPECT_EQ(ended.exitCode, kRestartExitCode) << ended.err;
  EXPECT_NE(LastLogLine().find("Exiting for config change"), std::string::npos) << LastLogLine();
}

TEST_F(AgentProcess, HangupRestartsIt) {
  StartAgent();
  AwaitLog("Started the processing graph");
  agent_->Signal(SIGHUP);
  NEROVA_ASSERT_OK_AND_ASSIGN(tests::ProcessResult ended, agent_->Wait());
  EXPECT_EQ(ended.exitCode, kRestartExitCode) << ended.err;
  EXPECT_NE(LastLogLine().find("Exiting for config change"), std::string::npos) << LastLogLine();
}

// The same node over the Kubernetes API server: namespaces, pods, nodes and a network policy
// written by kubectl, the pool as a custom resource.
TEST_F(AgentProcess, KubernetesNetworkPolicyReachesTheHostsAcls) {
  NEROVA_REQUIRE_KUBECTL();
  tests::k8s_apiserver::ApiServer server;
  NEROVA_ASSERT_OK_AND_ASSIGN(const std::string url, server.StartHttp());
  tests::k8s_apiserver::Kubectl kubectl(url);
  std::string manifests = R"(apiVersion: crd.nerova.dev/v1
kind: ClusterInformation
metadata: {name: default}
spec: {clusterGUID: guid-k8s, clusterType: k8s, datastoreReady: true}
---
apiVersion: crd.nerova.dev/v1
kind: Tier
metadata: {name: default}
spec: {order: 1000000}
---
apiVersion: crd.nerova.dev/v1
kind: IPPool
metadata: {name: pods}
spec: {cidr: 10.244.0.0/16, ipipMode: Never, vxlanMode: Never}
---
apiVersion: v1
kind: Node
metadata: {name: node1}
---
apiVersion: v1
kind: Node
metadata: {name: node2}
---
apiVersion: networking.k8s.io/v1
kind: NetworkPolicy
metadata: {name: web-from-client, namespace: default}
spec:
  podSelector: {matchLabels: {app: web}}
  policyTypes: [Ingress]
  ingress:
  - from: [{podSelector: {matchLabels: {app: client}}}]
    ports: [{protocol: TCP, port: 80}]
)";
  for (const auto& [pod, node, ip] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"web", "node1", "10.244.1.5"}, {"db", "node1", "10.244.1.6"}, {"client", "node2", "10.244.2.7"}}) {
    manifests += "---\napiVersion: v1\nkind: Pod\nmetadata:\n  name: " + pod +
                 "\n  namespace: default\n  labels: {app: " + pod + "}\n  annotations: {cni.nerova.dev/podIP: " + ip +
                 "/32}\nspec:\n  nodeName: " + node + "\n  containers: [{name: main, image: busybox}]\n";
  }
  NEROVA_ASSERT_OK_AND_ASSIGN(tests::ProcessResult applied, kubectl.Run({"apply", "-f", "-"}, manifests));
  ASSERT_EQ(applied.exitCode, 0) << applied.err;

  StartAgent({}, {"DATASTORE_TYPE=kubernetes", "KUBECONFIG=" + kubectl.Kubeconfig().string()});
  // (The namespace's profile alone would allow port 81 too.)
  Await("web's rules", [&] { return Allows("web", "10.244.2.7", 80) && !Allows("web", "10.244.2.7", 81); });
  EXPECT_FALSE(Allows("web", "10.244.2.7", 81));
  EXPECT_FALSE(Allows("web", "10.244.1.6", 80));
  EXPECT_TRUE(Allows("db", "10.244.2.7", 80));  // no policy selects db: its namespace allows

  // A port edit through kubectl moves the rule.
  NEROVA_ASSERT_OK_AND_ASSIGN(
      tests::ProcessResult patched,
      kubectl.Run({"patch", "networkpolicy", "web-from-client", "-n", "default", "--type=json", "-p",
                   R"([{"op":"replace","path":"/spec/ingress/0/ports/0/port","value":8080}])"}));
  ASSERT_EQ(patched.exitCode, 0) << patched.err;
  Await("the patched port", [&] { return Allows("web", "10.244.2.7", 8080); });
  EXPECT_FALSE(Allows("web", "10.244.2.7", 80));
}

// A workload's enforcer on its own socket gets its stream, and the statistics it reports reach
// flow collection.
TEST_F(AgentProcess, AWorkloadsEnforcerGetsItsStreamAndReportsStatistics) {
  NEROVA_REQUIRE(tests::HaveCurl(), "curl", "curl");
  const std::string python = tests::PythonWith({"google.protobuf", "grpc"});
  NEROVA_REQUIRE(!python.empty(), "python3 with the grpc module", "python3-grpcio");
  tests::TempDir generated;
  ASSERT_TRUE(tests::GeneratePythonProto(NEROVA_PROTOC, NEROVA_TOVAK_PROTO_DIR, "tovakbackend.proto",
                                         generated.Path()));
  const std::filesystem::path sync = dir_.Path() / "policysync";
  std::filesystem::create_directories(sync / "mount" / "uid-web");
  std::filesystem::create_directories(sync / "creds");
  std::ofstream(sync / "creds" / "uid-web.json") << R"({"uid":"uid-web","workload":"web","namespace":"default"})";

  StartAgent({"TOVAK_FLOWLOGSLOCALREPORTER=Enabled"});
  const std::string socket = (sync / "mount" / "uid-web" / "socket").string();
  Await("the workload's socket", [&] { return std::filesystem::exists(socket); });
  NEROVA_ASSERT_OK_AND_ASSIGN(
      tests::ProcessResult peer,
      tests::RunProcess({python, std::string(NEROVA_DAEMON_TESTDATA) + "/policysync_peer.py",
                         generated.Path().string(), socket, "10.244.2.7", "10.244.1.5", "80"},
                        {.timeout = 90s}));
  ASSERT_EQ(peer.exitCode, 0) << peer.err;
  EXPECT_NE(peer.out.find("msg workload_endpoint_update"), std::string::npos) << peer.out;
  EXPECT_NE(peer.out.find("msg in_sync"), std::string::npos) << peer.out;
  EXPECT_NE(peer.out.find("report True"), std::string::npos) << peer.out;

  const std::string metrics = "http://127.0.0.1:" + std::to_string(metricsPort_) + "/metrics";
  Await("the flow's record", [&] {
    return tests::Curl(metrics).body.find("\ntovak_collector_epstats 1\n") != std::string::npos;
  });
  const std::string scrape = tests::Curl(metrics).body;
  EXPECT_NE(scrape.find("tovak_collector_policy_eval_flows_total{reason=\"initial\"} 1"), std::string::npos)
      << scrape;
  tests::ExpectPromtoolReads(scrape);

  // SIGTERM: the binder closes the workload's socket before the process ends with 1.
  agent_->Signal(SIGTERM);
  NEROVA_ASSERT_OK_AND_ASSIGN(tests::ProcessResult ended, agent_->Wait());
  EXPECT_EQ(ended.exitCode, 1) << ended.err;
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_EQ(ended.err.find("Sanitizer"), std::string::npos) << ended.err;
  EXPECT_NE(LastLogLine().find("Exiting immediately"), std::string::npos) << LastLogLine();
}

// A fan-out cache address where nothing answers: the start gives up with the fatal line once
// 30 s have passed since the first attempt.
TEST_F(AgentProcess, AFanOutCacheThatNeverAnswersEndsIt) {
  const uint16_t port = tests::FreeLoopbackPort();  // claimed by this process, served by none
  StartAgent({"TOVAK_VUNDAADDR=127.0.0.1:" + std::to_string(port)});
  NEROVA_ASSERT_OK_AND_ASSIGN(tests::ProcessResult ended, agent_->Wait());
  EXPECT_EQ(ended.exitCode, 1) << ended.err;
  const std::string log = Log();
  EXPECT_NE(log.find("Connecting to Vunda."), std::string::npos);
  EXPECT_GE(tests::CountOccurrences(log, "Failed to connect to Vunda."), 2u);
  EXPECT_NE(log.find("Sleeping before Vunda connection retry..."), std::string::npos);
  EXPECT_NE(LastLogLine().find("Failed to connect to Vunda, giving up after timeout"), std::string::npos)
      << LastLogLine();
}

}  // namespace
}  // namespace nerova::tovak::daemon
