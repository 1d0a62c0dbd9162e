// The start-up command as a node runs it: its own process against a real etcd, the test
// Kubernetes API server over HTTP and the simulated HNS of one host folder per node.

#include "api/bgp_configuration.h"
#include "api/cluster_information.h"
#include "api/ipam.h"
#include "api/ippool.h"
#include "api/tovak_configuration.h"
#include "lib/apis/internalapi/node.h"
#include "lib/clientv3/client.h"
#include "node/pkg/startup/startup_command_testing.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace nerova::node::startup {
namespace {

using testing::Has;
using testing::kConfigMaps;
using testing::kNodes;
using testing::StartupCommand;
using tests::k8s_apiserver::Json;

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

}  // namespace
}  // namespace nerova::node::startup
