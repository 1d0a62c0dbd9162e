#include "tovak/calc/event_sequencer.h"

#include "api/bgp_configuration.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/values.h"
#include "lib/net/prefix.h"
#include "lib/std/errors/panic.h"
#include "platform/log/log.h"
#include "tests/support/log_capture.h"
#include "tovak/calc/event_testing.h"
#include "tovak/calc/policy_resolver.h"
#include "tovak/calc/rule_scanner.h"
#include "tovak/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

namespace model = backend::model;
namespace log = platform::log;
using labelindex::ipsetmember::IPSetMember;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using eventtesting::Canonical;
using eventtesting::Describe;
using eventtesting::Recorder;

IPSetMember Member(std::string_view cidr) { return labelindex::ipsetmember::MakeCIDROrIPOnly(ip::MustParseCIDROrIP(cidr)); }

model::PolicyKey Policy(std::string name) {
  return model::PolicyKey{.name = std::move(name), .namespaceName = "prod", .kind = "NetworkPolicy"};
}
model::ProfileRulesKey Profile(std::string name) { return model::ProfileRulesKey{.profileKey = {.name = std::move(name)}}; }

model::WorkloadEndpointKey Wep(std::string id) {
  return model::WorkloadEndpointKey{
      .hostname = "node1", .orchestratorID = "k8s", .workloadID = "prod/" + id, .endpointID = "eth0"};
}
model::Value WepValue(std::string iface) {
  model::WorkloadEndpoint wep;
  wep.state = "active";
  wep.name = std::move(iface);
  return model::Value::Make(std::move(wep));
}
model::IPPoolKey PoolKey(std::string_view cidr) { return model::IPPoolKey{.cidr = net::PrefixFromIPNet(net::MustParseCIDR(cidr))}; }

std::shared_ptr<const model::Wireguard> Wireguard(std::string v4Key, std::string v6Key) {
  model::Wireguard wg;
  wg.publicKey = std::move(v4Key);
  wg.publicKeyV6 = std::move(v6Key);
  return std::make_shared<const model::Wireguard>(std::move(wg));
}

template <class M>
std::shared_ptr<const M> Msg(std::function<void(M&)> fill) {
  M m;
  fill(m);
  return std::make_shared<const M>(std::move(m));
}

class EventSequencerFixture : public ::testing::Test {
 protected:
  EventSequencerFixture() : config_(config::New()), seq_(&config_) { seq_.SetCallback(recorder_.Handler()); }

  std::vector<std::string> Flush() {
    seq_.Flush();
    EXPECT_FALSE(seq_.HasPending());
    return recorder_.Take();
  }

  config::Config config_;
  EventSequencer seq_;
  Recorder recorder_;
};

using Ops = std::function<void(EventSequencer&)>;

struct CoalescingCase {
  std::string name;
  Ops sentBefore;  // then flushed, its messages dropped
  Ops ops;
  std::vector<std::string> next;  // the next flush, any order within a step
};

class EventSequencerCoalescing : public EventSequencerFixture,
                                 public ::testing::WithParamInterface<CoalescingCase> {};

TEST_P(EventSequencerCoalescing, NextFlushHoldsTheNetChanges) {
  const CoalescingCase& c = GetParam();
  if (c.sentBefore) {
    c.sentBefore(seq_);
    Flush();
  }
  c.ops(seq_);
  EXPECT_THAT(Canonical(Flush()), ElementsAreArray(Canonical(c.next)));
  EXPECT_THAT(Flush(), IsEmpty()) << "a second flush sends nothing";
}

const ParsedRules kRules{.namespaceName = "prod", .tier = "default"};
const char kPolicyUpdate[] =
    "ActivePolicyUpdate id { name: \"p1\" namespace: \"prod\" kind: \"NetworkPolicy\" } policy { namespace: \"prod\" "
    "tier: \"default\" }";

