#include "cni-plugin/pkg/dataplane/windows/windows_dataplane.h"

#include "api/ippool.h"
#include "cni-plugin/pkg/dataplane/windows/dataplane_testing.h"
#include "cni-plugin/pkg/dataplane/windows/endpoint.h"
#include "lib/clientv3/client.h"
#include "platform/hns/acl/evaluator.h"
#include "platform/hns/simulator.h"
#include "tests/support/backend/in_memory_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

#include <absl/strings/str_replace.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace nerova::cni_plugin::dataplane::windows {
namespace {

namespace hns = platform::hns;
namespace acl = platform::hns::acl;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

const Context kCtx = Context::Background();
constexpr std::string_view kPodIp = "10.244.1.5";
constexpr std::string_view kHcnNamespace = "1f6b1a8e-4d1c-4c59-9d0f-5a1f4f1f9a77";

// What a request sets beside the defaults below.
struct Request {
  std::string mode = "";
  std::string extraConf = "";  // more members of the configuration, each followed by ","
  std::string netns = "none";
  std::string containerId = "c1";
  std::string address = "10.244.1.5/26";
};

class PodAdd : public SimulatedHostTest {
 protected:
  class TestHost final : public WindowsHost {
   public:
    TestHost(HostNetworking& n, platform::windows::NamedMutexes& m) : n_(n), m_(m) {}
    HostNetworking& Networking() override { return n_; }
    platform::windows::NamedMutexes& Mutexes() override { return m_; }

   private:
    HostNetworking& n_;
    platform::windows::NamedMutexes& m_;
  };

  void SetUp() override {
    NEROVA_ASSERT_OK_AND_ASSIGN(mutexes_, platform::windows::SimulatedNamedMutexes::Open(dir_.Path().string(), clock_));
    apiconfig::NerovaAPIConfig config;
    config.spec.datastoreType = std::string(apiconfig::kEtcdV3);
    client_ = clientv3::NewFromBackend(config, std::make_shared<tests::backend::InMemoryClient>());
    host_ = std::make_unique<TestHost>(SimulatedHostTest::host_, *mutexes_);
  }

