/*
 * Runs the tunnel address update and the pool look-up against a real etcd, with the host's
 * networks simulated in memory. A test seeds an Overlay network in the simulator or pools in etcd,
 * makes the call, then checks what came back, the stored node, the store's revision or the
 * captured log lines. The etcd server is shared by the suite, so SetUp empties the key prefix
 * before each test. The two tests that store a node per table row empty it again for each row.
 */
#include "cni-plugin/pkg/dataplane/windows/datastore.h"

#include "api/ippool.h"
#include "cni-plugin/pkg/dataplane/windows/dataplane_testing.h"
#include "lib/apis/internalapi/node.h"
#include "lib/errors/errors.h"
#include "tests/support/etcd_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::cni_plugin::dataplane::windows {
namespace {

namespace hns = platform::hns;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::string_view kNetwork = "nerova-10-244-1-0";
// Serves as the network's management address and, by default, its provider address; the DR MAC is
// found only when the two match.
constexpr std::string_view kManagementIp = "10.0.0.4";
const Context kCtx = Context::Background();

// A real etcd for the suite; each test works on nodes and pools of its own names.
class OverEtcd : public SimulatedHostTest {
 protected:
  static void SetUpTestSuite() { etcd_.Start(); }
  static void TearDownTestSuite() { etcd_.Stop(); }

  // Connects a new client and deletes every key under /nerova/, since several tests store a node
  // of the same name, node-1.
  void SetUp() override {
    NEROVA_REQUIRE_ETCD();
    ASSERT_NE(etcd_.Get(), nullptr);
    apiconfig::NerovaAPIConfig config;
    config.spec.datastoreType = std::string(apiconfig::kEtcdV3);
    config.spec.etcdConfig.etcdEndpoints = etcd_.Get()->Endpoint();
    NEROVA_ASSERT_OK_AND_ASSIGN(client_, clientv3::New(config));
    ASSERT_OK(etcd_.Get()->EtcdctlOk({"del", "--prefix", "/nerova/"}));
  }
  void TearDown() override {
    // Null when set-up ended before the client was made.
    if (client_) {
      EXPECT_OK(client_->Close());
    }
  }

  // The Overlay network as the host shows it once set up: its management address, and in HCN
  // its provider address and DR MAC (none when drMac is empty).
  void SeedOverlay(std::string_view drMac, std::string_view providerAddress = kManagementIp) {
    ASSERT_OK(sim_->Mutate([&](hns::SimState& s) {
      hns::SimNetwork n;
      n.network.id = "5D8A5E3C-0B7F-4F47-9D53-1C2B3A4D5E6F";
      n.network.name = std::string(kNetwork);
      n.network.type = "Overlay";
      n.managementIp = std::string(kManagementIp);
      n.hcnPolicies.push_back({std::string(hns::kProviderAddress),
                               fmt::format(R"({{"ProviderAddress":"{}"}})", providerAddress)});
      if (!drMac.empty()) {
        n.hcnPolicies.push_back({std::string(hns::kDrMacAddress), fmt::format(R"({{"Address":"{}"}})", drMac)});
      }
      s.networks.push_back(n);
    }));
  }

