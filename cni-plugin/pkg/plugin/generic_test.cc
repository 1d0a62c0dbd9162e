// ADD and DEL of generic workloads in process: what they store in etcd, in IPAM and in the
// simulated HNS, what they print, and what they wait for or refuse first.
#include "cni-plugin/pkg/plugin/generic_testing.h"

#include "api/cluster_information.h"
#include "api/profile.h"
#include "platform/hns/acl/evaluator.h"
#include "platform/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace nerova::cni_plugin::plugin::testing {
namespace {

namespace acl = platform::hns::acl;
namespace log = platform::log;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A TCP connection from elsewhere into the endpoint's address.
acl::Verdict Inbound(hns::SimulatedHns& sim, const hns::SimEndpoint& endpoint) {
  acl::Packet packet{.direction = acl::Direction::kIn,
                     .protocol = acl::kProtocolTcp,
                     .localAddress = *acl::Ipv4Address::Parse(endpoint.endpoint.ipAddress),
                     .remoteAddress = *acl::Ipv4Address::Parse("10.66.2.9"),
                     .localPort = 80,
                     .remotePort = 40000};
  Result<acl::Verdict> v = sim.Verdict(endpoint.endpoint.id, packet);
  EXPECT_TRUE(v) << v.error();
  return v.value_or(acl::Verdict{});
}

// ADD stores the endpoint, the handle's address and the HNS endpoint (denying by default),
// creates the network's profile, and prints a result without gateway whose interfaces are the
// host's and the container's; DEL removes all three, and a second DEL still succeeds.
TEST_F(CniGeneric, AddThenDelOfAGenericWorkload) {
  Request r;
  r.containerID = "0123456789abcdefghij";  // 20 characters: the host side takes 11 of them
  NEROVA_ASSERT_OK_AND_ASSIGN(cni::ResultCurrent result, Add(r));
  ASSERT_EQ(result.ips.size(), 1u);
  const std::string ip = AddressOf(result.ips[0].address);
  EXPECT_TRUE(ip.starts_with("10.65.")) << ip;
  EXPECT_EQ(result.ips[0].gateway, "") << "no gateway is printed";
  EXPECT_EQ(result.ips[0].interfaceIndex, 1);
  ASSERT_EQ(result.interfaces.size(), 2u);
  EXPECT_EQ(result.interfaces[0].name, "nevo0123456789a");
  EXPECT_EQ(result.interfaces[0].name.size(), 15u);
  EXPECT_EQ(result.interfaces[1].name, "eth0");
  EXPECT_EQ(result.interfaces[1].sandbox, "/var/run/netns/c1");
  EXPECT_FALSE(result.interfaces[1].mac.empty());

  EXPECT_THAT(Handles(), ElementsAre("net1.0123456789abcdefghij"));
  EXPECT_THAT(AddressesOf("net1.0123456789abcdefghij"), ElementsAre(ip));
  const std::optional<WorkloadEndpoint> wep = Stored(WepName(r));
  ASSERT_TRUE(wep);
  EXPECT_EQ(wep->typeMeta.kind, "WorkloadEndpoint");
  EXPECT_EQ(wep->spec.orchestrator, "cni");
  EXPECT_EQ(wep->spec.node, "node1");
  EXPECT_EQ(wep->spec.containerID, r.containerID);
  EXPECT_EQ(wep->spec.endpoint, "eth0");
  EXPECT_EQ(wep->spec.ipNetworks, std::vector<std::string>{ip + "/32"});
  EXPECT_EQ(wep->spec.profiles, std::vector<std::string>{"net1"});
  EXPECT_EQ(wep->spec.interfaceName, "nevo0123456789a");
  EXPECT_EQ(wep->spec.mac, result.interfaces[1].mac);

  const std::vector<std::string> holding = HnsEndpointsHolding(ip);
  ASSERT_EQ(holding.size(), 1u);
  for (const hns::SimEndpoint& e : HnsEndpoints()) {
    if (e.endpoint.ipAddress == ip) {
      const acl::Verdict inbound = Inbound(*sim_, e);
      EXPECT_FALSE(inbound.Allowed()) << inbound.Describe();
    }
  }

  const std::optional<api::Profile> profile = StoredProfile("net1");
  ASSERT_TRUE(profile);
  ASSERT_TRUE(profile->spec.ingress && profile->spec.ingress->size() == 1u);
  EXPECT_EQ((*profile->spec.ingress)[0].action, "Allow");
  EXPECT_EQ((*profile->spec.ingress)[0].source.selector, "has(net1)");
  ASSERT_TRUE(profile->spec.egress && profile->spec.egress->size() == 1u);
  EXPECT_EQ((*profile->spec.egress)[0].action, "Allow");
  EXPECT_EQ((*profile->spec.egress)[0].source.selector, "");
  ASSERT_TRUE(profile->spec.labelsToApply);
  EXPECT_EQ(profile->spec.labelsToApply->at("net1"), "");

  ASSERT_OK(Del(r));
  EXPECT_TRUE(Handles().empty());
  EXPECT_FALSE(Stored(WepName(r)));
  EXPECT_TRUE(HnsEndpointsHolding(ip).empty());
  EXPECT_TRUE(StoredProfile("net1")) << "the profile outlives its endpoints";

  // The endpoint is gone: DEL still releases and cleans up, and succeeds.
  ASSERT_OK(Del(r));
  EXPECT_TRUE(logs_.Logged(log::Level::kInfo, "Endpoint object does not exist, no need to clean up."));
  EXPECT_THAT(ipam_->Commands(), ElementsAre("ADD", "DEL", "DEL"));
}


// The first ADD of a network creates its profile; later ADDs leave it as it is, even when it
// was changed meanwhile. (Policy type "k8s" makes none: see the pod's test.)
TEST_F(CniGeneric, TheNetworkProfileIsCreatedOnceAndNeverUpdated) {
  ASSERT_OK(Add());
  std::optional<api::Profile> profile = StoredProfile("net1");
  ASSERT_TRUE(profile);
  profile->spec.labelsToApply = stdx::sortedmap::StringMap{{"net1", ""}, {"edited", "yes"}};
  auto edited = client_->Profiles()->Update(ctx_, *profile, {});
  ASSERT_FALSE(edited.error) << *edited.error;

  Request second;
  second.containerID = "c2";
  ASSERT_OK(Add(second));
  const std::optional<api::Profile> after = StoredProfile("net1");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->metadata.resourceVersion, edited->metadata.resourceVersion);
  EXPECT_EQ(logs_.Count(log::Level::kInfo, "Nerova CNI creating profile: net1"), 1u);

