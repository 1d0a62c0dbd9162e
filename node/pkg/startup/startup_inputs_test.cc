// The start-up command's Kubernetes inputs as the test API server answers them, its datastore
// wait, and twenty nodes starting at once against one etcd.

#include "api/bgp_configuration.h"
#include "api/cluster_information.h"
#include "api/ipam.h"
#include "api/ippool.h"
#include "api/tovak_configuration.h"
#include "lib/apis/internalapi/node.h"
#include "lib/clientv3/client.h"
#include "node/pkg/startup/startup_command_testing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <vector>

namespace nerova::node::startup {
namespace {

using testing::Has;
using testing::StartupCommand;

// The Kubernetes inputs as the API server answers them.
TEST_F(StartupCommand, KubernetesInputs) {
  SeedConfigMap("kubeadm-config", "ClusterConfiguration", "networking:\n  podSubnet: 10.244.0.0/16\n  dnsDomain: x\n");
  SeedConfigMap("full-cluster-state", "state", "{}");
  // With this backend start-up needs no network, so it can exit 0 although strict affinity was
  // never switched on.
  const std::vector<std::string> none = {"NEROVA_NETWORKING_BACKEND=none"};

  // The cluster-state map forbidden: the kubeadm map still gives the pool and the cluster type.
  server_.FailNext({.verb = "get", .resource = "configmaps", .name = "full-cluster-state"},
                   {.code = 403, .reason = "Forbidden", .message = "no"});
  // The first run in this cluster creates the pool, so it is the one that must see the kubeadm
  // subnet. The later runs find a pool already there.
  tests::ProcessResult forbidden = Startup("node-a", none);
  EXPECT_EQ(forbidden.exitCode, 0) << forbidden.err;
  EXPECT_TRUE(Has(forbidden.err, "Unauthorized to query rancher configmap, assuming not on rancher.")) << forbidden.err;
  EXPECT_TRUE(Has(forbidden.err, "found v4=10.244.0.0/16 in the kubeadm config map")) << forbidden.err;
  const std::vector<api::IPPool> pools = Pools();
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_EQ(pools[0].spec.cidr, "10.244.0.0/16");
  auto info = client_->ClusterInformation()->Get(ctx_, "default", {});
  ASSERT_TRUE(info) << info.error();
  // A cluster without the kubeadm map gets just "win". Here the readable map adds "kubeadm", while
  // the forbidden one adds nothing.
  EXPECT_EQ(info->spec.clusterType, "kubeadm,win");

  struct Case {
    std::string map;
    int code;
    int exitCode;
    std::string line;
  };
  // A refusal (401 or 403) counts as the platform not being in use, and start-up goes on with exit
  // code 0. A server error leaves the question open, so start-up ends with 1.
  const std::vector<Case> cases = {
      {"kubeadm-config", 401, 0, "Unauthorized to query kubeadm configmap, assuming not on kubeadm."},
      {"kubeadm-config", 403, 0, "Unauthorized to query kubeadm configmap, assuming not on kubeadm."},
      {"kubeadm-config", 500, 1, "failed to query kubeadm's config map"},
      {"full-cluster-state", 401, 0, "Unauthorized to query rancher configmap, assuming not on rancher."},
      {"full-cluster-state", 500, 1, "failed to query Rancher's cluster state config map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.map + " " + std::to_string(c.code));
    // Each injected failure must be used up by its own run. The 401 on full-cluster-state expects
    // exit code 0, which would not hold if the 500 on kubeadm-config before it were still in
    // force.
    server_.FailNext({.verb = "get", .resource = "configmaps", .name = c.map},
                     {.code = c.code, .reason = c.code == 500 ? "InternalError" : "Unauthorized", .message = "no"});
    tests::ProcessResult run = Startup("node-a", none);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_TRUE(Has(run.err, c.line)) << run.err;
  }

  // The Kubernetes node object must be there.
  tests::ProcessResult missing = Startup("node-a", {"NEROVA_NETWORKING_BACKEND=none", "NEROVA_K8S_NODE_REF=nowhere"});
  // Command seeds node-a but not the node named by the reference, so "nowhere" stays absent from
  // the API server.
  EXPECT_EQ(missing.exitCode, 1) << missing.err;
  EXPECT_TRUE(Has(missing.err, "Failed to read Node from datastore")) << missing.err;

  // Without any Kubernetes configuration there are no inputs and start-up goes on.
  tests::ProcessResult noConfig = Startup("node-a", {"NEROVA_NETWORKING_BACKEND=none", "KUBECONFIG="});
  EXPECT_EQ(noConfig.exitCode, 0) << noConfig.err;
  EXPECT_FALSE(Has(noConfig.err, "kubeadm config map")) << noConfig.err;
}

// Only "true" makes start-up wait for the datastore.
TEST_F(StartupCommand, DatastoreWait) {
  // The comparison is exact and case-sensitive: "TRUE" skips the wait just as "yes" does.
  for (const auto& [value, line] : std::vector<std::pair<std::string, std::string>>{
           {"true", "Datastore is ready"}, {"TRUE", "Skipping datastore connection test"},
           {"yes", "Skipping datastore connection test"}}) {
    SCOPED_TRACE(value);
    tests::ProcessResult run = Startup("node-a", {"NEROVA_NETWORKING_BACKEND=none", "WAIT_FOR_DATASTORE=" + value});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(Has(run.err, line)) << run.err;
    // This checks both directions: the line must appear for "true" and must be absent for the
    // other two values.
    EXPECT_EQ(Has(run.err, "Datastore connection verified"), value == "true") << run.err;
  }
}

// Twenty nodes starting at once against one etcd, each on its own host: one default pool and
// one of each default configuration, a block and an Overlay network per node, and every
// start-up succeeds.
TEST_F(StartupCommand, TwentyAtOnce) {
  // A plain count here, unrelated to testing::kNodes, which is the resource id of Kubernetes
  // nodes.
  constexpr int kNodes = 20;
  // NodeEnv's default backend is vxlan, and on a fresh cluster that ends at the network step while
  // strict affinity is off. It must therefore be on before the first launch.
  SetStrictAffinityOn();
  std::vector<std::future<tests::ProcessResult>> runs;
  for (int i = 0; i < kNodes; ++i) {
    const std::string name = "node-" + std::to_string(i);
    // Both objects are seeded before the thread starts: the one the reference names and the node's
    // own. Command then finds the latter stored and does not seed it from the thread.
    SeedKubernetesNode("k8s-" + name);
    SeedKubernetesNode(name);
    std::filesystem::create_directories(dir_ / ("host-" + name));
    // The async policy gives each run its own thread. The default policy could defer a run until
    // get(), and the nodes would then start one after another. The name is captured by value
    // because the loop's string is gone before the thread is done.
    runs.push_back(std::async(std::launch::async, [this, name, i] {
      return Startup(name, {"NEROVA_K8S_NODE_REF=k8s-" + name, "IP=10.0.3." + std::to_string(i + 1)});
    }));
  }
  for (auto& run : runs) {
    tests::ProcessResult done = run.get();
    EXPECT_EQ(done.exitCode, 0) << done.err;
    // The nodes compete to create the same defaults. A node that finds one already made must carry
    // on without logging an error, which the exit code alone would not show.
    EXPECT_FALSE(Has(done.err, "[ERROR]")) << done.err;
  }
  EXPECT_EQ(Pools().size(), 1u);
  auto configs = client_->TovakConfigurations()->List(ctx_, {});
  ASSERT_TRUE(configs) << configs.error();
  // One "default" and one "node.<name>" per node make 21.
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
    // The subnets are optional and may be empty, so both are checked before element 0 is read.
    ASSERT_TRUE(network->subnets && !network->subnets->empty());
    subnets.insert((*network->subnets)[0].addressPrefix);
  }
  // The set drops duplicates, so two nodes sharing a block would leave 19. Room is no concern: a
  // /16 pool cut into /26 blocks holds 1024 of them.
  EXPECT_EQ(subnets.size(), static_cast<size_t>(kNodes));
}

}  // namespace
}  // namespace nerova::node::startup
