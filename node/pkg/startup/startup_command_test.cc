// The start-up command as a node runs it: its own process against a real etcd, the test
// Kubernetes API server over HTTP and the simulated HNS of one host folder.

#include "api/bgp_configuration.h"
#include "api/cluster_information.h"
#include "api/ipam.h"
#include "api/ippool.h"
#include "api/tovak_configuration.h"
#include "lib/apiconfig/config.h"
#include "lib/apis/internalapi/node.h"
#include "lib/clientv3/client.h"
#include "lib/ipam/interface.h"
#include "lib/ipam/ipam_client.h"
#include "lib/ipam/records.h"
#include "platform/hns/simulator.h"
#include "tests/support/etcd_server.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/k8s_apiserver/kubectl.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <thread>
#include <tuple>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace nerova::node::startup {
namespace {

using tests::k8s_apiserver::ApiServer;
using tests::k8s_apiserver::Json;
using tests::k8s_apiserver::ResourceId;

const ResourceId kNodes{"", "v1", "nodes"};
const ResourceId kConfigMaps{"", "v1", "configmaps"};

bool Has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

class StartupCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    NEROVA_REQUIRE_ETCD();
    auto etcd = tests::EtcdServer::Start();
    ASSERT_TRUE(etcd) << etcd.error();
    etcd_ = std::move(*etcd);
    apiconfig::NerovaAPIConfig config;
    config.spec.datastoreType = "etcdv3";
    config.spec.etcdConfig.etcdEndpoints = etcd_->Endpoint();
    auto client = clientv3::New(config);
    ASSERT_TRUE(client) << client.error();
    client_ = std::move(*client);

