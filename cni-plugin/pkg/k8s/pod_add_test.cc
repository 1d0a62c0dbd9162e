// The pod add's main road, with etcd and with the Kubernetes datastore, and new sandboxes of a
// stored pod.
#include "cni-plugin/pkg/k8s/pod_testing.h"

#include "lib/backend/k8s/conversion/workload_endpoint.h"

#include <cctype>
#include <future>
#include <thread>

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
// One add is checked at each place it leaves a trace: the printed result, the simulated HNS
// endpoint and its ACLs, the stored workload endpoint and the recorded IPAM calls. The closing
// delete must find all of it under the same container.
TEST_F(Pod, AddWithEtcdGivesTheResultTheEndpointAndTheDefaultDeny) {
  NEROVA_ASSERT_OK_AND_ASSIGN(cni::ResultCurrent result, Add());

  ASSERT_EQ(result.interfaces.size(), 2u);
  const std::vector<hns::SimEndpoint> endpoints = EndpointsHolding("10.244.1.5");
  ASSERT_EQ(endpoints.size(), 1u);
  const hns::HnsEndpoint& hnsEndpoint = endpoints[0].endpoint;
  EXPECT_EQ(result.cniVersion, "1.1.0");
  // The expected name is computed from namespace and pod name alone, without the container ID. The
  // same value must appear as the result's first interface and as the endpoint's interfaceName.
  const std::string veth =
      backend::k8s::conversion::DefaultWorkloadEndpointConverter().VethNameForWorkload("ns1", "web");
  EXPECT_EQ(result.interfaces[0].name, veth);
  EXPECT_EQ(hnsEndpoint.name, "c1_nerova");
  EXPECT_EQ(result.interfaces[0].mac, "");
  EXPECT_EQ(result.interfaces[1].name, "eth0");
  EXPECT_EQ(result.interfaces[1].mac, hnsEndpoint.macAddress);
  EXPECT_EQ(result.interfaces[1].mtu, 1410);
  EXPECT_EQ(result.interfaces[1].sandbox, "/var/run/netns/c1");
  ASSERT_EQ(result.ips.size(), 1u);
  EXPECT_EQ(result.ips[0].address, "10.244.1.5/26");
  // The index counts into result.interfaces, so 1 ties the address to eth0 in the sandbox and not
  // to the host side at 0.
  EXPECT_EQ(result.ips[0].interfaceIndex, 1);
  EXPECT_EQ(hnsEndpoint.ipAddress, "10.244.1.5");

  // The default-deny ACL blocks a connection into the pod.
  hns::acl::Packet packet{.direction = hns::acl::Direction::kIn,
                          .protocol = hns::acl::kProtocolTcp,
                          .localAddress = *hns::acl::Ipv4Address::Parse("10.244.1.5"),
                          .remoteAddress = *hns::acl::Ipv4Address::Parse("10.244.2.9"),
                          .localPort = 80,
                          .remotePort = 40000};
  NEROVA_ASSERT_OK_AND_ASSIGN(hns::acl::Verdict verdict, sim_->Verdict(hnsEndpoint.id, packet));
  EXPECT_EQ(verdict.decision, hns::acl::Decision::kBlock);
  // The reason is checked too, so that a block which no rule decided would not pass for the
  // default deny.
  EXPECT_EQ(verdict.reason, hns::acl::Reason::kRule);

  std::optional<WorkloadEndpoint> wep = Stored(WepName());
  ASSERT_TRUE(wep);
  EXPECT_EQ(wep->metadata.name, WepName());
  EXPECT_EQ(wep->metadata.namespaceName, "ns1");
  EXPECT_EQ(wep->metadata.generateName, "web-");
  EXPECT_EQ(wep->metadata.labels.ToStdMap().at("app"), "web");
  EXPECT_EQ(wep->spec.endpoint, "eth0");
  EXPECT_EQ(wep->spec.node, "node1");
  EXPECT_EQ(wep->spec.orchestrator, "k8s");
  EXPECT_EQ(wep->spec.pod, "web");
  ASSERT_TRUE(wep->spec.ports && wep->spec.ports->size() == 1u);
  EXPECT_EQ((*wep->spec.ports)[0].name, "http");
  EXPECT_EQ((*wep->spec.ports)[0].port, 80);
  // The endpoint holds a host prefix although IPAM answered with /26: the result keeps the /26,
  // the HNS endpoint has the bare address, and only here is it /32.
  EXPECT_THAT(wep->spec.ipNetworks.value_or(std::vector<std::string>{}), ElementsAre("10.244.1.5/32"));
  EXPECT_EQ(wep->spec.serviceAccountName, "sa1");
  EXPECT_THAT(wep->spec.profiles.value_or(std::vector<std::string>{}), ElementsAre("kns.ns1", "ksa.ns1.sa1"));
  std::string mac = hnsEndpoint.macAddress;  // HNS writes "00-15-5D-..."; the endpoint holds "00:15:5d:..."
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold.
  for (char& ch : mac)
    ch = ch == '-' ? ':' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Without this, two empty addresses would compare equal on the next line and the check would
  // prove nothing.
  EXPECT_FALSE(mac.empty());
  EXPECT_EQ(wep->spec.mac, mac);
  EXPECT_EQ(wep->spec.interfaceName, veth);
  EXPECT_EQ(wep->spec.containerID, "c1");

  // The IPAM plugin was asked once, with what the add had read on its context, and the DEL of
  // the same container undoes it all.
  EXPECT_THAT(IpamCommands(), ElementsAre("ADD"));
  EXPECT_EQ(ipam_->calls[0].lookupPod, "web");
  EXPECT_EQ(ipam_->calls[0].lookupNamespace, "ns1");
  EXPECT_TRUE(ipam_->calls[0].lookupClients);
  // Emptying the record leaves only the delete's own calls for the next comparison.
  ipam_->calls.clear();
  ASSERT_OK(Del());
  EXPECT_FALSE(Stored(WepName()));
  EXPECT_TRUE(EndpointsHolding("10.244.1.5").empty());
  EXPECT_THAT(IpamCommands(), ElementsAre("DEL"));
  EXPECT_TRUE(logs_.Logged(log::Level::kInfo, "Teardown processing complete."));
}