  static std::string Conf(const Request& r) {
    return fmt::format(R"({{"cniVersion":"0.3.1","name":"nerova","type":"nerova","mode":"{}",{}
        "dns":{{"nameservers":["10.96.0.10"],"domain":"conf.local","search":["svc.cluster.local","cluster.local"]}}}})",
                       r.mode, r.extraConf);
  }

  void AddPool(std::string name, std::string cidr, bool natOutgoing) {
    api::IPPool pool{.metadata = {.name = std::move(name)}, .spec = {.cidr = std::move(cidr)}};
    pool.spec.natOutgoing = natOutgoing;
    auto created = client_->IPPools()->Create(kCtx, pool, {});
    ASSERT_TRUE(created) << *created.error;
  }


  Result<Networked> Add(const Request& r) {
    NEROVA_TRY(types::NetConf conf, stdx::json::Decode<types::NetConf>(Conf(r)));
    result_ = {};
    result_.ips = {platform::cni::IPConfig{.address = r.address}};
    result_.dns = {.nameservers = {"1.1.1.1"}, .domain = "ipam.local"};
    args_ = {.containerID = r.containerId, .netns = r.netns, .ifName = "eth0", .stdinData = Conf(r)};
    WindowsDataplane dp(conf, log_, *host_);
    return Drive([&] { return dp.DoNetworking(kCtx, *client_, args_, result_, "eth0", {}, {}, {}, false); });
  }

  // The bodies of the calls of op, each with the IDs of networks replaced by {net} and the
  // management address by {mgmt}.
  std::vector<std::string> Bodies(std::string_view op) {
    std::vector<std::string> out;
    auto snapshot = sim_->Snapshot();
    EXPECT_TRUE(snapshot) << snapshot.error();
    if (!snapshot) return out;
    const hns::SimState& state = *snapshot;
    std::vector<std::pair<std::string, std::string>> names{{state.managementIp, "{mgmt}"}};
    for (const hns::SimNetwork& n : state.networks) names.emplace_back(n.network.id, "{net}");
    for (const hns::CallRecord& c : state.calls) {
      if (c.operation == op) out.push_back(absl::StrReplaceAll(c.body, names));
    }
    return out;
  }

  hns::SimEndpoint Endpoint(std::string_view name) {
    auto state = sim_->Snapshot();
    EXPECT_TRUE(state) << state.error();
    if (state) {
      for (const hns::SimEndpoint& e : state->endpoints) {
        if (e.endpoint.name == name) return e;
      }
    }
    ADD_FAILURE() << "no endpoint " << name;
    return {};
  }
  std::vector<std::string> EndpointsHolding(std::string_view ip) {
    std::vector<std::string> out;
    auto state = sim_->Snapshot();
    EXPECT_TRUE(state) << state.error();
    for (const hns::SimEndpoint& e : state.value_or(hns::SimState{}).endpoints) {
      if (e.endpoint.ipAddress == ip) out.push_back(e.endpoint.name);
    }
    return out;
  }

  acl::Verdict Inbound(std::string_view endpointId) {
    acl::Packet packet{.direction = acl::Direction::kIn,
                       .protocol = acl::kProtocolTcp,
                       .localAddress = *acl::Ipv4Address::Parse(kPodIp),
                       .remoteAddress = *acl::Ipv4Address::Parse("10.244.2.9"),
                       .localPort = 80,
                       .remotePort = 40000};
    Result<acl::Verdict> v = sim_->Verdict(endpointId, packet);
    EXPECT_TRUE(v) << v.error();
    return v.value_or(acl::Verdict{});
  }

  std::vector<platform::windows::MutexAccessRecord> MutexLog() {
    if (!std::filesystem::exists(platform::windows::SimulatedNamedMutexes::AccessLogPath(dir_.Path().string()))) {
      return {};  // never taken
    }
    auto records = platform::windows::SimulatedNamedMutexes::ReadAccessLog(dir_.Path().string());
    EXPECT_TRUE(records) << records.error();
    return records.value_or(std::vector<platform::windows::MutexAccessRecord>{});
  }

  tests::LogCapture logs_;
  tests::TempDir dir_;
  std::unique_ptr<platform::windows::SimulatedNamedMutexes> mutexes_;
  clientv3::InterfacePtr client_;
  std::unique_ptr<TestHost> host_;
  platform::cni::ResultCurrent result_;
  platform::cni::CmdArgs args_;
};

// Clears what earlier cases left: networks, endpoints and the call log.
#define NEROVA_RESET_HOST() \
  ASSERT_OK(sim_->Mutate([](hns::SimState& s) { s.networks.clear(); s.endpoints.clear(); s.calls.clear(); }))