  for (const Request& r : {Request{}, second}) {
    ASSERT_OK(Del(r));
  }
  EXPECT_TRUE(Handles().empty());
  EXPECT_TRUE(AllEndpoints().empty());
}

// A stored endpoint of the workload is used as it is: no IPAM call, no HNS call; its profiles
// gain the network once, and the result lists its networks with both interfaces.
TEST_F(CniGeneric, AnExistingEndpointIsRewrittenWithoutIpamOrHns) {
  WorkloadEndpoint wep;
  wep.metadata.name = WepName();
  wep.metadata.namespaceName = "default";
  wep.spec.orchestrator = "cni";
  wep.spec.node = "node1";
  wep.spec.containerID = "c1";
  wep.spec.endpoint = "eth0";
  wep.spec.ipNetworks = std::vector<std::string>{"10.65.200.7/32"};
  wep.spec.profiles = std::vector<std::string>{"other"};
  wep.spec.interfaceName = "nevoc1";
  wep.spec.mac = "00-15-5D-00-00-09";
  auto created = client_->WorkloadEndpoints()->Create(ctx_, wep, {});
  ASSERT_FALSE(created.error) << *created.error;

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    NEROVA_ASSERT_OK_AND_ASSIGN(cni::ResultCurrent result, Add());
    ASSERT_EQ(result.ips.size(), 1u);
    EXPECT_EQ(result.ips[0].address, "10.65.200.7/32");
    EXPECT_EQ(result.ips[0].interfaceIndex, 1);
    ASSERT_EQ(result.interfaces.size(), 2u);
    EXPECT_EQ(result.interfaces[0].name, "nevoc1");
    EXPECT_EQ(result.interfaces[1].name, "eth0");
    EXPECT_EQ(result.interfaces[1].mac, "00-15-5D-00-00-09");
    EXPECT_EQ(Stored(WepName())->spec.profiles, (std::vector<std::string>{"other", "net1"}));
  }
  EXPECT_TRUE(ipam_->Commands().empty());
  EXPECT_EQ(HnsCalls(), 0u);
  EXPECT_EQ(logs_.Count(log::Level::kInfo, "Nerova CNI appending profile: net1\n"), 1u);
  EXPECT_EQ(logs_.Count(log::Level::kInfo, "Nerova CNI endpoint already has profile: net1\n"), 1u);
  EXPECT_TRUE(StoredProfile("net1")) << "the profile step runs for existing endpoints too";

  // A rewrite the datastore refuses (a profile name it does not accept) fails ADD, and
  // releases nothing: the endpoint's addresses were not this ADD's.
  Request refused;
  refused.name = "net_1";
  Result<cni::ResultCurrent> failed = Add(refused);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), HasSubstr("Profiles[2]"));
  EXPECT_TRUE(ipam_->Commands().empty());
  EXPECT_EQ(Stored(WepName())->spec.profiles, (std::vector<std::string>{"other", "net1"}));
  ASSERT_OK(Del());
  EXPECT_TRUE(AllEndpoints().empty());
}