TEST_F(Pod, PolicyOtherThanK8sReadsNoPodAndNamesTheNetworkAsProfile) {
  SeedPod("web", {{"cni.nerova.dev/ipAddrs", R"(["10.244.1.40"])"}, {"cni.nerova.dev/floatingIPs", R"(["1.2.3.4"])"}});
  // Requests made while seeding are dropped, so the loop below judges only those of the add.
  api_.ClearRequests();
  ASSERT_OK(Add({.policy = "none"}));
  for (const apiserver::RequestRecord& r : api_.Requests()) {
    EXPECT_THAT(r.path, ::testing::Not(HasSubstr("/pods"))) << r.method;
    EXPECT_THAT(r.path, ::testing::Not(HasSubstr("/namespaces/ns1"))) << r.method;
  }
  EXPECT_THAT(IpamCommands(), ElementsAre("ADD"));  // the annotation asked for nothing
  std::optional<WorkloadEndpoint> wep = Stored(WepName());
  ASSERT_TRUE(wep);
  EXPECT_FALSE(wep->metadata.labels.contains("app"));
  EXPECT_THAT(wep->spec.profiles.value_or(std::vector<std::string>{}), ElementsAre("nerova"));
  EXPECT_FALSE(wep->spec.ipNATs);
}

TEST_F(PodOnKubernetes, AddPatchesThePodAndStoresNoEndpoint) {
  api_.ClearRequests();
  ASSERT_OK(Add());
  std::vector<apiserver::RequestRecord> patches;
  for (const apiserver::RequestRecord& r : api_.Requests()) {
    if (r.method == "PATCH")
      patches.push_back(r);
  }
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].path, "/api/v1/namespaces/ns1/pods/web/status");
  EXPECT_EQ(patches[0].contentType, "application/strategic-merge-patch+json");
  // The body is compared as text, so the order of the annotation keys counts as well as their
  // values. The addresses are host prefixes, not the /26 of the IPAM answer.
  EXPECT_EQ(patches[0].body,
            R"({"metadata":{"annotations":{"cni.nerova.dev/containerID":"c1","cni.nerova.dev/podIP":"10.244.1.5/32",)"
            R"("cni.nerova.dev/podIPs":"10.244.1.5/32"}}})");
  // An empty key with --from-key selects the whole key space, so empty output means that the add
  // wrote nothing to etcd.
  NEROVA_ASSERT_OK_AND_ASSIGN(auto keys, etcd_.Get()->EtcdctlOk({"get", "", "--from-key", "--keys-only"}));
  EXPECT_EQ(keys, "");
}