INSTANTIATE_TEST_SUITE_P(
    Cases, EventSequencerCoalescing,
    ::testing::Values(
        CoalescingCase{"NothingPending", nullptr, [](EventSequencer&) {}, {}},
        CoalescingCase{"PolicyActivatedAndDeactivatedUnsent", nullptr,
                       [](EventSequencer& s) {
                         s.OnPolicyActive(Policy("p1"), kRules);
                         s.OnPolicyInactive(Policy("p1"));
                       },
                       {}},
        CoalescingCase{"SentPolicyDeactivatedAndReactivated",
                       [](EventSequencer& s) { s.OnPolicyActive(Policy("p1"), kRules); },
                       [](EventSequencer& s) {
                         s.OnPolicyInactive(Policy("p1"));
                         s.OnPolicyActive(Policy("p1"), kRules);
                       },
                       {kPolicyUpdate}},
        CoalescingCase{"SentPolicyDeactivated", [](EventSequencer& s) { s.OnPolicyActive(Policy("p1"), kRules); },
                       [](EventSequencer& s) { s.OnPolicyInactive(Policy("p1")); },
                       {"ActivePolicyRemove id { name: \"p1\" namespace: \"prod\" kind: \"NetworkPolicy\" }"}},
        CoalescingCase{"ProfileUpdatedTwiceSendsTheLast", nullptr,
                       [](EventSequencer& s) {
                         s.OnProfileActive(Profile("kns.prod"), kRules);
                         s.OnProfileActive(Profile("kns.prod"), ParsedRules{});
                       },
                       {"ActiveProfileUpdate id { name: \"kns.prod\" } profile { }"}},
        CoalescingCase{"SentIPSetRemovedAndReAdded",
                       [](EventSequencer& s) {
                         s.OnIPSetAdded("s:a", pb::IPSetUpdate::NET);
                         s.OnIPSetMemberAdded("s:a", Member("10.0.0.1"));
                       },
                       [](EventSequencer& s) {
                         s.OnIPSetMemberAdded("s:a", Member("10.0.0.2"));
                         s.OnIPSetRemoved("s:a");
                         s.OnIPSetAdded("s:a", pb::IPSetUpdate::NET);
                         s.OnIPSetMemberAdded("s:a", Member("10.0.0.3"));
                       },
                       {"IPSetUpdate id: \"s:a\" members: \"10.0.0.3/32\" type: NET"}},
        CoalescingCase{"IPSetAddedAndRemovedUnsent", nullptr,
                       [](EventSequencer& s) {
                         s.OnIPSetAdded("s:a", pb::IPSetUpdate::NET);
                         s.OnIPSetMemberAdded("s:a", Member("10.0.0.1"));
                         s.OnIPSetRemoved("s:a");
                       },
                       {}},
        CoalescingCase{"IPSetWithoutMembersSentEmpty", nullptr,
                       [](EventSequencer& s) { s.OnIPSetAdded("s:a", pb::IPSetUpdate::IP_AND_PORT); },
                       {"IPSetUpdate id: \"s:a\" type: IP_AND_PORT"}},
        CoalescingCase{"MembersOfAPendingSetGoIntoItsUpdate", nullptr,
                       [](EventSequencer& s) {
                         s.OnIPSetAdded("s:a", pb::IPSetUpdate::NET);
                         s.OnIPSetMemberAdded("s:a", Member("10.0.0.2"));
                         s.OnIPSetMemberAdded("s:a", Member("10.0.0.1"));
                         s.OnIPSetMemberAdded("s:a", Member("10.0.0.1"));
                         s.OnIPSetMemberAdded("s:a", Member("10.1.0.0/16"));
                         s.OnIPSetMemberRemoved("s:a", Member("10.1.0.0/16"));
                       },
                       {"IPSetUpdate id: \"s:a\" members: \"10.0.0.1/32\" members: \"10.0.0.2/32\" type: NET"}},
        CoalescingCase{"MemberAddedAndRemovedOnSentSet",
                       [](EventSequencer& s) { s.OnIPSetAdded("s:a", pb::IPSetUpdate::NET); },
                       [](EventSequencer& s) {
                         s.OnIPSetMemberAdded("s:a", Member("10.0.0.1"));
                         s.OnIPSetMemberRemoved("s:a", Member("10.0.0.1"));
                       },
                       {}},
        CoalescingCase{"OneDeltaPerSet",
                       [](EventSequencer& s) {
                         s.OnIPSetAdded("s:a", pb::IPSetUpdate::NET);
                         s.OnIPSetMemberAdded("s:a", Member("10.0.0.1"));
                         s.OnIPSetAdded("s:b", pb::IPSetUpdate::NET);
                         s.OnIPSetMemberAdded("s:b", Member("10.0.0.9"));
                       },
                       [](EventSequencer& s) {
                         s.OnIPSetMemberRemoved("s:a", Member("10.0.0.1"));
                         s.OnIPSetMemberAdded("s:a", Member("10.0.0.2"));
                         s.OnIPSetMemberAdded("s:a", Member("10.0.0.3"));
                         s.OnIPSetMemberAdded("s:b", Member("10.0.0.8"));
                         // Removed and back before the flush: no change at all.
                         s.OnIPSetMemberRemoved("s:b", Member("10.0.0.9"));
                         s.OnIPSetMemberAdded("s:b", Member("10.0.0.9"));
                       },
                       {"IPSetDeltaUpdate id: \"s:a\" added_members: \"10.0.0.2/32\" added_members: "
                        "\"10.0.0.3/32\" removed_members: \"10.0.0.1/32\"",
                        "IPSetDeltaUpdate id: \"s:b\" added_members: \"10.0.0.8/32\""}},
        CoalescingCase{"SentIPSetRemovedDropsItsMemberChanges",
                       [](EventSequencer& s) { s.OnIPSetAdded("s:a", pb::IPSetUpdate::NET); },
                       [](EventSequencer& s) {
                         s.OnIPSetMemberAdded("s:a", Member("10.0.0.1"));
                         s.OnIPSetRemoved("s:a");
                       },
                       {"IPSetRemove id: \"s:a\""}},
        CoalescingCase{"EndpointUpdatedAndRemovedUnsent", nullptr,
                       [](EventSequencer& s) {
                         s.OnEndpointTierUpdate(Wep("web"), WepValue("cali1"), {}, std::nullopt, {});
                         s.OnEndpointTierUpdate(Wep("web"), model::Value(), {}, std::nullopt, {});
                       },
                       {}},
        CoalescingCase{"SentEndpointRemovedAndUpdated",
                       [](EventSequencer& s) { s.OnEndpointTierUpdate(Wep("web"), WepValue("cali1"), {}, std::nullopt, {}); },
                       [](EventSequencer& s) {
                         s.OnEndpointTierUpdate(Wep("web"), model::Value(), {}, std::nullopt, {});
                         s.OnEndpointTierUpdate(Wep("web"), WepValue("cali2"), {}, std::nullopt, {});
                       },
                       {"WorkloadEndpointUpdate id { orchestrator_id: \"k8s\" workload_id: \"prod/web\" endpoint_id: "
                        "\"eth0\" } endpoint { state: \"active\" name: \"cali2\" }"}},
        CoalescingCase{"SentEndpointRemoved",
                       [](EventSequencer& s) { s.OnEndpointTierUpdate(Wep("web"), WepValue("cali1"), {}, std::nullopt, {}); },
                       [](EventSequencer& s) { s.OnEndpointTierUpdate(Wep("web"), model::Value(), {}, std::nullopt, {}); },
                       {"WorkloadEndpointRemove id { orchestrator_id: \"k8s\" workload_id: \"prod/web\" endpoint_id: "
                        "\"eth0\" }"}},
        CoalescingCase{"WireguardRemovedNeverSent", nullptr, [](EventSequencer& s) { s.OnWireguardRemove("node2"); },
                       {}},
        CoalescingCase{"WireguardV4KeyGoneV6KeyNew",
                       [](EventSequencer& s) { s.OnWireguardUpdate("node2", Wireguard("k4", "")); },
                       [](EventSequencer& s) { s.OnWireguardUpdate("node2", Wireguard("", "k6")); },
                       {"WireguardEndpointRemove hostname: \"node2\"",
                        "WireguardEndpointV6Update hostname: \"node2\" public_key_v6: \"k6\""}},
        CoalescingCase{"WireguardSentRemovedBothFamilies",
                       [](EventSequencer& s) { s.OnWireguardUpdate("node2", Wireguard("k4", "k6")); },
                       [](EventSequencer& s) { s.OnWireguardRemove("node2"); },
                       {"WireguardEndpointRemove hostname: \"node2\"", "WireguardEndpointV6Remove hostname: \"node2\""}},
        CoalescingCase{"EncapsulationSentEvenWhenUnchanged",
                       [](EventSequencer& s) { s.OnEncapUpdate({.VXLANEnabled = true}); },
                       [](EventSequencer& s) { s.OnEncapUpdate({.VXLANEnabled = true}); },
                       {"Encapsulation vxlan_enabled: true"}},
        CoalescingCase{"GlobalBGPConfigLastOneWins", nullptr,
                       [](EventSequencer& s) {
                         api::BGPConfiguration bgp;
                         bgp.spec.localWorkloadPeeringIPV4 = "169.254.0.1";
                         s.OnGlobalBGPConfigUpdate(&bgp);
                         s.OnGlobalBGPConfigUpdate(nullptr);
                       },
                       {"GlobalBGPConfigUpdate"}},
        CoalescingCase{"HostMetadataRemovedAfterSent",
                       [](EventSequencer& s) { s.OnHostMetadataUpdate("node2", HostInfo{.ip4Addr = "10.0.0.2/24"}); },
                       [](EventSequencer& s) {
                         s.OnHostMetadataRemove("node2");
                         s.OnHostMetadataRemove("node3");
                       },
                       {"HostMetadataRemove hostname: \"node2\""}},
        CoalescingCase{"PoolUpdateAndRemovalUseThePoolID",
                       [](EventSequencer& s) {
                         auto pool = std::make_shared<model::IPPool>();
                         pool->cidr = net::MustParseCIDR("10.66.0.0/16");
                         s.OnIPPoolUpdate(PoolKey("10.66.0.0/16"), pool);
                       },
                       [](EventSequencer& s) {
                         auto pool = std::make_shared<model::IPPool>();
                         pool->cidr = net::MustParseCIDR("10.65.0.0/16");
                         pool->vxlanMode = "always";
                         s.OnIPPoolUpdate(PoolKey("10.65.0.0/16"), pool);
                         s.OnIPPoolRemove(PoolKey("10.66.0.0/16"));
                       },
                       {"IPAMPoolRemove id: \"10.66.0.0-16\"",
                        "IPAMPoolUpdate id: \"10.65.0.0-16\" pool { cidr: \"10.65.0.0/16\" vxlan_mode: \"always\" }"}},
        CoalescingCase{"RouteRemovedNeverSentAndSent",
                       [](EventSequencer& s) {
                         s.OnRouteUpdate(Msg<pb::RouteUpdate>([](auto& m) { m.set_dst("10.0.1.0/26"); }));
                       },
                       [](EventSequencer& s) {
                         s.OnRouteUpdate(Msg<pb::RouteUpdate>([](auto& m) { m.set_dst("10.0.2.0/26"); }));
                         s.OnRouteRemove("10.0.2.0/26");
                         s.OnRouteRemove("10.0.1.0/26");
                       },
                       {"RouteRemove dst: \"10.0.1.0/26\""}},
        CoalescingCase{"ServiceRemovedThenUpdatedSendsTheUpdate",
                       [](EventSequencer& s) {
                         s.OnServiceUpdate(Msg<pb::ServiceUpdate>([](auto& m) {
                           m.set_name("web");
                           m.set_namespace_("prod");
                         }));
                       },
                       [](EventSequencer& s) {
                         s.OnServiceRemove(Msg<pb::ServiceRemove>([](auto& m) {
                           m.set_name("web");
                           m.set_namespace_("prod");
                         }));
                         s.OnServiceUpdate(Msg<pb::ServiceUpdate>([](auto& m) {
                           m.set_name("web");
                           m.set_namespace_("prod");
                           m.set_type("ClusterIP");
                         }));
                       },
                       {"ServiceUpdate name: \"web\" namespace: \"prod\" type: \"ClusterIP\""}},
        CoalescingCase{"NamespaceAndServiceAccountWithoutIDKeyedEmpty", nullptr,
                       [](EventSequencer& s) {
                         s.OnNamespaceUpdate(std::make_shared<const pb::NamespaceUpdate>());
                         s.OnNamespaceRemove(types::NamespaceID{});
                         s.OnServiceAccountUpdate(std::make_shared<const pb::ServiceAccountUpdate>());
                       },
                       {"ServiceAccountUpdate"}}),
    [](const ::testing::TestParamInfo<CoalescingCase>& info) { return info.param.name; });