TEST_F(PodAdd, RequestBodiesByGenerationAndMode) {
  const std::string v2 = std::string(kHcnNamespace);
  const std::string kL2V1 =
      R"({"Name":"c1_nerova","VirtualNetwork":"{net}","Policies":[{"DestinationPrefix":"{mgmt}/32","NeedEncap":true,)"
      R"("Type":"ROUTE"}],"IPAddress":"10.244.1.5","DNSSuffix":"svc.cluster.local,cluster.local",)"
      R"("DNSServerList":"10.96.0.10","GatewayAddress":"10.244.1.2"})";
  const std::string kV2Tail =
      R"("IpConfigurations":[{"IpAddress":"10.244.1.5"}],"Dns":{"Domain":"conf.local","Search":["svc.cluster.local",)"
      R"("cluster.local"],"ServerList":["10.96.0.10"]},"Routes":[{"NextHop":"10.244.1.2","DestinationPrefix":"0.0.0.0/0"}],)"
      R"("SchemaVersion":{"Major":2,"Minor":0}})";
  const std::string kV1Acl =
      R"([{"Type":"ACL","Id":"CNIDefaultDenyAllPolicy","Protocol":256,"Action":"Block","Direction":"In",)"
      R"("RuleType":"Switch","Priority":65500}])";
  const std::string kV2Acl =
      R"(Update {"Policies":[{"Type":"ACL","Settings":{"Protocols":"256","Action":"Block","Direction":"In",)"
      R"("RuleType":"Switch","Priority":65500}}]})";
  struct Case {
    std::string name;
    Request request;
    std::string body;  // the container endpoint's create request
    std::string acl;   // the ACL request; empty: none
    std::string mac;   // empty: HNS chose it
  };
  const Case cases[] = {
      {"L2Bridge, version 1", {}, kL2V1, kV1Acl, ""},
      {"L2Bridge, version 2",
       {.netns = v2},
       R"({"Name":"c1_nerova","HostComputeNetwork":"{net}","Policies":[{"Type":"SDNRoute","Settings":)"
       R"({"DestinationPrefix":"{mgmt}/32","NeedEncap":true}}],)" + kV2Tail,
       kV2Acl, ""},
      {"VXLAN, version 1, default MAC prefix",
       {.mode = "vxlan", .extraConf = R"("vxlan_vni":4096,)"},
       R"({"Name":"c1_nerova","VirtualNetwork":"{net}","Policies":[{"Type":"PA","PA":"{mgmt}"}],)"
       R"("MacAddress":"0E-2A-0a-f4-01-05","IPAddress":"10.244.1.5","DNSSuffix":"svc.cluster.local,cluster.local",)"
       R"("DNSServerList":"10.96.0.10","GatewayAddress":"10.244.1.1"})",
       kV1Acl, "0E-2A-0a-f4-01-05"},
      {"VXLAN, version 2, own MAC prefix, loopback DSR",
       {.mode = "vxlan", .extraConf = R"("vxlan_mac_prefix":"0E-2B","windows_loopback_DSR":true,)", .netns = v2},
       R"({"Name":"c1_nerova","HostComputeNetwork":"{net}","Policies":[{"Type":"ProviderAddress","Settings":)"
       R"({"ProviderAddress":"{mgmt}"}},{"Type":"OutBoundNAT","Settings":{"Destinations":["10.244.1.5"]}}],)" +
           absl::StrReplaceAll(kV2Tail, {{"\"NextHop\":\"10.244.1.2\"", "\"NextHop\":\"10.244.1.1\""},
                                         {"\"SchemaVersion\"", "\"MacAddress\":\"0E-2B-0a-f4-01-05\",\"SchemaVersion\""}}),
       kV2Acl, "0E-2B-0a-f4-01-05"},
      {"L2Bridge, version 1, loopback DSR, no default deny",
       {.extraConf = R"("windows_loopback_DSR":true,"windows_disable_default_deny_all_policy":true,)"},
       absl::StrReplaceAll(kL2V1, {{R"("Type":"ROUTE"})", R"("Type":"ROUTE"},{"Type":"OutBoundNAT","Destinations":["10.244.1.5"]})"}}),
       "", ""},
      {"an application container, joining its sandbox's endpoint", {.netns = "container:c0", .containerId = "c2"}, "",
       kV1Acl, ""},
      {"runtime DNS with servers replaces the whole DNS part",
       {.extraConf = R"("runtimeConfig":{"dns":{"servers":["10.0.0.10"],"domain":"rt.local","searches":["a.local"],)"
                     R"("options":["ndots:5"]}},)",
        .netns = v2},
       R"({"Name":"c1_nerova","HostComputeNetwork":"{net}","Policies":[{"Type":"SDNRoute","Settings":)"
       R"({"DestinationPrefix":"{mgmt}/32","NeedEncap":true}}],"IpConfigurations":[{"IpAddress":"10.244.1.5"}],)"
       R"("Dns":{"Domain":"rt.local","Search":["a.local"],"ServerList":["10.0.0.10"],"Options":["ndots:5"]},)"
       R"("Routes":[{"NextHop":"10.244.1.2","DestinationPrefix":"0.0.0.0/0"}],"SchemaVersion":{"Major":2,"Minor":0}})",
       kV2Acl, ""},
      {"runtime DNS without servers leaves the configuration's",
       {.extraConf = R"("runtimeConfig":{"dns":{"domain":"rt.local","searches":["a.local"]}},)"}, kL2V1, kV1Acl, ""},
  };
  for (const Case& c : cases) {
    NEROVA_RESET_HOST();
    if (c.request.netns.starts_with("container:")) {
      // The sandbox's own add made the endpoint the application container joins.
      ASSERT_OK(Add({.containerId = "c0"})) << c.name;
      ASSERT_OK(sim_->Mutate([](hns::SimState& s) { s.calls.clear(); }));
    }
    Result<Networked> out = Add(c.request);
    ASSERT_TRUE(out) << c.name << ": " << out.error();
    EXPECT_EQ(out->hostIfName, "eth0") << c.name;
    const bool v1 = UsesHnsV1(c.request.netns);
    const std::string name = c.request.netns.starts_with("container:") ? "c0_nerova" : "c1_nerova";
    const hns::SimEndpoint endpoint = Endpoint(name);
    EXPECT_EQ(out->containerMac, endpoint.endpoint.macAddress) << c.name;
    if (!c.mac.empty()) {
      EXPECT_EQ(out->containerMac, c.mac) << c.name;
    }

    std::vector<std::string> created = Bodies(v1 ? hns::kOpCreateEndpoint : hns::kOpHcnCreateEndpoint);
    if (c.body.empty()) {
      EXPECT_TRUE(created.empty()) << c.name << ": the sandbox's endpoint is joined, not created";
      EXPECT_THAT(endpoint.endpoint.sharedContainers.value_or(std::vector<std::string>{}), ::testing::Contains("c2"))
          << c.name;
    } else {
      ASSERT_FALSE(created.empty()) << c.name;
      EXPECT_EQ(created.back(), c.body) << c.name;
    }
    std::vector<std::string> acls = Bodies(v1 ? hns::kOpAddEndpointPolicies : hns::kOpHcnApplyEndpointPolicy);
    if (c.acl.empty()) {
      EXPECT_TRUE(acls.empty()) << c.name;
    } else {
      EXPECT_THAT(acls, ::testing::ElementsAre(c.acl)) << c.name;
    }
    // The DNS the endpoint got is the one the CNI result reports.
    if (!v1) {
      EXPECT_EQ(endpoint.dns.serverList.value_or(std::vector<std::string>{}), result_.dns.nameservers) << c.name;
      EXPECT_EQ(endpoint.dns.domain, result_.dns.domain) << c.name;
    } else {
      EXPECT_EQ(result_.dns.nameservers, std::vector<std::string>{"10.96.0.10"}) << c.name;
      EXPECT_EQ(result_.dns.domain, "conf.local") << c.name;
    }
  }
}