TEST_F(PodOnKubernetes, AFailedEndpointWriteReleasesTheAddress) {
  // The status patch is the endpoint write on this datastore, so failing it breaks the add after
  // IPAM has already handed out an address. That is why a DEL follows the ADD below.
  api_.FailNext({.verb = "patch", .resource = "pods"},
                {.code = 500, .reason = "InternalError", .message = "etcd down"});
  Result<cni::ResultCurrent> got = Add();
  ASSERT_FALSE(got);
  EXPECT_TRUE(logs_.Logged(log::Level::kError, "Error creating/updating endpoint in datastore."));
  EXPECT_THAT(IpamCommands(), ElementsAre("ADD", "DEL"));
  // Only the address is given back: the HNS endpoint created before the failed write is still
  // there.
  EXPECT_EQ(EndpointsHolding("10.244.1.5").size(), 1u);
}

TEST_F(Pod, ANewSandboxOfAStoredPod) {
  // Its addresses are asked for again, and the endpoint moves to the new sandbox.
  ASSERT_OK(Add({.containerID = "c0"}));
  ipam_->calls.clear();
  NEROVA_ASSERT_OK_AND_ASSIGN(cni::ResultCurrent again, Add({.containerID = "c1"}));
  EXPECT_THAT(IpamCommands(), ElementsAre("ADD 10.244.1.5"));
  EXPECT_EQ(again.ips.at(0).address, "10.244.1.5/26");
  EXPECT_EQ(Stored(WepName())->spec.containerID, "c1");

  // Claimed by a newer sandbox meanwhile (code 101): released and failed.
  ipam_->calls.clear();
  ipam_->adds.push_back(ScriptedIpam::Fails(101, "address claimed by a newer sandbox"));
  Result<cni::ResultCurrent> claimed = Add({.containerID = "c2"});
  ASSERT_FALSE(claimed);
  ASSERT_NE(cni::FindCniError(claimed.error()), nullptr);
  EXPECT_EQ(cni::FindCniError(claimed.error())->Code(), 101u);
  // Any other error would release and then ask for new addresses. Code 101 stops after the
  // release, so no second ADD may appear in this list.
  EXPECT_THAT(IpamCommands(), ElementsAre("ADD 10.244.1.5", "DEL"));
  // The failed add of c2 must leave the endpoint with c1, the last sandbox that succeeded.
  EXPECT_EQ(Stored(WepName())->spec.containerID, "c1");

  // A KubeVirt launcher pod never reuses: the IPAM plugin keeps a machine's address itself.
  SeedPod("virt-launcher-vm1-abcde", {});
  // This first sandbox stores an endpoint with an address, so the second add has something it
  // could reuse. Its plain "ADD", with no address behind it, shows that it did not.
  ASSERT_OK(Add({.containerID = "v0", .pod = "virt-launcher-vm1-abcde"}));
  ipam_->calls.clear();
  ASSERT_OK(Add({.containerID = "v1", .pod = "virt-launcher-vm1-abcde"}));
  EXPECT_THAT(IpamCommands(), ElementsAre("ADD"));
}

}  // namespace
}  // namespace nerova::cni_plugin::k8s