// The Mesos labels become the endpoint's, sanitised, a later pair winning; the namespace
// label's pair names the endpoint's namespace instead, where DEL then finds it.
TEST_F(CniGeneric, MesosLabelsAndTheirNamespace) {
  Request r;
  r.conf = R"("args":{"org.apache.mesos":{"network_info":{"name":"net1","labels":{"labels":[)"
           R"({"key":"nerova.dev/namespace","value":"mesos-ns"},{"key":"app one","value":"web/front"},)"
           R"({"key":"app-one","value":"later"},{"key":"tier","value":"a//b"}]}}}},)";
  ASSERT_OK(Add(r));
  EXPECT_FALSE(Stored(WepName(r), "default"));
  const std::optional<WorkloadEndpoint> wep = Stored(WepName(r), "mesos-ns");
  ASSERT_TRUE(wep);
  EXPECT_EQ(wep->metadata.labels.at("app-one"), "later");
  EXPECT_EQ(wep->metadata.labels.at("tier"), "a.b");
  EXPECT_EQ(wep->metadata.labels.find("nerova.dev.namespace"), wep->metadata.labels.end());
  ASSERT_OK(Del(r));
  EXPECT_TRUE(AllEndpoints().empty());
  EXPECT_TRUE(Handles().empty());
}

struct MtuCase {
  std::string name;
  std::string file;
  std::string conf;
  int64_t mtu;
  std::string error = {};
};

// The MTU file fills an unset mtu; a set one keeps its value; a file that holds no number
// fails ADD before anything is assigned, even with mtu set.
TEST_F(CniGeneric, TheMtuFile) {
  for (const MtuCase& c : std::vector<MtuCase>{
           {"file with a line feed", "1400\n", "", 1400},
           {"mtu set", "1400\n", R"("mtu":1410,)", 1410},
           {"no file", "", "", 0},
           {"not a number", "abc", R"("mtu":1410,)", 0, "failed to read MTU file: "},
       }) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "mtu");
    if (!c.file.empty()) {
      dir_.Write("mtu", c.file);
    }
    Request r;
    r.conf = c.conf;
    Result<cni::ResultCurrent> result = Add(r);
    if (!c.error.empty()) {
      ASSERT_FALSE(result);
      EXPECT_THAT(result.error().Message(), ::testing::StartsWith(c.error));
      EXPECT_TRUE(Handles().empty());
      continue;
    }
    ASSERT_OK(result);
    ASSERT_EQ(result->interfaces.size(), 2u);
    EXPECT_EQ(result->interfaces[1].mtu, c.mtu);
    ASSERT_OK(Del(r));
  }
  EXPECT_EQ(ipam_->Commands(), (std::vector<std::string>{"ADD", "DEL", "ADD", "DEL", "ADD", "DEL"}));
}