// Every one of the 26 steps in one flush, in order.
TEST_F(EventSequencerFixture, OneFlushRunsEveryStepInOrder) {
  // What is to be removed later must have been sent first.
  seq_.OnIPSetAdded("s:gone", pb::IPSetUpdate::NET);
  seq_.OnIPSetAdded("s:delta", pb::IPSetUpdate::NET);
  seq_.OnPolicyActive(Policy("gone"), kRules);
  seq_.OnProfileActive(Profile("gone"), kRules);
  seq_.OnEndpointTierUpdate(Wep("gone"), WepValue("cali0"), {}, std::nullopt, {});
  seq_.OnServiceAccountUpdate(Msg<pb::ServiceAccountUpdate>([](auto& m) { m.mutable_id()->set_name("gone"); }));
  seq_.OnNamespaceUpdate(Msg<pb::NamespaceUpdate>([](auto& m) { m.mutable_id()->set_name("gone"); }));
  seq_.OnRouteUpdate(Msg<pb::RouteUpdate>([](auto& m) { m.set_dst("10.9.0.0/26"); }));
  seq_.OnVTEPUpdate(Msg<pb::VXLANTunnelEndpointUpdate>([](auto& m) { m.set_node("gone"); }));
  seq_.OnWireguardUpdate("gone", Wireguard("k4", ""));
  seq_.OnHostMetadataUpdate("gone", HostInfo{});
  auto pool = std::make_shared<model::IPPool>();
  pool->cidr = net::MustParseCIDR("10.9.0.0/16");
  seq_.OnIPPoolUpdate(PoolKey("10.9.0.0/16"), pool);
  seq_.OnServiceUpdate(Msg<pb::ServiceUpdate>([](auto& m) { m.set_name("gone"); }));
  Flush();

  seq_.OnDatastoreNotReady();
  seq_.OnConfigUpdate({{"LogSeverityScreen", "Debug"}}, {}, {});
  seq_.OnIPSetAdded("s:new", pb::IPSetUpdate::NET);
  seq_.OnIPSetMemberAdded("s:delta", Member("10.0.0.1"));
  seq_.OnPolicyActive(Policy("new"), kRules);
  seq_.OnProfileActive(Profile("new"), ParsedRules{});
  seq_.OnEndpointTierUpdate(Wep("new"), WepValue("cali1"), {}, std::nullopt, {});
  seq_.OnEndpointTierUpdate(Wep("gone"), model::Value(), {}, std::nullopt, {});
  seq_.OnProfileInactive(Profile("gone"));
  seq_.OnPolicyInactive(Policy("gone"));
  seq_.OnIPSetRemoved("s:gone");
  seq_.OnServiceAccountRemove(types::ServiceAccountID{.name = "gone"});
  seq_.OnServiceAccountUpdate(Msg<pb::ServiceAccountUpdate>([](auto& m) { m.mutable_id()->set_name("new"); }));
  seq_.OnNamespaceRemove(types::NamespaceID{.name = "gone"});
  seq_.OnNamespaceUpdate(Msg<pb::NamespaceUpdate>([](auto& m) { m.mutable_id()->set_name("new"); }));
  seq_.OnRouteRemove("10.9.0.0/26");
  seq_.OnVTEPRemove("gone");
  seq_.OnVTEPUpdate(Msg<pb::VXLANTunnelEndpointUpdate>([](auto& m) { m.set_node("new"); }));
  seq_.OnRouteUpdate(Msg<pb::RouteUpdate>([](auto& m) { m.set_dst("10.8.0.0/26"); }));
  seq_.OnWireguardRemove("gone");
  seq_.OnWireguardUpdate("new", Wireguard("k4", ""));
  seq_.OnHostMetadataRemove("gone");
  seq_.OnHostMetadataUpdate("new", HostInfo{.asnumber = "64512"});
  seq_.OnIPPoolRemove(PoolKey("10.9.0.0/16"));
  pool = std::make_shared<model::IPPool>();
  pool->cidr = net::MustParseCIDR("10.8.0.0/16");
  seq_.OnIPPoolUpdate(PoolKey("10.8.0.0/16"), pool);
  seq_.OnEncapUpdate({.IPIPEnabled = true});
  seq_.OnGlobalBGPConfigUpdate(nullptr);
  seq_.OnServiceRemove(Msg<pb::ServiceRemove>([](auto& m) { m.set_name("gone"); }));
  seq_.OnServiceUpdate(Msg<pb::ServiceUpdate>([](auto& m) { m.set_name("new"); }));

  seq_.Flush();
  std::vector<std::string> types;
  for (const Event& e : recorder_.events) {
    types.emplace_back(EventTypeName(e));
  }
  recorder_.Take();  // checks the steps never go back
  EXPECT_THAT(types,
              ElementsAre("DatastoreNotReady", "ConfigUpdate", "IPSetUpdate", "IPSetDeltaUpdate", "ActivePolicyUpdate",
                          "ActiveProfileUpdate", "WorkloadEndpointUpdate", "WorkloadEndpointRemove",
                          "ActiveProfileRemove", "ActivePolicyRemove", "IPSetRemove", "ServiceAccountRemove",
                          "ServiceAccountUpdate", "NamespaceRemove", "NamespaceUpdate", "RouteRemove",
                          "VXLANTunnelEndpointRemove", "VXLANTunnelEndpointUpdate", "RouteUpdate",
                          "WireguardEndpointRemove", "WireguardEndpointUpdate", "HostMetadataRemove",
                          "HostMetadataUpdate", "IPAMPoolRemove", "IPAMPoolUpdate", "Encapsulation",
                          "GlobalBGPConfigUpdate", "ServiceRemove", "ServiceUpdate"));
}