TEST_F(PodAdd, SdnRouteSettingsKeepTheirBlanks) {
  ASSERT_OK(Add({.netns = std::string(kHcnNamespace)}));
  const hns::SimEndpoint endpoint = Endpoint("c1_nerova");
  ASSERT_FALSE(endpoint.hcnPolicies.empty());
  EXPECT_EQ(endpoint.hcnPolicies[0].type, "SDNRoute");
  EXPECT_EQ(endpoint.hcnPolicies[0].settings, R"({"DestinationPrefix": "10.0.0.4/32", "NeedEncap": true})");
}

TEST_F(PodAdd, NatExceptionsFollowThePodsPool) {
  struct Case {
    std::string name;
    bool podPoolNats;
    std::string policies;  // the configured endpoint policies
    std::string v1;        // the OutBoundNAT policy sent; empty: none
  };
  const Case cases[] = {
      {"NAT outgoing on, two pools", true, "",
       R"({"ExceptionList":["10.10.0.0/16","10.244.0.0/16"],"Type":"OutBoundNAT"})"},
      {"a configured exception list is kept first", true,
       R"("policies":[{"name":"EndpointPolicy","value":{"Type":"OutBoundNAT","ExceptionList":["192.168.0.0/16"]}}],)",
       R"({"ExceptionList":["192.168.0.0/16","10.10.0.0/16","10.244.0.0/16"],"Type":"OutBoundNAT"})"},
      {"NAT outgoing off drops a configured one", false,
       R"("policies":[{"name":"EndpointPolicy","value":{"Type":"OutBoundNAT","ExceptionList":["192.168.0.0/16"]}}],)",
       ""},
  };
  for (const Case& c : cases) {
    ASSERT_OK(client_->Close());
    SetUp();
    NEROVA_RESET_HOST();
    AddPool("a-other", "10.10.0.0/16", !c.podPoolNats);
    AddPool("b-pods", "10.244.0.0/16", c.podPoolNats);
    for (const std::string& netns : {std::string("none"), std::string(kHcnNamespace)}) {
      ASSERT_OK(Add({.extraConf = c.policies, .netns = netns})) << c.name;
      const hns::SimEndpoint endpoint = Endpoint("c1_nerova");
      std::vector<std::string> sent;
      if (netns == "none") {
        for (const auto& p : endpoint.endpoint.policies.value_or(std::vector<stdx::json::RawJson>{})) {
          if (p.text.find("OutBoundNAT") != std::string::npos) sent.push_back(p.text);
        }
        EXPECT_EQ(sent, c.v1.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.v1}) << c.name;
      } else {
        for (const auto& p : endpoint.hcnPolicies) {
          if (p.type == "OutBoundNAT") sent.push_back(p.settings);
        }
        std::string v2 = absl::StrReplaceAll(c.v1, {{"ExceptionList", "Exceptions"}, {R"(,"Type":"OutBoundNAT")", ""}});
        EXPECT_EQ(sent, c.v1.empty() ? std::vector<std::string>{} : std::vector<std::string>{v2}) << c.name;
      }
      ASSERT_OK(WindowsDataplane(*stdx::json::Decode<types::NetConf>(Conf({})), log_, *host_).CleanUpNamespace(args_));
    }
  }
}

