// The CNI plugin as a container runtime runs it, through the Go CNI library: a generic
// workload on etcd and a Kubernetes pod on the Kubernetes datastore, at every version.

#include "cni-plugin/tests/cluster_testing.h"

#include "lib/ipam/interface.h"
#include "lib/std/gofmt/gotime.h"
#include "platform/hns/acl/evaluator.h"
#include "platform/hns/simulator.h"
#include "tests/support/results.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <set>

namespace nerova::cni_plugin::testing {
namespace {

namespace acl = platform::hns::acl;
namespace hns = platform::hns;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// The runtime's DNS as the Windows runtimes hand it over.
const json kDns = {{"servers", {"10.96.0.10"}}, {"domain", "cluster.test"}, {"searches", {"ns1.svc.cluster.test"}}};

class PluginRuntime : public Cluster {
 protected:
  /// The plugin's configuration: a pod's (policy "k8s") on the Kubernetes datastore, a
  /// generic workload's on etcd; the "dns" capability declared.
  json Plugin(const json& ipam = {{"type", "nerova-ipam"}}) const {
    json extra = {{"capabilities", {{"dns", true}}}};
    if (Kubernetes()) extra["policy"] = {{"type", "k8s"}};
    return PluginConf(ipam, extra);
  }

  /// The runtime arguments of container: a pod of ns1 on Kubernetes, none for a generic workload.
  CniRuntimeArgs Runtime(const std::string& container, const std::string& pod) {
    CniRuntimeArgs rt = Kubernetes() ? PodRuntime(container, pod) : CniRuntimeArgs{.containerID = container};
    rt.capabilityArgs = {{"dns", kDns}};
    return rt;
  }

  /// The addresses the endpoint record of container keeps: the workload endpoint's networks
  /// on etcd (a generic workload's in "default", a pod's in ns1), the pod's annotation on
  /// Kubernetes.
  std::vector<std::string> Recorded(const std::string& container, const std::string& pod) {
    std::vector<std::string> out;
    if (Kubernetes()) {
      std::optional<json> stored = api_.Stored(kPods, "ns1", pod);
      if (!stored) return {"no pod " + pod};
      const json annotations = (*stored)["metadata"].value("annotations", json::object());
      if (annotations.value("cni.nerova.dev/containerID", "") != container) return {};
      const std::string ip = annotations.value("cni.nerova.dev/podIP", "");
      if (!ip.empty()) out.push_back(ip.substr(0, ip.find('/')));
      return out;
    }
    for (const std::string ns : {"default", "ns1"}) {
      for (const apis::internalapi::WorkloadEndpoint& wep : Endpoints(ns)) {
        if (wep.spec.containerID != container) continue;
        for (const std::string& network : wep.spec.ipNetworks.value_or(std::vector<std::string>{})) {
          out.push_back(network.substr(0, network.find('/')));
        }
      }
    }
    return out;
  }

  /// The HNS endpoints holding ip.
  std::vector<hns::SimEndpoint> HnsHolding(const std::string& ip) {
    std::vector<hns::SimEndpoint> out;
    for (const hns::SimEndpoint& e : HnsEndpoints()) {
      if (e.endpoint.ipAddress == ip) out.push_back(e);
    }
    return out;
  }