    SeedKubernetesNode("node-a");
    SeedKubernetesNode("k8s-node-a");
    auto url = server_.StartHttp();
    ASSERT_TRUE(url) << url.error();
    kubeconfig_ = dir_.Write("kubeconfig", tests::k8s_apiserver::KubeconfigFor(*url)).string();
  }

  void SeedKubernetesNode(const std::string& name) {
    Json node = {{"metadata", {{"name", name}}},
                 {"status", {{"addresses", Json::array({{{"type", "InternalIP"}, {"address", "10.0.0.5"}}})}}}};
    ASSERT_TRUE(server_.Seed(kNodes, node));
  }

  // The environment of a node named name, its host folder under the test's, and these
  // settings first (the first setting of a name wins).
  std::vector<std::string> NodeEnv(const std::string& name, std::vector<std::string> env) {
    std::vector<std::string> all = std::move(env);
    const std::string host = (dir_ / ("host-" + name)).string();
    all.insert(all.end(), {"NODENAME=" + name, "DATASTORE_TYPE=etcdv3", "ETCD_ENDPOINTS=" + etcd_->Endpoint(),
                           "KUBECONFIG=" + kubeconfig_, "NEROVA_SIM_ROOT=" + host,
                           "NEROVA_NODENAME_FILE=" + host + "/nodename",
                           "NEROVA_SHUTDOWN_TIMESTAMP_FILE=" + host + "/shutdownTS", "IP=10.0.0.5",
                           "NEROVA_NETWORKING_BACKEND=vxlan", "VXLAN_VNI=4096", "NEROVA_K8S_NODE_REF=", "AS=",
                           "IP6=", "WAIT_FOR_DATASTORE=", "KUBERNETES_SERVICE_HOST=", "CNI_COMMAND=",
                           "NEROVA_STARTUP_LOGLEVEL=info", "CLUSTER_TYPE="});
    std::vector<std::string> unique;
    std::map<std::string, int> seen;
    for (const std::string& entry : all) {
      if (!seen[entry.substr(0, entry.find('='))]++) {
        unique.push_back(entry);
      }
    }
    return unique;
  }

  // Runs "component node <leaf> <flags...>" as node name.
  tests::ProcessResult Command(const std::string& name, const std::string& leaf, std::vector<std::string> env,
                               std::vector<std::string> flags = {}) {
    std::filesystem::create_directories(dir_ / ("host-" + name));
    if (!server_.Stored(kNodes, "", name)) {
      SeedKubernetesNode(name);
    }
    std::vector<std::string> argv = {NEROVA_WINDOWS_BINARY, "component", "node", leaf};
    argv.insert(argv.end(), flags.begin(), flags.end());
    auto run = tests::RunProcess(argv, {.env = NodeEnv(name, std::move(env)),
                                        .workingDir = dir_.Path().string(),
                                        .timeout = std::chrono::seconds(120)});
    EXPECT_TRUE(run) << run.error();
    return run ? *run : tests::ProcessResult{};
  }

  tests::ProcessResult Startup(const std::string& name, std::vector<std::string> env,
                               std::vector<std::string> flags = {}) {
    return Command(name, "startup", std::move(env), std::move(flags));
  }

  // The NetworkUnavailable statuses patched on node name's status.
  std::vector<std::string> Patches(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& request : server_.Requests()) {
      if (request.method == "PATCH" && request.path == "/api/v1/nodes/" + name + "/status") {
        out.push_back(Json::parse(request.body)["status"]["conditions"][0]["status"].get<std::string>());
      }
    }
    return out;
  }

  // The switch an administrator flips: the IPAM engine's configuration, written from a host
  // that is not a Windows node (a Windows one may not even read it while it is off). On etcd
  // it is a record of its own, apart from the IPAMConfiguration resource start-up creates.
  void SetStrictAffinityOn() {
    const Context admin = stdx::context::WithValue(ctx_, ipam::kWindowsHostKey, std::string("linux"));
    auto set = client_->IPAM()->SetIPAMConfig(admin, {.strictAffinity = true, .autoAllocateBlocks = true});
    ASSERT_TRUE(set) << set.error();
  }

  int64_t EtcdRevision() {
    auto status = etcd_->EtcdctlOk({"endpoint", "status", "-w", "json"});
    EXPECT_TRUE(status) << status.error();
    return status ? nlohmann::json::parse(*status)[0]["Status"]["header"]["revision"].get<int64_t>() : -1;
  }

  std::vector<api::IPPool> Pools() {
    auto pools = client_->IPPools()->List(ctx_, {});
    EXPECT_TRUE(pools) << pools.error();
    return pools ? pools->items.value_or(std::vector<api::IPPool>{}) : std::vector<api::IPPool>{};
  }

  // The blocks affine to host, as the IPAM engine records them.
  int BlocksOf(const std::string& host) {
    auto keys = etcd_->EtcdctlOk({"get", "--prefix", "--keys-only", "/nerova/ipam/v2/host/" + host + "/ipv4/block/"});
    EXPECT_TRUE(keys) << keys.error();
    int n = 0;
    for (size_t at = keys ? keys->find("/block/") : std::string::npos; at != std::string::npos;
         at = keys->find("/block/", at + 1)) {
      ++n;
    }
    return n;
  }

  std::unique_ptr<platform::hns::SimulatedHns> Hns(const std::string& name) {
    auto sim = platform::hns::SimulatedHns::Open((dir_ / ("host-" + name) / "hns").string());
    EXPECT_TRUE(sim) << sim.error();
    return sim ? std::move(*sim) : nullptr;
  }

  tests::TempDir dir_;
  std::unique_ptr<tests::EtcdServer> etcd_;
  clientv3::InterfacePtr client_;
  ApiServer server_;
  std::string kubeconfig_;
  Context ctx_ = Context::Background();
};