TEST_F(PodAdd, NetworkNameAndSingleNetwork) {
  ASSERT_OK(Add({.extraConf = R"("windows_use_single_network":true,)"}));
  ASSERT_OK(Add({.containerId = "c2", .address = "10.244.7.9/26"}));
  auto state = sim_->Snapshot();
  ASSERT_TRUE(state) << state.error();
  std::vector<std::string> names;
  for (const hns::SimNetwork& n : state->networks) names.push_back(n.network.name);
  EXPECT_THAT(names, ::testing::ElementsAre("nerova", "nerova-10-244-7-0"));
  EXPECT_EQ(logs_.Count(platform::log::Level::kInfo,
                        "Overriding network name, only a single IPAM block will be supported on this host",
                        "name=\"nerova\""),
            1u);
}

TEST_F(PodAdd, DefaultDenyBlocksInboundInBothGenerations) {
  for (const std::string& netns : {std::string("none"), std::string(kHcnNamespace)}) {
    for (const bool disabled : {false, true}) {
      NEROVA_RESET_HOST();
      Request r{.netns = netns};
      if (disabled) r.extraConf = R"("windows_disable_default_deny_all_policy":true,)";
      ASSERT_OK(Add(r)) << netns;
      const acl::Verdict v = Inbound(Endpoint("c1_nerova").endpoint.id);
      if (disabled) {
        EXPECT_EQ(v.reason, acl::Reason::kNoAcl) << netns << ": " << v.Describe();
        EXPECT_TRUE(v.Allowed()) << netns;
      } else {
        EXPECT_FALSE(v.Allowed()) << netns << ": " << v.Describe();
        EXPECT_EQ(v.reason, acl::Reason::kRule) << netns << ": " << v.Describe();
        if (netns == "none") {
          EXPECT_EQ(v.ruleId, "CNIDefaultDenyAllPolicy");
        }
      }
    }
  }
}