  /// Whether a TCP connection from another workload into the endpoint is refused.
  bool DeniesInbound(const hns::SimEndpoint& endpoint) {
    auto sim = hns::SimulatedHns::Open(simRoot_ + "/hns");
    EXPECT_TRUE(sim) << sim.error();
    if (!sim) return false;
    const acl::Packet packet{.direction = acl::Direction::kIn,
                             .protocol = acl::kProtocolTcp,
                             .localAddress = *acl::Ipv4Address::Parse(endpoint.endpoint.ipAddress),
                             .remoteAddress = *acl::Ipv4Address::Parse("10.70.250.9"),
                             .localPort = 80,
                             .remotePort = 40000};
    Result<acl::Verdict> verdict = (*sim)->Verdict(endpoint.endpoint.id, packet);
    EXPECT_TRUE(verdict) << verdict.error();
    return verdict && !verdict->Allowed();
  }
};

// At every version: VERSION accepted, ADD's printed result read and cached with the addresses
// IPAM holds and the endpoint records, the runtime's DNS in it, CHECK from 0.4.0 on, the HNS
// endpoint denying by default; DEL twice leaves no handle, endpoint record or HNS endpoint.
TEST_P(PluginRuntime, AtEachVersionAddCheckAndDelRunThroughTheLibrary) {
  std::set<std::string> given;
  for (size_t i = 0; i < Versions().size(); ++i) {
    const std::string& version = Versions()[i];
    SCOPED_TRACE("cniVersion " + version);
    const std::string container = "sandbox" + std::to_string(i);
    const std::string pod = "web-" + std::to_string(i);
    if (Kubernetes()) SeedPod(pod);
    const CniRuntimeArgs rt = Runtime(container, pod);
    const json list = Conflist(version, Plugin());

    NEROVA_ASSERT_OK_AND_ASSIGN(std::vector<CniStep> added, runtime_.RunList(list, rt, {"validate", "add", "cached"}));
    ASSERT_THAT(added, SizeIs(3));
    EXPECT_EQ(added[0].error, "");
    EXPECT_THAT(added[0].capabilities, ElementsAre("dns"));
    ASSERT_EQ(added[1].error, "");
    EXPECT_EQ(added[1].cniVersion, version);
    EXPECT_EQ(added[2].error, "");
    EXPECT_EQ(added[2].current, added[1].current) << "the cached result is the printed one";
    const std::vector<std::string> addresses = ResultAddresses(added[1].current);
    ASSERT_THAT(addresses, SizeIs(1)) << added[1].current.dump();
    given.insert(addresses[0]);
    EXPECT_EQ(addresses, ByHandle("net1." + container));
    EXPECT_EQ(Recorded(container, pod), addresses);
    EXPECT_EQ(added[1].current.value("dns", json::object()).value("nameservers", json::array()),
              json::array({"10.96.0.10"}))
        << added[1].current.dump();
    const std::vector<hns::SimEndpoint> holding = HnsHolding(addresses[0]);
    ASSERT_THAT(holding, SizeIs(1));
    EXPECT_TRUE(DeniesInbound(holding[0]));

    NEROVA_ASSERT_OK_AND_ASSIGN(std::vector<CniStep> rest, runtime_.RunList(list, rt, {"check", "del", "del"}));
    ASSERT_THAT(rest, SizeIs(3));
    if (HasCheck(version)) {
      EXPECT_EQ(rest[0].error, "");
    } else {
      EXPECT_EQ(rest[0].error, "configuration version \"" + version + "\" does not support the CHECK command");
    }
    EXPECT_EQ(rest[1].error, "");
    EXPECT_EQ(rest[2].error, "") << "a second DEL";
    EXPECT_THAT(ByHandle("net1." + container), IsEmpty());
    EXPECT_THAT(Recorded(container, pod), IsEmpty());
    EXPECT_THAT(HnsHolding(addresses[0]), IsEmpty());
  }
  EXPECT_THAT(Handles(), IsEmpty());
  // Only the network's own host endpoint stays.
  for (const hns::SimEndpoint& e : HnsEndpoints()) {
    EXPECT_FALSE(given.contains(e.endpoint.ipAddress)) << e.endpoint.name << " holds " << e.endpoint.ipAddress;
  }
}

// A pod asking for the address a newer sandbox of it took after this ADD began gets code 101
// from the CNI plugin; the address stays with the newer sandbox.
TEST_P(PluginRuntime, AnAddressClaimedByANewerSandboxGivesCode101) {
  const std::string ip = "10.70.202.8";
  ASSERT_TRUE(api_.Seed(kPods, {{"metadata",
                                 {{"name", "web-0"},
                                  {"namespace", "ns1"},
                                  {"annotations", {{"cni.nerova.dev/ipAddrs", "[\"" + ip + "\"]"}}}}},
                                {"spec", {{"nodeName", "node-1"}, {"containers", json::array()}}}}));
  json plugin = PluginConf();
  plugin["policy"] = {{"type", "k8s"}};
  const json list = Conflist("1.0.0", plugin);
  NEROVA_ASSERT_OK_AND_ASSIGN(std::vector<CniStep> newer, runtime_.RunList(list, PodRuntime("newer", "web-0"), {"add"}));
  ASSERT_EQ(newer[0].error, "");
  ASSERT_EQ(ResultAddresses(newer[0].current), std::vector<std::string>{ip});

  // The newer sandbox's claim is dated after the next ADD starts.
  NEROVA_ASSERT_OK_AND_ASSIGN(backend::model::AllocationAttribute attr,
                              client_->IPAM()->GetAssignmentAttributes(ctx_, net::MustParseIP(ip)));
  ASSERT_TRUE(attr.activeOwnerAttrs);
  ipam::OwnerAttributes owner = *attr.activeOwnerAttrs;
  owner["timestamp"] = stdx::gofmt::FormatTimeString(std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now() + std::chrono::hours(1)));
  ASSERT_OK(client_->IPAM()->SetOwnerAttributes(ctx_, net::MustParseIP(ip), "net1.newer",
                                                {.activeOwnerAttrs = owner}, std::nullopt));