  // Returns the node as stored, so that its resource version can be compared with a later read.
  apis::internalapi::Node CreateNode(std::string_view tunnelIp, std::string_view tunnelMac) {
    apis::internalapi::Node node;
    node.metadata.name = "node-1";
    node.spec.ipv4VXLANTunnelAddr = std::string(tunnelIp);
    node.spec.vxlanTunnelMACAddr = std::string(tunnelMac);
    auto created = client_->Nodes()->Create(kCtx, node, {});
    EXPECT_TRUE(created) << *created.error;
    return created.object.value_or(node);
  }
  apis::internalapi::Node StoredNode() {
    auto got = client_->Nodes()->Get(kCtx, "node-1", {});
    EXPECT_TRUE(got) << got.error();
    return got.value_or(apis::internalapi::Node{});
  }
  // The store's revision: it moves with every write, whatever the key.
  std::string Revision() {
    // Reading one key is enough: the response header carries the revision of the whole store,
    // whether or not the key exists.
    auto out = etcd_.Get()->EtcdctlOk({"get", "/nerova/none", "-w", "fields"});
    EXPECT_TRUE(out) << out.error();
    std::string text = out.value_or("");
    auto at = text.find("\"Revision\" : ");
    return at == std::string::npos ? text : text.substr(at, text.find('\n', at) - at);
  }
  Result<void> Ensure(std::string_view subnet = "10.244.1.0/26") {
    return EnsureVXLANTunnelAddr(kCtx, host_, *client_, "node-1", net::MustParseCIDR(subnet), kNetwork, log_);
  }
  void PutPool(std::string_view name, std::string_view cidr, bool natOutgoing) {
    api::IPPool pool{.metadata = {.name = std::string(name)}, .spec = {.cidr = std::string(cidr)}};
    pool.spec.natOutgoing = natOutgoing;
    auto created = client_->IPPools()->Create(kCtx, pool, {});
    ASSERT_TRUE(created) << *created.error;
  }

  static tests::SuiteEtcdServer etcd_;
  clientv3::InterfacePtr client_;
  tests::LogCapture logs_;
};
tests::SuiteEtcdServer OverEtcd::etcd_;

// Covers each way the two values can differ, plus the case where neither does. The simulator's MAC
// has dashes and capitals, 0E-2A-0A-F4-01-05, while the node must hold 0e:2a:0a:f4:01:05, so the
// equal case also shows that the comparison is made on the normalised form.
TEST_F(OverEtcd, TunnelAddressWrittenOnlyWhenItOrTheMacDiffers) {
  SeedOverlay("0E-2A-0A-F4-01-05");
  struct Case {
    std::string_view name, ip, mac;
    bool written;
  };
  const Case cases[] = {
      {"both missing", "", "", true},
      {"the MAC alone differs", "10.244.1.1", "0e:2a:0a:f4:01:99", true},
      {"the address alone differs", "10.244.9.1", "0e:2a:0a:f4:01:05", true},
      {"equal", "10.244.1.1", "0e:2a:0a:f4:01:05", false},
  };
  for (const Case& c : cases) {
    ASSERT_OK(etcd_.Get()->EtcdctlOk({"del", "--prefix", "/nerova/"}));
    const apis::internalapi::Node before = CreateNode(c.ip, c.mac);
    const std::string revision = Revision();
    // The capture keeps lines from earlier cases, so the check below is on the difference.
    const size_t macLines = logs_.Count(platform::log::Level::kDebug, "VXLAN tunnel MAC to be updated");
    ASSERT_OK(Ensure()) << c.name;
    const apis::internalapi::Node after = StoredNode();
    EXPECT_EQ(after.spec.ipv4VXLANTunnelAddr, "10.244.1.1") << c.name;
    EXPECT_EQ(after.spec.vxlanTunnelMACAddr, "0e:2a:0a:f4:01:05") << c.name;
    if (c.written) {
      EXPECT_NE(after.metadata.resourceVersion, before.metadata.resourceVersion) << c.name;
      EXPECT_EQ(logs_.Count(platform::log::Level::kDebug, "VXLAN tunnel MAC to be updated") - macLines,
                c.mac != "0e:2a:0a:f4:01:05" ? 1u : 0u)
          << c.name;
    } else {
      // An unchanged store revision rules out even a write of identical contents, which comparing
      // the fields would miss.
      EXPECT_EQ(Revision(), revision) << c.name;
    }
  }
}

TEST_F(OverEtcd, FailedDrMacLookUpWritesNothing) {
  struct Case {
    std::string_view name, drMac, providerAddress, error;
  };
  const Case cases[] = {
      {"no DR MAC", "", kManagementIp, "Could not find remote DR MAC for Management IP 10.0.0.4"},
      {"provider address of another host", "0E-2A-0A-F4-01-05", "10.0.0.9",
       "Could not find remote DR MAC for Management IP 10.0.0.4"},
  };
  for (const Case& c : cases) {
    // SeedOverlay appends, so the network of the previous case has to go first or two would share
    // the name.
    ASSERT_OK(sim_->Mutate([](hns::SimState& s) { s.networks.clear(); }));
    SeedOverlay(c.drMac, c.providerAddress);
    ASSERT_OK(etcd_.Get()->EtcdctlOk({"del", "--prefix", "/nerova/"}));
    CreateNode("", "");
    const std::string revision = Revision();
    Result<void> ensured = Ensure();
    ASSERT_FALSE(ensured) << c.name;
    EXPECT_EQ(ensured.error().Message(), c.error) << c.name;
    EXPECT_EQ(Revision(), revision) << c.name;
    EXPECT_EQ(StoredNode().spec.ipv4VXLANTunnelAddr, "") << c.name;
  }
}

TEST_F(OverEtcd, MissingNodeAndConcurrentWriterAreReturned) {
  SeedOverlay("0E-2A-0A-F4-01-05");
  Result<void> missing = Ensure();
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("node-1"));