TEST_F(PodAdd, RefusedBeforeAnyEndpoint) {
  struct Case {
    std::string name;
    Request request;
    std::string error;
    bool mutexTaken;
  };
  const Case cases[] = {
      {"four-character MAC prefix", {.mode = "vxlan", .extraConf = R"("vxlan_mac_prefix":"0E-2",)"},
       "endpointMacPrefix [0E-2] is invalid, value must be of the format xx-xx", true},
      {"six-character MAC prefix", {.mode = "vxlan", .extraConf = R"("vxlan_mac_prefix":"0E-2B-",)"},
       "endpointMacPrefix [0E-2B-] is invalid, value must be of the format xx-xx", true},
      {"MAC prefix without a dash third", {.mode = "vxlan", .extraConf = R"("vxlan_mac_prefix":"0E:2B",)"},
       "endpointMacPrefix [0E:2B] is invalid, value must be of the format xx-xx", true},
      {"a result whose first address is IPv6", {.address = "fd00::5/120"},
       "the IPAM result's first address fd00::5/120 is not IPv4; HNS endpoints are set up for IPv4 only", false},
      {"a result address that does not parse", {.address = "10.244.1.5"}, "", false},
  };
  for (const Case& c : cases) {
    NEROVA_RESET_HOST();
    const size_t mutexRecords = MutexLog().size();
    Result<Networked> out = Add(c.request);
    ASSERT_FALSE(out) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(out.error().Message(), c.error) << c.name;
    }
    EXPECT_TRUE(EndpointsHolding(kPodIp).empty()) << c.name;
    EXPECT_EQ(MutexLog().size() > mutexRecords, c.mutexTaken) << c.name;
    if (!c.mutexTaken) {
      EXPECT_EQ(sim_->Count("*"), 0) << c.name;
    }
  }

  NEROVA_RESET_HOST();
  NEROVA_ASSERT_OK_AND_ASSIGN(types::NetConf conf, stdx::json::Decode<types::NetConf>(Conf({})));
  platform::cni::ResultCurrent empty;
  args_ = {.containerID = "c1", .netns = "none", .stdinData = Conf({})};
  Result<Networked> out = WindowsDataplane(conf, log_, *host_).DoNetworking(kCtx, *client_, args_, empty, "eth0", {}, {}, {}, false);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "the IPAM result holds no IP address; an HNS endpoint needs an IPv4 one");
}

TEST_F(PodAdd, FourAttemptsWithBothCleanUpsAfterEach) {
  for (const std::string& netns : {std::string("none"), std::string(kHcnNamespace)}) {
    const bool v1 = netns == "none";
    const std::string_view create = v1 ? hns::kOpCreateEndpoint : hns::kOpHcnCreateEndpoint;
    for (const int failures : {4, 2}) {
      NEROVA_RESET_HOST();
      // A network and an endpoint of another name that holds the pod's address.
      ASSERT_OK(Add({.netns = netns, .containerId = "old"}));
      ASSERT_OK(sim_->FailNext({.operation = create, .bodyContains = "c1_nerova", .message = "no room"}, failures));
      const size_t retries = logs_.Count(platform::log::Level::kInfo, "Retrying...");
      const size_t byIp = logs_.Count(platform::log::Level::kInfo, "Cleanup (by IP) succeeded.");
      const size_t byName = logs_.Count(platform::log::Level::kInfo, "Cleanup (by name) succeeded.");
      const auto start = clock_.Now();
      Result<Networked> out = Add({.netns = netns});
      const std::string what = netns + fmt::format(", {} failures", failures);
      EXPECT_EQ(clock_.Now() - start, std::chrono::seconds(std::min(failures, 3))) << what;
      EXPECT_EQ(logs_.Count(platform::log::Level::kInfo, "Retrying...") - retries, size_t(std::min(failures, 3))) << what;
      EXPECT_EQ(logs_.Count(platform::log::Level::kInfo, "Cleanup (by IP) succeeded.") - byIp, size_t(failures)) << what;
      EXPECT_EQ(logs_.Count(platform::log::Level::kInfo, "Cleanup (by name) succeeded.") - byName, size_t(failures))
          << what;
      std::vector<std::string> attempts = Bodies(create);
      std::erase_if(attempts, [](const std::string& b) { return b.find("c1_nerova") == std::string::npos; });
      EXPECT_EQ(attempts.size(), size_t(std::min(failures + 1, 4))) << what;
      EXPECT_TRUE(logs_.Logged(platform::log::Level::kError, v1 ? "Found preexisting conflicting endpoint."
                                                                : "Found preexisting conflicting host compute endpoint."))
          << what;
      if (failures == 4) {
        ASSERT_FALSE(out) << what;
        EXPECT_THAT(out.error().Message(), HasSubstr("no room")) << what;
        EXPECT_TRUE(EndpointsHolding(kPodIp).empty()) << what;
      } else {
        ASSERT_TRUE(out) << what << ": " << out.error();
        EXPECT_THAT(EndpointsHolding(kPodIp), ::testing::ElementsAre("c1_nerova")) << what;
      }
    }
  }
}