// A fresh cluster: the first start-up gives it its default pool and configurations and the
// node its resource and name file, then ends at the network step because the new IPAM
// configuration has strict affinity off. With strict affinity on, the next start-up completes:
// the node's block (3 + 1 addresses reserved), the Overlay network "Nerova" on it with its VNI,
// the host endpoint and the node's tunnel fields. A third run with nothing new writes nothing.
TEST_F(StartupCommand, FreshClusterThenStrictAffinity) {
  tests::ProcessResult first = Startup("node-a", {"AS=65001", "NEROVA_K8S_NODE_REF=k8s-node-a"});
  EXPECT_EQ(first.exitCode, 1) << first.err;
  EXPECT_TRUE(Has(first.err, "Unable to ensure network for os")) << first.err;
  EXPECT_TRUE(Has(first.err, "global strict affinity should not be false for Windows node")) << first.err;
  EXPECT_TRUE(Has(first.err, "Terminating")) << first.err;

  const std::vector<api::IPPool> pools = Pools();
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_EQ(pools[0].metadata.name, "default-ipv4-ippool");
  EXPECT_EQ(pools[0].spec.cidr, "192.168.0.0/16");
  EXPECT_EQ(pools[0].spec.blockSize, 26);
  EXPECT_TRUE(pools[0].spec.natOutgoing);
  EXPECT_EQ(pools[0].spec.ipipMode, "Never");
  EXPECT_EQ(pools[0].spec.vxlanMode, "Never");

  auto global = client_->TovakConfigurations()->Get(ctx_, "default", {});
  ASSERT_TRUE(global) << global.error();
  ASSERT_TRUE(global->spec.reportingInterval);
  EXPECT_EQ(global->spec.reportingInterval->duration.count(), 0);
  EXPECT_EQ(global->spec.logSeverityScreen, "Info");
  auto perNode = client_->TovakConfigurations()->Get(ctx_, "node.node-a", {});
  ASSERT_TRUE(perNode) << perNode.error();
  EXPECT_EQ(perNode->spec.defaultEndpointToHostAction, "Return");
  EXPECT_TRUE(client_->BGPConfigurations()->Get(ctx_, "default", {}));
  auto ipam = client_->IPAMConfiguration()->Get(ctx_, "default", {});
  ASSERT_TRUE(ipam) << ipam.error();
  EXPECT_FALSE(ipam->spec.strictAffinity);
  EXPECT_TRUE(ipam->spec.autoAllocateBlocks);
  EXPECT_EQ(ipam->spec.maxBlocksPerHost, 0);
  EXPECT_EQ(ipam->spec.kubeVirtVMAddressPersistence, std::optional<std::string>("Enabled"));
  auto info = client_->ClusterInformation()->Get(ctx_, "default", {});
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->spec.clusterType, "win");
  EXPECT_EQ(tests::ReadFileOrEmpty(dir_ / "host-node-a" / "nodename"), "node-a");

  auto node = client_->Nodes()->Get(ctx_, "node-a", {});
  ASSERT_TRUE(node) << node.error();
  ASSERT_TRUE(node->spec.bgp);
  EXPECT_EQ(node->spec.bgp->ipv4Address, "10.0.0.5/32");
  ASSERT_TRUE(node->spec.bgp->asNumber);
  EXPECT_EQ(node->spec.bgp->asNumber->String(), "65001");
  ASSERT_TRUE(node->spec.orchRefs);
  ASSERT_EQ(node->spec.orchRefs->size(), 1u);
  EXPECT_EQ((*node->spec.orchRefs)[0].nodeName, "k8s-node-a");
  EXPECT_EQ((*node->spec.orchRefs)[0].orchestrator, "k8s");
  EXPECT_EQ(node->spec.ipv4VXLANTunnelAddr, "");

  SetStrictAffinityOn();
  tests::ProcessResult second = Startup("node-a", {"AS=65001", "NEROVA_K8S_NODE_REF=k8s-node-a"});
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_TRUE(Has(second.err, "Ensure network is done.")) << second.err;

  auto sim = Hns("node-a");
  ASSERT_TRUE(sim);
  auto network = sim->GetHns().GetNetworkByName("Nerova");
  ASSERT_TRUE(network) << network.error();
  EXPECT_EQ(network->type, "Overlay");
  ASSERT_TRUE(network->subnets);
  ASSERT_EQ(network->subnets->size(), 1u);
  // The network's subnet is the node's block: a /26 of the default pool whose first three
  // addresses and last one are reserved for the host.
  const std::string subnet = (*network->subnets)[0].addressPrefix;
  auto block = net::ParseCIDR(subnet);
  ASSERT_TRUE(block) << subnet;
  EXPECT_EQ(block->net.String(), subnet);
  EXPECT_TRUE(net::MustParseCIDR("192.168.0.0/16").Covers(block->net)) << subnet;
  EXPECT_TRUE(subnet.ends_with("/26")) << subnet;
  for (int n : {0, 1, 2, 3, 62, 63}) {
    SCOPED_TRACE(n);
    auto attributes = client_->IPAM()->GetAssignmentAttributes(ctx_, block->net.NthIP(n));
    const bool reserved = n < 3 || n == 63;
    ASSERT_EQ(static_cast<bool>(attributes), reserved) << (attributes ? "" : attributes.error().Message());
    if (reserved) {
      EXPECT_EQ(attributes->handleID, std::optional<std::string>("windows-reserved-ipam-handle"));
    }
  }
  ASSERT_TRUE((*network->subnets)[0].policies);
  EXPECT_TRUE(Has((*(*network->subnets)[0].policies)[0].text, "\"VSID\":4096"));
  auto endpoint = sim->GetHns().GetEndpointByName("Nerova_ep");
  ASSERT_TRUE(endpoint) << endpoint.error();

  node = client_->Nodes()->Get(ctx_, "node-a", {});
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ(node->spec.ipv4VXLANTunnelAddr, block->net.NthIP(1).String());
  EXPECT_EQ(node->spec.vxlanTunnelMACAddr.size(), 17u) << node->spec.vxlanTunnelMACAddr;

  // AS and the node reference make every start-up write the node; without them nothing is
  // written at all.
  const int64_t before = EtcdRevision();
  tests::ProcessResult third = Startup("node-a", {});
  EXPECT_EQ(third.exitCode, 0) << third.err;
  EXPECT_EQ(EtcdRevision(), before);

  tests::ProcessResult fourth = Startup("node-a", {"AS=65001"});
  EXPECT_EQ(fourth.exitCode, 0) << fourth.err;
  EXPECT_GT(EtcdRevision(), before);
}

