// The IPAM plugin's automatic assignment over a real etcd and the IPAM engine: the Windows
// block reservation, the family texts, the block limit and the one-sided undo.

#include "cni-plugin/pkg/ipamplugin/ipam_testing.h"

#include "cni-plugin/internal/pkg/utils/plugin_run_testing.h"
#include "cni-plugin/internal/pkg/utils/utils.h"
#include "cni-plugin/pkg/ipamplugin/ipam.h"
#include "tests/support/etcd_server.h"
#include "cni-plugin/pkg/ipamplugin/ipamplugin.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/errors/errors.h"
#include "lib/std/gofmt/gotime.h"
#include "platform/cni/error.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace nerova::cni_plugin::ipamplugin::testing {
namespace {

using namespace std::chrono_literals;

// Automatic assignment: the pod's IPv4 address from a new block whose first three and last
// addresses are reserved for the host; DEL gives it back; DEL again finds nothing.
TEST_F(IpamOps, AutomaticAssignmentReservesTheBlockEndsAndDelReleases) {
  auto result = AddOk(Args("c1", PodArgs("web-0")));
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->ips.size(), 1u);
  const std::string address = result->ips[0].address;
  EXPECT_TRUE(address.starts_with("10.65.") && address.ends_with("/26")) << address;
  ASSERT_EQ(result->routes.size(), 1u);
  EXPECT_EQ(result->routes[0].dst, address);

  const std::string ip = address.substr(0, address.find('/'));
  EXPECT_EQ(ByHandle("net1.c1"), std::vector<std::string>{ip});
  const backend::model::AllocationAttribute attr = Attr(ip);
  ASSERT_TRUE(attr.activeOwnerAttrs);
  EXPECT_EQ(attr.activeOwnerAttrs->at("node"), "node-1");
  EXPECT_EQ(attr.activeOwnerAttrs->at("pod"), "web-0");
  EXPECT_EQ(attr.activeOwnerAttrs->at("namespace"), "ns1");
  EXPECT_TRUE(stdx::gofmt::ParseTimeString(attr.activeOwnerAttrs->at("timestamp")));

  // The block as etcd holds it: ordinals 0, 1, 2 and 63 under the reserved handle.
  const net::IPNet block = *net::ParseCIDR(address)->net.Network();
  const std::string base = block.ip.String();
  for (int ordinal : {0, 1, 2, 63}) {
    const std::string reserved = block.NthIP(ordinal).String();
    const backend::model::AllocationAttribute r = Attr(reserved);
    EXPECT_EQ(r.handleID.value_or(""), "windows-reserved-ipam-handle") << reserved;
    ASSERT_TRUE(r.activeOwnerAttrs) << reserved;
    EXPECT_EQ(r.activeOwnerAttrs->at("note"), "windows host rsvd");
  }
  auto stored = etcd_->EtcdctlOk({"get", "--print-value-only",
                                  "/nerova/ipam/v2/assignment/ipv4/block/" + base + "-26"});
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_NE(stored->find("windows-reserved-ipam-handle"), std::string::npos) << *stored;
  EXPECT_NE(stored->find("windows host rsvd"), std::string::npos) << *stored;
  EXPECT_EQ(Handles(), (std::set<std::string>{"net1.c1"}));

  tests::LogCapture logs;
  ASSERT_TRUE(Del(ctx_, Args("c1", PodArgs("web-0"))));
  EXPECT_TRUE(ByHandle("net1.c1").empty());
  EXPECT_TRUE(Handles().empty());
  // Nothing left: both releases find their handle missing, and DEL still succeeds.
  ASSERT_TRUE(Del(ctx_, Args("c1", PodArgs("web-0"))));
  EXPECT_TRUE(logs.Logged(platform::log::Level::kWarning, "Asked to release address but it doesn't exist. Ignoring"));
  EXPECT_TRUE(logs.Logged(platform::log::Level::kDebug, "Asked to release address but it doesn't exist. Ignoring"));
}

// The CNI_ARGS texts of the two families, as a table: only "false" turns IPv4 off and only
// "true" turns IPv6 on; asking for nothing succeeds with nothing.
TEST_F(IpamOps, FamilyCountsFollowTheExactTexts) {
  struct Case {
    std::string ipam;
    int v4;
    int v6;
  };
  const std::vector<Case> cases = {
      {R"({"type":"nerova-ipam"})", 1, 0},
      {R"({"type":"nerova-ipam","assign_ipv4":"false"})", 0, 0},
      {R"({"type":"nerova-ipam","assign_ipv4":"False"})", 1, 0},
      {R"({"type":"nerova-ipam","assign_ipv4":"no"})", 1, 0},
      {R"({"type":"nerova-ipam","assign_ipv6":"True"})", 1, 0},
      {R"({"type":"nerova-ipam","assign_ipv6":"true"})", 1, 1},
      {R"({"type":"nerova-ipam","assign_ipv4":"false","assign_ipv6":"true"})", 0, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ipam);
    const std::string container = "f" + std::to_string(n++);
    auto result = AddOk(Args(container, PodArgs("web-0"), Conf(c.ipam)));
    ASSERT_TRUE(result) << result.error();
    int v4 = 0;
    int v6 = 0;
    for (const auto& ip : result->ips) (ip.address.find(':') == std::string::npos ? v4 : v6)++;
    EXPECT_EQ(v4, c.v4);
    EXPECT_EQ(v6, c.v6);
    EXPECT_EQ(result->routes.size(), result->ips.size());
    if (c.v6 == 1) {
      EXPECT_TRUE(result->ips.back().address.ends_with("/122")) << result->ips.back().address;
    }
    ASSERT_TRUE(Del(ctx_, Args(container, PodArgs("web-0"), Conf(c.ipam))));
  }
  EXPECT_TRUE(Handles().empty());
}