  NEROVA_ASSERT_OK_AND_ASSIGN(std::vector<CniStep> stale,
                              runtime_.RunList(list, PodRuntime("stale", "web-0"), {"add", "del"}));
  ASSERT_THAT(stale, SizeIs(2));
  EXPECT_EQ(stale[0].code, 101u) << stale[0].error;
  EXPECT_THAT(stale[0].error, ::testing::HasSubstr("address " + ip +
                                                   " was claimed by a newer sandbox of this pod after this ADD started"));
  EXPECT_EQ(stale[1].error, "") << "the runtime's DEL after the failed ADD";
  EXPECT_EQ(ByHandle("net1.newer"), std::vector<std::string>{ip});
  EXPECT_EQ(Recorded("newer", "web-0"), std::vector<std::string>{ip});

  NEROVA_ASSERT_OK_AND_ASSIGN(std::vector<CniStep> gone, runtime_.RunList(list, PodRuntime("newer", "web-0"), {"del"}));
  EXPECT_EQ(gone[0].error, "");
  EXPECT_THAT(Handles(), IsEmpty());
}

// With host-local as the IPAM plugin, the CNI plugin finds the real one in the runtime's
// folder: its address is in the result, the store and the HNS endpoint; DEL frees it. On the
// Kubernetes datastore host-local is given the node's pod CIDR.
TEST_P(PluginRuntime, TheRealHostLocalFromTheRuntimesFolder) {
  const std::string store = (dir_ / "host-local").string();
  // A generic workload's range spares the network's first addresses (its host endpoint takes
  // the second); a pod's range is made so by the plugin.
  json ipam = {{"type", "host-local"}, {"subnet", "10.70.250.0/24"}, {"rangeStart", "10.70.250.10"}, {"dataDir", store}};
  if (Kubernetes()) {
    ASSERT_TRUE(api_.Seed({"", "v1", "nodes"},
                          {{"metadata", {{"name", "node-1"}}},
                           {"spec", {{"podCIDR", "10.70.250.0/24"}, {"podCIDRs", {"10.70.250.0/24"}}}}}));
    ipam = {{"type", "host-local"}, {"subnet", "usePodCidr"}, {"dataDir", store}};
    SeedPod("web-0");
  }
  const json list = Conflist("1.0.0", Plugin(ipam));
  const CniRuntimeArgs rt = Runtime("hl1", "web-0");
  NEROVA_ASSERT_OK_AND_ASSIGN(std::vector<CniStep> added, runtime_.RunList(list, rt, {"add"}));
  ASSERT_EQ(added[0].error, "");
  const std::vector<std::string> addresses = ResultAddresses(added[0].current);
  ASSERT_THAT(addresses, SizeIs(1)) << added[0].current.dump();
  EXPECT_THAT(addresses[0], ::testing::StartsWith("10.70.250."));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(store) / "net1" / addresses[0]));
  EXPECT_THAT(HnsHolding(addresses[0]), SizeIs(1));
  EXPECT_THAT(Handles(), IsEmpty()) << "no address of the system's IPAM";

  NEROVA_ASSERT_OK_AND_ASSIGN(std::vector<CniStep> deleted, runtime_.RunList(list, rt, {"del", "del"}));
  EXPECT_EQ(deleted[0].error, "");
  EXPECT_EQ(deleted[1].error, "");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(store) / "net1" / addresses[0]));
  EXPECT_THAT(HnsHolding(addresses[0]), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Stores, PluginRuntime, kBothStores, StoreName);

}  // namespace
}  // namespace nerova::cni_plugin::testing