// The backends: windows-bgp makes an L2Bridge network; none configures nothing and, with no
// node reference, does not even create the node; an unset backend and a VXLAN backend without
// a VNI end start-up at the network step after the defaults, the name file and (VNI) the block.
TEST_F(StartupCommand, Backends) {
  ASSERT_EQ(Startup("seed", {"NEROVA_NETWORKING_BACKEND=none", "IP=10.0.1.1"}).exitCode, 0);
  SetStrictAffinityOn();

  tests::ProcessResult bgp = Startup("node-bgp", {"NEROVA_NETWORKING_BACKEND=windows-bgp", "IP=10.0.1.2"});
  EXPECT_EQ(bgp.exitCode, 0) << bgp.err;
  EXPECT_TRUE(Has(bgp.err, "Backend networking is windows-bgp, ensure l2bridge network.")) << bgp.err;
  auto sim = Hns("node-bgp");
  ASSERT_TRUE(sim);
  auto network = sim->GetHns().GetNetworkByName("Nerova");
  ASSERT_TRUE(network) << network.error();
  EXPECT_EQ(network->type, "L2Bridge");

  tests::ProcessResult none = Startup("node-none", {"NEROVA_NETWORKING_BACKEND=none", "AS=65001"});
  EXPECT_EQ(none.exitCode, 0) << none.err;
  EXPECT_TRUE(Has(none.err, "Backend networking is none, no network setup needed.")) << none.err;
  auto noneNode = client_->Nodes()->Get(ctx_, "node-none", {});
  EXPECT_FALSE(noneNode);
  EXPECT_EQ(tests::ReadFileOrEmpty(dir_ / "host-node-none" / "nodename"), "node-none");
  EXPECT_EQ(BlocksOf("node-none"), 0);
  EXPECT_EQ(BlocksOf("node-bgp"), 1);

  tests::ProcessResult unset = Startup("node-unset", {"NEROVA_NETWORKING_BACKEND=", "IP=10.0.1.3"});
  EXPECT_EQ(unset.exitCode, 1) << unset.err;
  EXPECT_TRUE(Has(unset.err, "Invalid backend networking type")) << unset.err;
  EXPECT_TRUE(Has(unset.err, "Unable to ensure network for os")) << unset.err;
  EXPECT_EQ(tests::ReadFileOrEmpty(dir_ / "host-node-unset" / "nodename"), "node-unset");
  EXPECT_TRUE(client_->TovakConfigurations()->Get(ctx_, "node.node-unset", {}));

  const std::vector<std::tuple<std::string, std::string, std::string>> vnis = {
      {"node-novni", "VXLAN_VNI=", "IP=10.0.1.4"},
      {"node-badvni", "VXLAN_VNI=lots", "IP=10.0.1.5"},
      {"node-negvni", "VXLAN_VNI=-5", "IP=10.0.1.6"},
  };
  for (const auto& [name, vni, ip] : vnis) {
    SCOPED_TRACE(vni);
    tests::ProcessResult run = Startup(name, {vni, ip});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_TRUE(Has(run.err, "Unable to ensure network for os")) << run.err;
    EXPECT_TRUE(Has(run.err, "Backend networking is vxlan, ensure vxlan network.")) << run.err;
    if (vni == "VXLAN_VNI=-5") {
      EXPECT_TRUE(Has(run.err, "VXLAN_VNI -5 is negative")) << run.err;
    }
  }
  // Both claimed their block before the VNI was read; the unset backend claimed none.
  EXPECT_EQ(BlocksOf("node-novni"), 1);
  EXPECT_EQ(BlocksOf("node-badvni"), 1);
  EXPECT_EQ(BlocksOf("node-negvni"), 1);
  EXPECT_EQ(BlocksOf("node-unset"), 0);
}