TEST_F(EventSequencerFixture, MisusesArePanics) {
  tests::LogCapture logs;
  EXPECT_THROW(seq_.OnIPSetRemoved("s:unknown"), Panic);
  EXPECT_THROW(seq_.OnIPSetMemberAdded("s:unknown", Member("10.0.0.1")), Panic);
  EXPECT_THROW(seq_.OnIPSetMemberRemoved("s:unknown", Member("10.0.0.1")), Panic);
  seq_.OnIPSetAdded("s:a", pb::IPSetUpdate::NET);
  Flush();
  EXPECT_THROW(seq_.OnIPSetAdded("s:a", pb::IPSetUpdate::NET), Panic);
  // A set pending removal may be added again.
  seq_.OnIPSetRemoved("s:a");
  EXPECT_NO_THROW(seq_.OnIPSetAdded("s:a", pb::IPSetUpdate::NET));
  // A host endpoint value under a workload endpoint key.
  EXPECT_THROW(seq_.OnEndpointTierUpdate(Wep("web"), model::Value::Make(model::HostEndpoint{}), {}, std::nullopt, {}),
               Panic);
  EXPECT_TRUE(logs.Logged(log::Level::kPanic, "OnIPSetAdded called for existing IP set"));
  EXPECT_TRUE(logs.Logged(log::Level::kPanic, "IPSetRemoved called for unknown IP set"));
  EXPECT_TRUE(logs.Logged(log::Level::kPanic, "Member added to unknown IP set"));
  EXPECT_TRUE(logs.Logged(log::Level::kPanic, "Member removed from unknown IP set"));
}