  CreateNode("", "");
  // Another writer changes the node between this call's read and its update (the DR MAC
  // look-up runs in between).
  sim_->SetCallHookForTest([&](std::string_view operation) {
    // Fires on the network look-up, which comes after the node was read; the update then moves the
    // node's resource version on, and the one Ensure holds is stale.
    if (operation != hns::kOpGetNetworkByName) return;
    apis::internalapi::Node other = StoredNode();
    other.metadata.labels = std::map<std::string, std::string>{{"writer", "other"}};
    auto updated = client_->Nodes()->Update(kCtx, other, {});
    EXPECT_TRUE(updated) << *updated.error;
  });
  Result<void> raced = Ensure();
  // Left in place, the hook would cause another conflict in the last call.
  sim_->SetCallHookForTest(nullptr);
  ASSERT_FALSE(raced);
  EXPECT_NE(errors::As<errors::ErrorResourceUpdateConflict>(raced.error()), nullptr) << raced.error();
  EXPECT_EQ(StoredNode().spec.ipv4VXLANTunnelAddr, "");

  // A fresh call reads the node again, with the other writer's change, and so can update it.
  ASSERT_OK(Ensure());
  EXPECT_EQ(StoredNode().spec.ipv4VXLANTunnelAddr, "10.244.1.1");
}

TEST_F(OverEtcd, PoolsForAPodAddress) {
  PutPool("a-outside", "10.10.0.0/16", false);
  PutPool("b-pod", "10.244.0.0/16", false);
  PutPool("c-v6", "fd00:10::/64", true);
  // A pool stored with a CIDR no client would write.
  ASSERT_OK(etcd_.Get()->EtcdctlOk(
      {"put", "/nerova/resources/v3/nerova.dev/ippools/d-bad",
       R"({"kind":"IPPool","apiVersion":"nerova.dev/v3","metadata":{"name":"d-bad"},"spec":{"cidr":"10.300.0.0/16","natOutgoing":true}})"}));

  struct Case {
    std::string_view podIp;
    bool natOutgoing;
  };
  for (const Case& c : {Case{"10.244.1.5", false}, Case{"192.168.3.3", true}}) {
    NEROVA_ASSERT_OK_AND_ASSIGN(IPAMPools pools, LookupIPAMPools(kCtx, net::MustParseIP(c.podIp), *client_, log_));
    std::vector<std::string> cidrs;
    for (const net::IPNet& n : pools.cidrs) cidrs.push_back(n.String());
    EXPECT_THAT(cidrs, ElementsAre("10.10.0.0/16", "10.244.0.0/16", "fd00:10::/64")) << c.podIp;
    EXPECT_EQ(pools.natOutgoing, c.natOutgoing) << c.podIp;
  }
  // One warning for each of the two look-ups.
  EXPECT_EQ(logs_.Count(platform::log::Level::kWarning, "IP pool contained bad CIDR, ignoring", "rawCIDR=\"10.300.0.0/16\""),
            2u);
}

}  // namespace
}  // namespace nerova::cni_plugin::dataplane::windows