// The Kubernetes inputs as the API server answers them.
TEST_F(StartupCommand, KubernetesInputs) {
  const Json kubeadm = {{"metadata", {{"name", "kubeadm-config"}, {"namespace", "kube-system"}}},
                        {"data", {{"ClusterConfiguration", "networking:\n  podSubnet: 10.244.0.0/16\n  dnsDomain: x\n"}}}};
  ASSERT_TRUE(server_.Seed(kConfigMaps, kubeadm));
  const Json rancher = {{"metadata", {{"name", "full-cluster-state"}, {"namespace", "kube-system"}}},
                        {"data", {{"state", "{}"}}}};
  ASSERT_TRUE(server_.Seed(kConfigMaps, rancher));
  const std::vector<std::string> none = {"NEROVA_NETWORKING_BACKEND=none"};

  // The cluster-state map forbidden: the kubeadm map still gives the pool and the cluster type.
  server_.FailNext({.verb = "get", .resource = "configmaps", .name = "full-cluster-state"},
                   {.code = 403, .reason = "Forbidden", .message = "no"});
  tests::ProcessResult forbidden = Startup("node-a", none);
  EXPECT_EQ(forbidden.exitCode, 0) << forbidden.err;
  EXPECT_TRUE(Has(forbidden.err, "Unauthorized to query rancher configmap, assuming not on rancher.")) << forbidden.err;
  EXPECT_TRUE(Has(forbidden.err, "found v4=10.244.0.0/16 in the kubeadm config map")) << forbidden.err;
  const std::vector<api::IPPool> pools = Pools();
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_EQ(pools[0].spec.cidr, "10.244.0.0/16");
  auto info = client_->ClusterInformation()->Get(ctx_, "default", {});
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->spec.clusterType, "kubeadm,win");

  struct Case {
    std::string map;
    int code;
    int exitCode;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"kubeadm-config", 401, 0, "Unauthorized to query kubeadm configmap, assuming not on kubeadm."},
      {"kubeadm-config", 403, 0, "Unauthorized to query kubeadm configmap, assuming not on kubeadm."},
      {"kubeadm-config", 500, 1, "failed to query kubeadm's config map"},
      {"full-cluster-state", 401, 0, "Unauthorized to query rancher configmap, assuming not on rancher."},
      {"full-cluster-state", 500, 1, "failed to query Rancher's cluster state config map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.map + " " + std::to_string(c.code));
    server_.FailNext({.verb = "get", .resource = "configmaps", .name = c.map},
                     {.code = c.code, .reason = c.code == 500 ? "InternalError" : "Unauthorized", .message = "no"});
    tests::ProcessResult run = Startup("node-a", none);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_TRUE(Has(run.err, c.line)) << run.err;
  }

  // The Kubernetes node object must be there.
  tests::ProcessResult missing = Startup("node-a", {"NEROVA_NETWORKING_BACKEND=none", "NEROVA_K8S_NODE_REF=nowhere"});
  EXPECT_EQ(missing.exitCode, 1) << missing.err;
  EXPECT_TRUE(Has(missing.err, "Failed to read Node from datastore")) << missing.err;

  // Without any Kubernetes configuration there are no inputs and start-up goes on.
  tests::ProcessResult noConfig = Startup("node-a", {"NEROVA_NETWORKING_BACKEND=none", "KUBECONFIG="});
  EXPECT_EQ(noConfig.exitCode, 0) << noConfig.err;
  EXPECT_FALSE(Has(noConfig.err, "kubeadm config map")) << noConfig.err;
}