// Configuration through the real record.

TEST_F(EventSequencerFixture, ConfigUpdateSentOnlyWhenValuesChangeAndSecretsAreHidden) {
  tests::LogCapture logs;
  const ConfigMap global{{"LogSeverityScreen", "Debug"}, {"ClusterSecretToken", "hunter2"}};
  seq_.OnConfigUpdate({{"LogSeverityScreen", "Warning"}}, {}, {});
  seq_.OnConfigUpdate(global, {}, {{"ReportingIntervalSecs", "0"}});  // only the later maps count
  std::vector<Event> first;
  seq_.SetCallback([&](const Event& e) { first.push_back(e); });
  seq_.Flush();
  ASSERT_EQ(first.size(), 1u);
  auto update = std::get<EventOf<pb::ConfigUpdate>>(first[0]);
  EXPECT_EQ(config_.LogSeverityScreen, "DEBUG");
  EXPECT_EQ(update->config().at("LogSeverityScreen"), "Debug");
  EXPECT_TRUE(logs.Logged(log::Level::kInfo, "Config changed. Sending ConfigUpdate message."));

  first.clear();
  seq_.OnConfigUpdate(global, {}, {{"ReportingIntervalSecs", "0"}});
  seq_.Flush();
  EXPECT_THAT(first, IsEmpty()) << "unchanged values send nothing";
  int possible = 0;
  for (const auto& line : logs.Lines()) {
    EXPECT_EQ(line.message.find("hunter2"), std::string::npos) << line.message;
    EXPECT_EQ(line.fields.find("hunter2"), std::string::npos) << line.fields;
    if (line.message == "Possible config update.") {
      ++possible;
      EXPECT_NE(line.fields.find("ClusterSecretToken:<redacted>"), std::string::npos) << line.fields;
    }
  }
  EXPECT_EQ(possible, 2);
}

