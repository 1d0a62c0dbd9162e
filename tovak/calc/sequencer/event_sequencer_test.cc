/*
 * Pins the order in which one flush of the event sequencer sends its messages. The main test works
 * in two rounds: a first flush makes a set of items known to the dataplane, then updates and
 * removals of many kinds are queued and a second flush sends them together. The recorded event
 * types are compared with a fixed list. A smaller test calls two callbacks in the opposite order
 * to show that the flush decides the order, not the caller.
 */
#include "tovak/calc/sequencer/event_sequencer.h"

#include "lib/backend/model/keys.h"
#include "lib/backend/model/values.h"
#include "tovak/calc/pipeline/event_testing.h"
#include "tovak/calc/sequencer/event_sequencer_testing.h"
#include "tovak/config/config.h"
#include "tovak/types/types.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

using namespace sequencertesting;  // NOLINT: the fixtures of this test
namespace model = backend::model;
using ::testing::ElementsAreArray;

// Every one of the 26 steps in one flush, in order.
TEST_F(EventSequencerFixture, OneFlushRunsEveryStepInOrder) {
  // What is to be removed later must have been sent first.
  seq_.OnIPSetAdded("s:gone", pb::IPSetUpdate::NET);
  // Sent in the first flush, so that the member added later goes out as a delta. In a set not sent
  // yet it would travel inside the IPSetUpdate.
  seq_.OnIPSetAdded("s:delta", pb::IPSetUpdate::NET);
  seq_.OnPolicyActive(Policy("gone"), kRules);
  seq_.OnProfileActive(Profile("gone"), kRules);
  seq_.OnEndpointTierUpdate(Wep("gone"), WepValue("cali0"), {}, std::nullopt, NoTiers());
  seq_.OnServiceAccountUpdate(Msg<pb::ServiceAccountUpdate>([](auto& m) { m.mutable_id()->set_name("gone"); }));
  seq_.OnNamespaceUpdate(Msg<pb::NamespaceUpdate>([](auto& m) { m.mutable_id()->set_name("gone"); }));
  seq_.OnRouteUpdate(Msg<pb::RouteUpdate>([](auto& m) { m.set_dst("10.9.0.0/26"); }));
  seq_.OnVTEPUpdate(Msg<pb::VXLANTunnelEndpointUpdate>([](auto& m) { m.set_node("gone"); }));
  // Only the first key is set, so the expected list has the plain Wireguard messages and no V6
  // ones.
  seq_.OnWireguardUpdate("gone", Wireguard("k4", ""));
  seq_.OnHostMetadataUpdate("gone", HostInfo{});
  auto pool = std::make_shared<model::IPPool>();
  // The CIDR in the pool matches the one in its key, as it does for the second pool below.
  pool->cidr = net::MustParseCIDR("10.9.0.0/16");
  seq_.OnIPPoolUpdate(PoolKey("10.9.0.0/16"), pool);
  seq_.OnServiceUpdate(Msg<pb::ServiceUpdate>([](auto& m) { m.set_name("gone"); }));
  // Moves everything above from pending to sent. Without this flush the removals below would only
  // cancel the pending updates and send nothing.
  Flush();

  seq_.OnDatastoreNotReady();
  seq_.OnConfigUpdate({{"LogSeverityScreen", "Debug"}}, {}, {});
  seq_.OnIPSetAdded("s:new", pb::IPSetUpdate::NET);
  seq_.OnIPSetMemberAdded("s:delta", Member("10.0.0.1"));
  seq_.OnPolicyActive(Policy("new"), kRules);
  seq_.OnProfileActive(Profile("new"), kEmptyRules);
  seq_.OnEndpointTierUpdate(Wep("new"), WepValue("cali1"), {}, std::nullopt, NoTiers());
  // An empty value removes the endpoint, which gives the WorkloadEndpointRemove in the list.
  seq_.OnEndpointTierUpdate(Wep("gone"), model::Value(), {}, std::nullopt, NoTiers());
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
  // A null config still counts as a change here: the list expects a GlobalBGPConfigUpdate.
  seq_.OnGlobalBGPConfigUpdate(nullptr);
  seq_.OnServiceRemove(Msg<pb::ServiceRemove>([](auto& m) { m.set_name("gone"); }));
  seq_.OnServiceUpdate(Msg<pb::ServiceUpdate>([](auto& m) { m.set_name("new"); }));

  // Calls the sequencer directly so that the raw events stay in the recorder and their type names
  // can be read before Take.
  seq_.Flush();
  std::vector<std::string> types;
  for (const Event& e : recorder_.events) {
    types.emplace_back(EventTypeName(e));
  }
  recorder_.Take();  // checks the steps never go back
  // Additions run from sets to policies and profiles to endpoints, and removals run the other way,
  // so an item arrives before its users and leaves after them. The list has 29 types for 26 steps
  // because service accounts, namespaces and services each send removes and updates in a single
  // step.
  EXPECT_THAT(types,
              ElementsAreArray({"DatastoreNotReady", "ConfigUpdate", "IPSetUpdate", "IPSetDeltaUpdate", "ActivePolicyUpdate",
                          "ActiveProfileUpdate", "WorkloadEndpointUpdate", "WorkloadEndpointRemove",
                          "ActiveProfileRemove", "ActivePolicyRemove", "IPSetRemove", "ServiceAccountRemove",
                          "ServiceAccountUpdate", "NamespaceRemove", "NamespaceUpdate", "RouteRemove",
                          "VXLANTunnelEndpointRemove", "VXLANTunnelEndpointUpdate", "RouteUpdate",
                          "WireguardEndpointRemove", "WireguardEndpointUpdate", "HostMetadataRemove",
                          "HostMetadataUpdate", "IPAMPoolRemove", "IPAMPoolUpdate", "Encapsulation",
                          "GlobalBGPConfigUpdate", "ServiceRemove", "ServiceUpdate"}));
}

TEST_F(EventSequencerFixture, NotReadyMarkerComesFirst) {
  seq_.OnConfigUpdate({{"LogSeverityScreen", "Debug"}}, {}, {});
  // Called after the config update but expected before it, so call order cannot explain the
  // result.
  seq_.OnDatastoreNotReady();
  std::vector<std::string> flushed = Flush();
  ASSERT_EQ(flushed.size(), 2u);
  EXPECT_EQ(flushed[0], "DatastoreNotReady");
  // Compares just the 12 characters of the type name and ignores the rest of the event's text.
  EXPECT_EQ(flushed[1].substr(0, 12), "ConfigUpdate");
}

}  // namespace
}  // namespace nerova::tovak::calc