// Only "true" makes start-up wait for the datastore.
TEST_F(StartupCommand, DatastoreWait) {
  for (const auto& [value, line] : std::vector<std::pair<std::string, std::string>>{
           {"true", "Datastore is ready"}, {"TRUE", "Skipping datastore connection test"},
           {"yes", "Skipping datastore connection test"}}) {
    SCOPED_TRACE(value);
    tests::ProcessResult run = Startup("node-a", {"NEROVA_NETWORKING_BACKEND=none", "WAIT_FOR_DATASTORE=" + value});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(Has(run.err, line)) << run.err;
    EXPECT_EQ(Has(run.err, "Datastore connection verified"), value == "true") << run.err;
  }
}

// Twenty nodes starting at once against one etcd, each on its own host: one default pool and
// one of each default configuration, a block and an Overlay network per node, and every
// start-up succeeds.
TEST_F(StartupCommand, TwentyAtOnce) {
  constexpr int kNodes = 20;
  SetStrictAffinityOn();
  std::vector<std::future<tests::ProcessResult>> runs;
  for (int i = 0; i < kNodes; ++i) {
    const std::string name = "node-" + std::to_string(i);
    SeedKubernetesNode("k8s-" + name);
    SeedKubernetesNode(name);
    std::filesystem::create_directories(dir_ / ("host-" + name));
    runs.push_back(std::async(std::launch::async, [this, name, i] {
      return Startup(name, {"NEROVA_K8S_NODE_REF=k8s-" + name, "IP=10.0.3." + std::to_string(i + 1)});
    }));
  }
  for (auto& run : runs) {
    tests::ProcessResult done = run.get();
    EXPECT_EQ(done.exitCode, 0) << done.err;
    EXPECT_FALSE(Has(done.err, "[ERROR]")) << done.err;
  }
  EXPECT_EQ(Pools().size(), 1u);
  auto configs = client_->TovakConfigurations()->List(ctx_, {});
  ASSERT_TRUE(configs) << configs.error();
  EXPECT_EQ(configs->items.value_or(std::vector<api::TovakConfiguration>{}).size(), 1u + kNodes);
  auto bgp = client_->BGPConfigurations()->List(ctx_, {});
  ASSERT_TRUE(bgp) << bgp.error();
  EXPECT_EQ(bgp->items.value_or(std::vector<api::BGPConfiguration>{}).size(), 1u);
  auto ipam = client_->IPAMConfiguration()->List(ctx_, {});
  ASSERT_TRUE(ipam) << ipam.error();
  EXPECT_EQ(ipam->items.value_or(std::vector<api::IPAMConfiguration>{}).size(), 1u);
  auto nodes = client_->Nodes()->List(ctx_, {});
  ASSERT_TRUE(nodes) << nodes.error();
  EXPECT_EQ(nodes->items.value_or(std::vector<apis::internalapi::Node>{}).size(), static_cast<size_t>(kNodes));
  std::set<std::string> subnets;
  for (int i = 0; i < kNodes; ++i) {
    const std::string name = "node-" + std::to_string(i);
    EXPECT_EQ(BlocksOf(name), 1) << name;
    auto sim = Hns(name);
    ASSERT_TRUE(sim);
    auto network = sim->GetHns().GetNetworkByName("Nerova");
    ASSERT_TRUE(network) << name << ": " << network.error();
    ASSERT_TRUE(network->subnets && !network->subnets->empty());
    subnets.insert((*network->subnets)[0].addressPrefix);
  }
  EXPECT_EQ(subnets.size(), static_cast<size_t>(kNodes));
}

}  // namespace
}  // namespace nerova::node::startup

namespace nerova::node::startup {
namespace {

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