TEST_F(EventSequencerFixture, NotReadyMarkerComesFirst) {
  seq_.OnConfigUpdate({{"LogSeverityScreen", "Debug"}}, {}, {});
  seq_.OnDatastoreNotReady();
  std::vector<std::string> flushed = Flush();
  ASSERT_EQ(flushed.size(), 2u);
  EXPECT_EQ(flushed[0], "DatastoreNotReady");
  EXPECT_EQ(flushed[1].substr(0, 12), "ConfigUpdate");
}

using EventSequencerDeathTest = EventSequencerFixture;

TEST_F(EventSequencerDeathTest, InvalidConfigUpdateEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  seq_.OnConfigUpdate({{"MetadataPort", "not-a-port"}}, {}, {});
  EXPECT_EXIT(seq_.Flush(), ::testing::ExitedWithCode(1), "Failed to parse config update");
}

// A seeded random model: callbacks with interleaved flushes; a dataplane fed only the
// emitted messages must equal the graph's state after every flush.
struct ReferenceDataplane {
  std::map<std::string, std::set<std::string>> ipSets;
  std::set<std::string> policies;
  std::map<std::string, std::string> endpoints;  // workload ID -> interface name
  std::set<std::string> hosts;
  std::set<std::string> wireguard, wireguardV6;
  std::vector<std::string> faults;