TEST_F(PodAdd, LeftoverEndpointWithAnotherAddressIsReplaced) {
  for (const std::string& netns : {std::string("none"), std::string(kHcnNamespace)}) {
    NEROVA_RESET_HOST();
    ASSERT_OK(Add({.netns = netns, .address = "10.244.1.9/26"}));
    ASSERT_OK(Add({.netns = netns}));
    EXPECT_THAT(EndpointsHolding(kPodIp), ::testing::ElementsAre("c1_nerova")) << netns;
    EXPECT_TRUE(EndpointsHolding("10.244.1.9").empty()) << netns;
    // An equal one is kept.
    const std::string id = Endpoint("c1_nerova").endpoint.id;
    ASSERT_OK(Add({.netns = netns}));
    EXPECT_EQ(Endpoint("c1_nerova").endpoint.id, id) << netns;
  }
}

TEST_F(PodAdd, FailuresAfterTheNetworkLeaveWhatWasMade) {
  for (const std::string& netns : {std::string("none"), std::string(kHcnNamespace)}) {
    NEROVA_RESET_HOST();
    const bool v1 = netns == "none";
    ASSERT_OK(sim_->FailNext({.operation = v1 ? hns::kOpAddEndpointPolicies : hns::kOpHcnApplyEndpointPolicy,
                              .message = "ACL refused"}));
    Result<Networked> out = Add({.netns = netns});
    ASSERT_FALSE(out) << netns;
    EXPECT_THAT(out.error().Message(), HasSubstr("ACL refused"));
    EXPECT_TRUE(logs_.Logged(platform::log::Level::kError, "Error applying ACL policy DenyAll"));
    EXPECT_THAT(EndpointsHolding(kPodIp), ::testing::ElementsAre("c1_nerova")) << netns;
    EXPECT_EQ(MutexLog().back().operation, "release") << netns;
  }

  // An Overlay network that kept its subnet but lost its management address.
  NEROVA_RESET_HOST();
  ASSERT_OK(Add({.mode = "vxlan"}));
  ASSERT_OK(sim_->Mutate([](hns::SimState& s) { s.networks[0].managementIp.clear(); }));
  Result<Networked> out = Add({.mode = "vxlan", .containerId = "c2", .address = "10.244.1.6/26"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "HNS network lost its management IP");
  EXPECT_TRUE(EndpointsHolding("10.244.1.6").empty());
}

TEST_F(PodAdd, MutexHeldAroundTheNetworkWorkOnly) {
  std::vector<std::string> seen;
  sim_->SetCallHookForTest([&](std::string_view operation) {
    if (operation == hns::kOpGetNetworkByName || operation == hns::kOpCreateEndpoint ||
        operation == hns::kOpAddEndpointPolicies) {
      auto log = MutexLog();
      seen.push_back(std::string(operation) + " " + (log.empty() ? "none" : log.back().operation));
    }
  });
  ASSERT_OK(Add({}));
  sim_->SetCallHookForTest(nullptr);
  EXPECT_THAT(seen, ::testing::Each(::testing::EndsWith(" acquire")));
  EXPECT_THAT(seen, ::testing::Contains(std::string(hns::kOpAddEndpointPolicies) + " acquire"));
  const auto records = MutexLog();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].name, "HarnelNerovaCNINetworkMutex");
  EXPECT_EQ(records[1].operation, "release");

  // The delete takes none.
  NEROVA_ASSERT_OK_AND_ASSIGN(types::NetConf conf, stdx::json::Decode<types::NetConf>(Conf({})));
  ASSERT_OK(WindowsDataplane(conf, log_, *host_).CleanUpNamespace(args_));
  EXPECT_EQ(MutexLog().size(), 2u);
  EXPECT_TRUE(EndpointsHolding(kPodIp).empty());
}

}  // namespace
}  // namespace nerova::cni_plugin::dataplane::windows
