// The pod add's annotations and its host-local configuration.
#include "cni-plugin/pkg/k8s/pod_testing.h"

#include "cni-plugin/internal/pkg/rawconf/rawconf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace nerova::cni_plugin::k8s {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// What the annotations make of the IPAM call, and the add's answer.
TEST_F(Pod, AnnotationTable) {
  const std::string p = "cni.nerova.dev/";
  // One row is one add of the pod "web" on an emptied datastore. A row with an error skips the
  // checks of the result, but its IPAM calls are compared all the same.
  struct Case {
    std::string name;
    // The keys are written out in full, with the annotation prefix in front.
    std::map<std::string, std::string> pod;
    std::map<std::string, std::string> ns;
    Request request;
    std::string error;                   // empty: the add succeeds
    // Only calls to "nerova-ipam" are recorded. The host-local rows therefore expect none, even
    // where the real plugin ran and gave an address.
    std::vector<std::string> ipam;       // the IPAM calls, each command and requested address
    std::string ipamSection;             // the first ADD's "ipam" section; empty: not checked
    std::vector<std::string> addresses;  // of the result, on success
    // The empty initializer lets rows leave this member out; only the rows that need a /32 set it.
    std::string gives{};                 // the IPAM plugin's address; empty: its default
  };
  const Case cases[] = {
      {"the pod's pools over the namespace's, the namespace's families still applying",
       {{p + "ipv4pools", R"(["pod-pool"])"}},
       {{p + "ipv4pools", R"(["ns-pool"])"}, {p + "ipv6pools", R"(["ns-v6"])"}, {p + "ipFamilies", R"(["IPv6"])"}},
       {},
       "",
       {"ADD"},
       R"({"assign_ipv4":"false","assign_ipv6":"true","ipv4_pools":["pod-pool"],"ipv6_pools":["ns-v6"],"type":"nerova-ipam"})",
       {"10.244.1.5/26"}},
      {"both families",
       {{p + "ipFamilies", R"(["IPv4","IPv6"])"}},
       {},
       {},
       "",
       {"ADD"},
       R"({"assign_ipv4":"true","assign_ipv6":"true","type":"nerova-ipam"})",
       {"10.244.1.5/26"}},
      {"an empty family list assigns neither",
       {{p + "ipFamilies", "[]"}},
       {},
       {},
       "",
       {"ADD"},
       R"({"assign_ipv4":"false","assign_ipv6":"false","type":"nerova-ipam"})",
       {"10.244.1.5/26"}},
      {"a family in lower case",
       {{p + "ipFamilies", R"(["ipv4"])"}},
       {},
       {},
       R"(error parsing ipFamilies: ["ipv4"])",
       {},
       "",
       {}},
      {"pools that are no JSON list", {{p + "ipv6pools", "ns-v6"}}, {}, {}, "json: ", {}, "", {}},
      {"pools of another IPAM type are not applied",
       {{p + "ipv4pools", R"(["pod-pool"])"}},
       {},
       {.ipam = HostLocal()},
       "",
       {},
       "",
       {"10.244.7.3/24"}},
      {"requested addresses",
       {{p + "ipAddrs", R"(["10.244.1.40","fd00::40"])"}},
       {},
       {},
       "",
       {"ADD 10.244.1.40", "ADD fd00::40"},
       "",
       {"10.244.1.40/26", "fd00::40/122"}},
      {"requested addresses with another IPAM type",
       {{p + "ipAddrs", R"(["10.244.1.40"])"}},
       {},
       {.ipam = HostLocal()},
       "ipAddrs is not compatible with configured IPAM: host-local",
       {},
       "",
       {}},
      {"addresses without IPAM, the feature off",
       {{p + "ipAddrsNoIpam", R"(["10.244.1.41"])"}},
       {},
       {},
       "requested feature is not enabled: ip_addrs_no_ipam",
       {},
       "",
       {}},
      {"addresses without IPAM with another IPAM type, the feature on",
       {{p + "ipAddrsNoIpam", R"(["10.244.1.41"])"}},
       {},
       {.conf = R"("feature_control":{"ip_addrs_no_ipam":true},)", .ipam = HostLocal()},
       "ipAddrsNoIpam is not compatible with configured IPAM: host-local",
       {},
       "",
       {}},
      {"both address annotations",
       {{p + "ipAddrs", R"(["10.244.1.40"])"}, {p + "ipAddrsNoIpam", R"(["10.244.1.41"])"}},
       {},
       {.conf = R"("feature_control":{"ip_addrs_no_ipam":true},)"},
       "can't have both annotations: 'ipAddrs' and 'ipAddrsNoIpam' in use at the same time",
       {},
       "",
       {}},
      {"floating IPs, the feature off: this add's address is released",
       {{p + "floatingIPs", R"(["1.2.3.4"])"}},
       {},
       {},
       "requested feature is not enabled: floating_ips",
       {"ADD", "DEL"},
       "",
       {}},
      {"floating IPs onto an address that is no host prefix: kept",
       {{p + "floatingIPs", R"(["1.2.3.4"])"}},
       {},
       {.conf = R"("feature_control":{"floating_ips":true},)"},
       "PodIP 10.244.1.5/26 is not a valid IPv4: Mask size is 26, not 32",
       {"ADD"},
       "",
       {}},
      {"floating IPs onto host prefixes",
       {{p + "floatingIPs", R"(["1.2.3.4"])"}},
       {},
       {.conf = R"("feature_control":{"floating_ips":true},)"},
       "",
       {"ADD"},
       "",
       {"10.244.1.5/32"},
       "10.244.1.5/32"},
      {"a floating IP of a family the pod has no address of: released",
       {{p + "floatingIPs", R"(["fd00::99"])"}},
       {},
       {.conf = R"("feature_control":{"floating_ips":true},)"},
       "floating IP fd00::99 has no IPv6 address of the pod to map onto",
       {"ADD", "DEL"},
       "",
       {},
       "10.244.1.5/32"},
      {"floating IPs that are no JSON list: released",
       {{p + "floatingIPs", "1.2.3.4"}},
       {},
       {.conf = R"("feature_control":{"floating_ips":true},)"},
       "failed to parse '1.2.3.4' as JSON",
       {"ADD", "DEL"},
       "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(etcd_.Get()->EtcdctlOk({"del", "", "--from-key"}));
    // The simulated host is emptied as well, so that no endpoint or network of an earlier row
    // meets the new add.
    ASSERT_OK(sim_->Mutate([](hns::SimState& s) {
      s.endpoints.clear();
      s.networks.clear();
    }));
    SeedPod("web", c.pod);
    SetNamespaceAnnotations(c.ns);
    ipam_ = ScriptedIpam::Install();
    if (!c.gives.empty())
      ipam_->adds.push_back(ScriptedIpam::Gives(c.gives));
    Result<cni::ResultCurrent> got = Add(c.request);
    // This comes before the error branch because failing rows differ in what they undo: "ADD",
    // "DEL" means the address was released, a lone "ADD" that it was kept, and an empty list that
    // the add failed before calling the plugin.
    EXPECT_EQ(IpamCommands(), c.ipam);
    // The comparison above does not stop the test, so the record may be empty here and must be
    // checked before its first entry is read.
    if (!c.ipamSection.empty() && !ipam_->calls.empty()) {
      Result<rawconf::Object> sent = rawconf::ParseObject(ipam_->calls[0].stdinData);
      ASSERT_TRUE(sent) << sent.error();
      // The section is compared as raw text, so member order and the quoted "true" and "false"
      // must match exactly.
      EXPECT_EQ((*sent)["ipam"].text, c.ipamSection);
    }
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    std::vector<std::string> addresses;
    for (const cni::IPConfig& ip : got->ips)
      addresses.push_back(ip.address);
    // The order counts: requested addresses appear in the result as the annotation lists them,
    // here IPv4 and then IPv6.
    EXPECT_EQ(addresses, c.addresses);
    if (c.pod.contains(p + "floatingIPs")) {
      std::optional<WorkloadEndpoint> wep = Stored(WepName());
      ASSERT_TRUE(wep && wep->spec.ipNATs);
      ASSERT_EQ(wep->spec.ipNATs->size(), 1u);
      EXPECT_EQ((*wep->spec.ipNATs)[0].internalIP, "10.244.1.5");
      EXPECT_EQ((*wep->spec.ipNATs)[0].externalIP, "1.2.3.4");
    }
  }
}

TEST_F(Pod, SourcePrefixesReachTheEndpoint) {
  SeedPod("web", {{"cni.nerova.dev/allowedSourcePrefixes", R"(["172.16.0.0/16"])"}});
  // No feature_control member is passed, unlike for floating IPs: the prefixes reach the endpoint
  // without one.
  ASSERT_OK(Add());
  std::optional<WorkloadEndpoint> wep = Stored(WepName());
  ASSERT_TRUE(wep);
  EXPECT_THAT(wep->spec.allowSpoofedSourcePrefixes.value_or(std::vector<std::string>{}), ElementsAre("172.16.0.0/16"));
}

TEST_F(Pod, HostLocalGetsTheNodesPodCidrsAndTheRoutesOfItsSection) {
  RecordingDataplane::Seen seen;
  std::string mac;
  // The recorder wraps the real dataplane instead of replacing it, so the sandbox is still
  // networked while the routes handed over are noted in seen.
  host_.dataplane = [&](const types::NetConf& conf, const log::Entry& logger) -> Result<dataplane::DataplanePtr> {
    NEROVA_TRY(dataplane::DataplanePtr real, dataplane::GetDataplane(conf, logger));
    return dataplane::DataplanePtr(std::make_unique<RecordingDataplane>(std::move(real), seen, mac));
  };
  const std::string dir = HostLocalDataDir();
  // The routes text is spliced in directly after dataDir, which is why it must bring its own
  // comma: ,"routes":null ends as "dataDir":"...","routes":null}.
  auto section = [&](const std::string& routes) {
    return R"({"type":"host-local","subnet":"usePodCidr","dataDir":")" + dir + R"(")" + routes + "}";
  };
  struct Case {
    std::string name;
    std::string routes;  // members after the section's own, each led by ","
    std::string conf;
    // Routes in the order the dataplane got them; left empty and not compared in the rows that
    // fail.
    std::vector<std::string> seen;
    std::string error;
  };
  // Configured routes take the place of the defaults, and include_default_routes puts both
  // defaults in front of them. A null list counts as none at all, while a wrong type is an error
  // that quotes the offending value.
  const Case cases[] = {
      {"no routes: the defaults", "", "", {"0.0.0.0/0", "::/0"}, ""},
      // Skipped here, but the real plugin refuses it.
      {"a route without dst", R"(,"routes":[{"gw":"10.244.7.1"}])", "", {}, "routes[0].dst: invalid CIDR address"},
      {"configured routes",
       R"(,"routes":[{"dst":"10.0.0.0/8"},{"dst":"fd00::/8"}])",
       "",
       {"10.0.0.0/8", "fd00::/8"},
       ""},
      {"the defaults in front",
       R"(,"routes":[{"dst":"10.0.0.0/8"}])",
       R"("include_default_routes":true,)",
       {"0.0.0.0/0", "::/0", "10.0.0.0/8"},
       ""},
      {"null routes", R"(,"routes":null)", "", {"0.0.0.0/0", "::/0"}, ""},
      {"routes that are no list",
       R"(,"routes":"10.0.0.0/8")",
       "",
       {},
       "failed to parse host-local IPAM routes section; expecting list, not: "},
      {"a dst that is no text",
       R"(,"routes":[{"dst":5}])",
       "",
       {},
       "invalid IPAM routes section; expecting 'dst' to be a string, not: 5"},
      {"a route that is no object",
       R"(,"routes":["10.0.0.0/8"])",
       "",
       {},
       "invalid IPAM routes section; expecting each route to be an object, not: \"10.0.0.0/8\""},
      {"a dst that is no CIDR", R"(,"routes":[{"dst":"10.0.0.0"}])", "", {}, "invalid CIDR address: 10.0.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(etcd_.Get()->EtcdctlOk({"del", "", "--from-key"}));
    // Without the reset, an add that never reached the dataplane would be judged by the routes of
    // the row before it.
    seen = {};
    // The pointer difference is the row's index, so the third row runs as "c-2"; it works only
    // because c is a reference into the array. Each row needs its own container ID because
    // host-local keeps its reservations on disk in dir, which all rows share.
    Result<cni::ResultCurrent> got =
        Add({.containerID = "c-" + std::to_string(&c - cases), .conf = c.conf, .ipam = section(c.routes)});
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(seen.routes, c.seen);
    EXPECT_FALSE(seen.skipHostRoutes);
    ASSERT_EQ(got->ips.size(), 1u);
    // Only the prefix is checked, since earlier reservations in the shared directory decide which
    // host address comes next.
    EXPECT_THAT(got->ips[0].address, ::testing::StartsWith("10.244.7."));  // from the node's pod CIDR
  }

  // A node of both families: the real plugin assigns from each.
  ASSERT_OK(etcd_.Get()->EtcdctlOk({"del", "", "--from-key"}));
  SeedNode({"10.244.7.0/24", "fd00:7::/64"});
  // host-local gives one address per range set, so two sets yield two addresses in the order of
  // the sets. "usePodCidr" stands for the node's IPv4 CIDR and "usePodCidrIPv6" for its IPv6 one.
  NEROVA_ASSERT_OK_AND_ASSIGN(
      cni::ResultCurrent dual,
      Add({.containerID = "c-dual",
           .ipam =
               R"({"type":"host-local","ranges":[[{"subnet":"usePodCidr"}],[{"subnet":"usePodCidrIPv6"}]],"dataDir":")" +
               dir + R"("})"}));
  ASSERT_EQ(dual.ips.size(), 2u);
  EXPECT_THAT(dual.ips[0].address, ::testing::StartsWith("10.244.7."));
  EXPECT_THAT(dual.ips[1].address, ::testing::StartsWith("fd00:7::"));

  // The node's pod CIDRs as the real plugin's configuration takes them.
  struct NodeCase {
    std::vector<std::string> podCIDRs;
    std::string error;
  };
  // One CIDR per family is the limit: the two-family node above passes, while two IPv4 ranges are
  // refused.
  const NodeCase nodes[] = {
      {{}, "no podCidr for node node1"},
      {{"10.244.7.0/24", "10.244.8.0/24"}, "ClusterCIDR contains two ranges of the same type"},
  };
  for (const NodeCase& n : nodes) {
    SCOPED_TRACE(::testing::PrintToString(n.podCIDRs));
    SeedNode(n.podCIDRs);
    Result<cni::ResultCurrent> got = Add({.containerID = "c-node", .ipam = section("")});
    ASSERT_FALSE(got);
    // The whole message is compared, not a part of it, so any text wrapped around these errors
    // would fail the test.
    EXPECT_EQ(got.error().Message(), n.error);
  }
}

}  // namespace
}  // namespace nerova::cni_plugin::k8s