  void Apply(const std::vector<Event>& flush) {
    std::map<std::string, int> perItem;
    auto once = [&](const std::string& item) {
      if (++perItem[item] > 1) faults.push_back("two messages for " + item);
    };
    for (const Event& e : flush) {
      if (auto* u = std::get_if<EventOf<pb::IPSetUpdate>>(&e)) {
        once("set " + (*u)->id());
        // A whole set replaces any held one (a set removed and added again between flushes).
        ipSets[(*u)->id()] = {(*u)->members().begin(), (*u)->members().end()};
      } else if (auto* d = std::get_if<EventOf<pb::IPSetDeltaUpdate>>(&e)) {
        once("set " + (*d)->id());
        auto it = ipSets.find((*d)->id());
        if (it == ipSets.end()) {
          faults.push_back("delta of an unsent set " + (*d)->id());
          continue;
        }
        for (const std::string& m : (*d)->removed_members()) {
          if (it->second.erase(m) != 1) faults.push_back("removal of an unsent member " + m);
        }
        for (const std::string& m : (*d)->added_members()) {
          if (std::find((*d)->removed_members().begin(), (*d)->removed_members().end(), m) !=
              (*d)->removed_members().end()) {
            faults.push_back("member in both lists " + m);
          }
          if (!it->second.insert(m).second) faults.push_back("addition of a held member " + m);
        }
      } else if (auto* r = std::get_if<EventOf<pb::IPSetRemove>>(&e)) {
        once("set " + (*r)->id());
        if (ipSets.erase((*r)->id()) != 1) faults.push_back("removal of an unsent set " + (*r)->id());
      } else if (auto* p = std::get_if<EventOf<pb::ActivePolicyUpdate>>(&e)) {
        once("policy " + (*p)->id().name());
        policies.insert((*p)->id().name());
      } else if (auto* pr = std::get_if<EventOf<pb::ActivePolicyRemove>>(&e)) {
        once("policy " + (*pr)->id().name());
        if (policies.erase((*pr)->id().name()) != 1) faults.push_back("removal of an unsent policy");
      } else if (auto* w = std::get_if<EventOf<pb::WorkloadEndpointUpdate>>(&e)) {
        once("wep " + (*w)->id().workload_id());
        endpoints[(*w)->id().workload_id()] = (*w)->endpoint().name();
      } else if (auto* wr = std::get_if<EventOf<pb::WorkloadEndpointRemove>>(&e)) {
        once("wep " + (*wr)->id().workload_id());
        if (endpoints.erase((*wr)->id().workload_id()) != 1) faults.push_back("removal of an unsent endpoint");
      } else if (auto* h = std::get_if<EventOf<pb::HostMetadataUpdate>>(&e)) {
        once("host " + (*h)->hostname());
        hosts.insert((*h)->hostname());
      } else if (auto* hr = std::get_if<EventOf<pb::HostMetadataRemove>>(&e)) {
        once("host " + (*hr)->hostname());
        if (hosts.erase((*hr)->hostname()) != 1) faults.push_back("removal of an unsent host");
      } else if (auto* g = std::get_if<EventOf<pb::WireguardEndpointUpdate>>(&e)) {
        once("wg " + (*g)->hostname());
        wireguard.insert((*g)->hostname());
      } else if (auto* gr = std::get_if<EventOf<pb::WireguardEndpointRemove>>(&e)) {
        once("wg " + (*gr)->hostname());
        if (wireguard.erase((*gr)->hostname()) != 1) faults.push_back("removal of an unsent peer");
      } else if (auto* g6 = std::get_if<EventOf<pb::WireguardEndpointV6Update>>(&e)) {
        once("wg6 " + (*g6)->hostname());
        wireguardV6.insert((*g6)->hostname());
      } else if (auto* g6r = std::get_if<EventOf<pb::WireguardEndpointV6Remove>>(&e)) {
        once("wg6 " + (*g6r)->hostname());
        if (wireguardV6.erase((*g6r)->hostname()) != 1) faults.push_back("removal of an unsent v6 peer");
      } else {
        faults.push_back("unexpected " + std::string(EventTypeName(e)));
      }
    }
  }
};