struct RefusalCase {
  std::string name;
  std::string conf;
  std::string error;
};
// Refusals before any assignment: nothing is asked of IPAM or HNS, nothing is stored.
TEST_F(CniGeneric, RefusalsChangeNothing) {
  for (const RefusalCase& c : std::vector<RefusalCase>{
           {"device type", R"("device_type":"tap",)",
            R"(unknown device_type "tap" in CNI config (supported: "veth", "netkit"))"},
           {"addresses without IPAM", R"("feature_control":{"ip_addrs_no_ipam":true},)",
            "requested feature is not supported for this runtime: ip_addrs_no_ipam"},
       }) {
    SCOPED_TRACE(c.name);
    Request r;
    r.conf = c.conf;
    Result<cni::ResultCurrent> refused = Add(r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), c.error);
  }
  for (const char* device : {"veth", "netkit"}) {
    SCOPED_TRACE(device);
    Request r;
    r.conf = std::string(R"("device_type":")") + device + R"(",)";
    ASSERT_OK(Add(r));
    ASSERT_OK(Del(r));
  }
  EXPECT_EQ(ipam_->Commands(), (std::vector<std::string>{"ADD", "DEL", "ADD", "DEL"}));
  EXPECT_TRUE(AllEndpoints().empty());
}

// While the datastore is marked not ready, ADD and DEL refuse before touching anything; an
// absent flag counts as ready.
TEST_F(CniGeneric, TheNotReadyRefusal) {
  auto setReady = [&](std::optional<bool> ready) {
    Result<api::ClusterInformation> info = client_->ClusterInformation()->Get(ctx_, "default", {});
    ASSERT_OK(info);
    info->spec.datastoreReady = ready;
    auto updated = client_->ClusterInformation()->Update(ctx_, *info, {});
    ASSERT_FALSE(updated.error) << *updated.error;
  };
  setReady(false);
  Result<cni::ResultCurrent> added = Add();
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().Message(), "Nerova is currently not ready to process requests");
  Result<void> deleted = Del();
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().Message(), "Nerova is currently not ready to process requests");
  EXPECT_TRUE(logs_.Logged(log::Level::kInfo, "Upgrade may be in progress, ready flag is not set"));
  EXPECT_TRUE(ipam_->Commands().empty());
  EXPECT_EQ(HnsCalls(), 0u);

  setReady(std::nullopt);
  ASSERT_OK(Add());
  ASSERT_OK(Del());
}


// A configuration without a version prints the "0.2.0" form.
TEST_F(CniGeneric, AnUnversionedConfigurationPrintsTheOldestForm) {
  Request r;
  r.conf = R"("cniVersion":"",)";
  NEROVA_ASSERT_OK_AND_ASSIGN(std::string printed, AddPrinted(r));
  EXPECT_TRUE(printed.starts_with("{\n    \"cniVersion\": \"0.2.0\",\n    \"ip4\": {")) << printed;
  ASSERT_OK(Del(r));
}

// The printed result has no gateway, even when IPAM gave one.
TEST_F(CniGeneric, NoGatewayIsPrinted) {
  ipam_->RewriteNextAdd([](Result<std::string> real) -> Result<std::string> {
    NEROVA_TRY(std::string text, std::move(real));
    const size_t at = text.find(R"("address":)");
    return text.insert(at, R"("gateway":"10.65.0.1",)");
  });
  NEROVA_ASSERT_OK_AND_ASSIGN(std::string printed, AddPrinted());
  EXPECT_EQ(printed.find("gateway"), std::string::npos) << printed;
  EXPECT_NE(printed.find(R"("name": "nevoc1")"), std::string::npos) << "a short container ID is taken whole";
  EXPECT_TRUE(logs_.Logged(log::Level::kInfo, "Got result from IPAM plugin"));
  ASSERT_OK(Del());
}

}  // namespace
}  // namespace nerova::cni_plugin::plugin::testing
