// A VXLAN node's tunnel address through start-up, the tunnel address allocator and pod adds,
// each run as the node runs them.

#include "cni-plugin/pkg/dataplane/windows/datastore.h"
#include "cni-plugin/pkg/dataplane/windows/windows_dataplane.h"
#include "lib/ipam/interface.h"
#include "node/pkg/startup/startup_command_testing.h"
#include "platform/hns/simulator.h"
#include "platform/log/log.h"
#include "platform/os/env.h"

#include <gtest/gtest.h>

namespace nerova::node::startup {
namespace {

using testing::StartupCommand;

// Start-up gives the node its host block's first address, which the engine holds for the host
// network. The allocator and the two pod adds after it keep that one address: the node is not
// written again and no allocator handle appears, whether or not a pool calls for VXLAN.
TEST_F(StartupCommand, TheHostBlockAddressStaysTheTunnelAddress) {
  SetStrictAffinityOn();
  tests::ProcessResult started = Startup("node-a", {});
  ASSERT_EQ(started.exitCode, 0) << started.err;
  auto node = client_->Nodes()->Get(ctx_, "node-a", {});
  ASSERT_TRUE(node) << node.error();
  const std::string tunnel = node->spec.ipv4VXLANTunnelAddr;
  ASSERT_FALSE(tunnel.empty());

  auto sim = Hns("node-a");
  ASSERT_TRUE(sim);
  auto network = sim->GetHns().GetNetworkByName("Nerova");
  ASSERT_TRUE(network && network->subnets && !network->subnets->empty());
  auto block = net::ParseCIDR((*network->subnets)[0].addressPrefix);
  ASSERT_TRUE(block);
  ASSERT_EQ(tunnel, block->net.NthIP(1).String());
  platform::os::FakeEnv hostEnv({{"NEROVA_SIM_ROOT", (dir_ / "host-node-a").string()}});
  auto host = cni_plugin::dataplane::windows::OpenWindowsHost(hostEnv);
  ASSERT_TRUE(host) << host.error();

  for (const bool vxlanPool : {false, true}) {
    SCOPED_TRACE(vxlanPool ? "a VXLAN pool" : "no VXLAN pool");
    if (vxlanPool) {
      api::IPPool pool = Pools().at(0);
      pool.spec.vxlanMode = "Always";
      ASSERT_FALSE(client_->IPPools()->Update(ctx_, pool, {}).error);
    }
    const int64_t before = EtcdRevision();
    tests::ProcessResult allocated = Command("node-a", "allocate-tunnel-addrs", {}, {"--run-once"});
    ASSERT_EQ(allocated.exitCode, 0) << allocated.err;
    EXPECT_TRUE(testing::Has(allocated.err, "Current address is the host block's reserved address")) << allocated.err;
    // Each pod add in VXLAN mode gives the node its block's first address again.
    for (int add = 0; add < 2; ++add) {
      ASSERT_TRUE(cni_plugin::dataplane::windows::EnsureVXLANTunnelAddr(
          ctx_, (*host)->Networking(), *client_, "node-a", block->net, "Nerova", platform::log::WithField("add", add)));
    }
    node = client_->Nodes()->Get(ctx_, "node-a", {});
    ASSERT_TRUE(node) << node.error();
    EXPECT_EQ(node->spec.ipv4VXLANTunnelAddr, tunnel);
    EXPECT_EQ(EtcdRevision(), before) << "nothing written by the allocator or the adds";
    auto handle = client_->IPAM()->IPsByHandle(ctx_, "vxlan-tunnel-addr-node-a");
    EXPECT_TRUE(!handle || handle->empty()) << "no allocator handle";
    auto attr = client_->IPAM()->GetAssignmentAttributes(ctx_, net::MustParseIP(tunnel));
    ASSERT_TRUE(attr) << attr.error();
    EXPECT_EQ(attr->handleID, std::optional<std::string>("windows-reserved-ipam-handle"));
  }
}

}  // namespace
}  // namespace nerova::node::startup