TEST(EventSequencerModel, DataplaneFedTheMessagesEqualsTheGraphState) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
    config::Config config = config::New();
    EventSequencer seq(&config);
    std::vector<Event> flushed;
    seq.SetCallback([&](const Event& e) { flushed.push_back(e); });
    ReferenceDataplane dataplane;

    // The graph's truth.
    std::map<std::string, std::set<std::string>> sets;
    std::set<std::string> policies;
    std::map<std::string, std::string> endpoints;
    std::set<std::string> hosts;
    std::map<std::string, std::pair<bool, bool>> peers;  // node -> v4 key, v6 key present
    int version = 0;

    for (int step = 0; step < 400; ++step) {
      const std::string setID = "s:" + std::to_string(pick(6));
      const std::string member = "10.0.0." + std::to_string(pick(8)) + "/32";
      const std::string name = "n" + std::to_string(pick(5));
      switch (pick(12)) {
        case 0:
          if (!sets.contains(setID)) {
            seq.OnIPSetAdded(setID, pb::IPSetUpdate::NET);
            sets[setID];
          } else {
            seq.OnIPSetRemoved(setID);
            sets.erase(setID);
          }
          break;
        case 1:
        case 2:
        case 3:
          if (auto it = sets.find(setID); it != sets.end()) {
            if (it->second.insert(member).second) {
              seq.OnIPSetMemberAdded(setID, Member(member));
            } else {
              seq.OnIPSetMemberRemoved(setID, Member(member));
              it->second.erase(member);
            }
          }
          break;
        case 4:
          if (pick(2) == 0) {
            seq.OnPolicyActive(Policy(name), kRules);
            policies.insert(name);
          } else {
            seq.OnPolicyInactive(Policy(name));
            policies.erase(name);
          }
          break;
        case 5:
        case 6:
          if (pick(3) != 0) {
            std::string iface = "cali" + std::to_string(++version);
            seq.OnEndpointTierUpdate(Wep(name), WepValue(iface), {}, std::nullopt, {});
            endpoints["prod/" + name] = iface;
          } else {
            seq.OnEndpointTierUpdate(Wep(name), model::Value(), {}, std::nullopt, {});
            endpoints.erase("prod/" + name);
          }
          break;
        case 7:
          if (pick(2) == 0) {
            seq.OnHostMetadataUpdate(name, HostInfo{.asnumber = std::to_string(pick(3))});
            hosts.insert(name);
          } else {
            seq.OnHostMetadataRemove(name);
            hosts.erase(name);
          }
          break;
        case 8:
          if (pick(3) != 0) {
            bool v4 = pick(2) == 0;
            bool v6 = pick(2) == 0;
            seq.OnWireguardUpdate(name, Wireguard(v4 ? "k4" : "", v6 ? "k6" : ""));
            peers[name] = {v4, v6};
          } else {
            seq.OnWireguardRemove(name);
            peers.erase(name);
          }
          break;
        default:
          seq.Flush();
          dataplane.Apply(flushed);
          flushed.clear();
          ASSERT_THAT(dataplane.faults, IsEmpty());
          ASSERT_EQ(dataplane.ipSets, sets);
          ASSERT_EQ(dataplane.policies, policies);
          ASSERT_EQ(dataplane.endpoints, endpoints);
          ASSERT_EQ(dataplane.hosts, hosts);
          std::set<std::string> v4, v6;
          for (const auto& [node, keys] : peers) {
            if (keys.first) v4.insert(node);
            if (keys.second) v6.insert(node);
          }
          ASSERT_EQ(dataplane.wireguard, v4);
          ASSERT_EQ(dataplane.wireguardV6, v6);
      }
    }
  }
}

}  // namespace
}  // namespace nerova::tovak::calc