// With one network, a host keeps to one block: a full block gives the engine's block-limit
// error. When both families are wanted and no IPv4 address comes (the only block of the pool is
// another host's), the IPv6 address is given back and the IPv4 shortfall returned. Strict
// affinity off: the engine refuses.
TEST_F(IpamOps, SingleNetworkStopsAtOneBlockAndOneSidedAssignmentsAreUndone) {
  AddPool("small", "10.70.0.0/24", 29);
  const std::string single = R"({"type":"nerova-ipam","ipv4_pools":["small"]})";
  const std::string extra = R"(,"windows_use_single_network":true)";
  // A /29 keeps 4 of its 8 addresses for the host.
  for (int i = 0; i < 4; ++i) {
    auto result = AddOk(Args("s" + std::to_string(i), PodArgs("web-0"), Conf(single, extra)));
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->ips[0].address.starts_with("10.70.0.")) << result->ips[0].address;
  }
  auto full = Add(ctx_, Args("s4", PodArgs("web-0"), Conf(single, extra)));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "cannot allocate new block due to per host block limit");
  EXPECT_TRUE(ByHandle("net1.s4").empty());

  AddPool("tiny", "10.71.0.0/29", 29);
  apis::internalapi::Node other;
  other.metadata.name = "node-2";
  ASSERT_FALSE(client_->Nodes()->Create(ctx_, other, {}).error);
  ipam::AutoAssignResult taken = client_->IPAM()->AutoAssign(
      ctx_, {.num4 = 1, .handleID = std::string("other"), .hostname = "node-2",
             .ipv4Pools = {*net::ParseCIDR("10.71.0.0/29")->net.Network()},
             .intendedUse = std::string(api::kIPPoolAllowedUseWorkload)});
  ASSERT_FALSE(taken.error) << *taken.error;
  const std::string both = R"({"type":"nerova-ipam","ipv4_pools":["tiny"],"assign_ipv6":"true"})";
  tests::LogCapture logs;
  auto oneSided = Add(ctx_, Args("s5", PodArgs("web-0"), Conf(both)));
  ASSERT_FALSE(oneSided);
  EXPECT_TRUE(oneSided.error().Message().starts_with(
      "failed to request IPv4 addresses: Assigned 0 out of 1 requested IPv4 addresses"))
      << oneSided.error();
  EXPECT_TRUE(logs.Logged(platform::log::Level::kInfo,
                          "Assigned IPv6 addresses but failed to assign IPv4 addresses. Releasing 1 IPv6 addresses"));
  EXPECT_TRUE(ByHandle("net1.s5").empty()) << "the IPv6 address went back";
  EXPECT_EQ(Handles(), (std::set<std::string>{"net1.s0", "net1.s1", "net1.s2", "net1.s3", "other"}));

  StoreIPAMConfig(false);
  auto refused = Add(ctx_, Args("s6", PodArgs("web-0")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "global strict affinity should not be false for Windows node");
  StoreIPAMConfig(true);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Del(ctx_, Args("s" + std::to_string(i), PodArgs("web-0"))));
  ASSERT_TRUE(client_->IPAM()->ReleaseByHandle(ctx_, "other"));
  EXPECT_TRUE(Handles().empty());
}

// When the engine fails on IPv6 after it assigned IPv4, its error is returned as it is and the
// IPv4 address stays assigned (a later DEL of the sandbox releases it).
TEST_F(IpamOps, AnEngineErrorLeavesTheOtherFamilyAssigned) {
  const std::string conf = Conf(R"({"type":"nerova-ipam","assign_ipv6":"true","ipv6_pools":["fd00:99::/64"]})");
  auto failed = Add(ctx_, Args("k1", PodArgs("web-0"), conf));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "the given pool (fd00:99::/64) does not exist, or is not enabled");
  const std::vector<std::string> kept = ByHandle("net1.k1");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].starts_with("10.65.")) << kept[0];
  ASSERT_TRUE(Del(ctx_, Args("k1", PodArgs("web-0"), conf)));
  EXPECT_TRUE(Handles().empty());
}

}  // namespace
}  // namespace nerova::cni_plugin::ipamplugin::testing
