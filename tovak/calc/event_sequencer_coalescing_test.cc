/*
 * Checks that the sequencer sends the net effect of the changes made between two flushes, not each
 * change. A table of cases drives one parameterized test: an optional first set of calls is
 * flushed so that its objects count as sent, a second set is applied, and the next flush is
 * compared with the expected messages. Whether an object was sent before decides much of the
 * outcome: removing a sent object gives a remove message, while removing an unsent one cancels its
 * pending update.
 */
#include "tovak/calc/event_sequencer.h"

#include "api/bgp_configuration.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/values.h"
#include "tovak/calc/event_sequencer_testing.h"
#include "tovak/calc/event_testing.h"
#include "tovak/types/types.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

using namespace sequencertesting;  // NOLINT: the fixtures of this test
namespace model = backend::model;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using eventtesting::Canonical;

using Ops = void (*)(EventSequencer&);

// One row of the table. Ops is a plain function pointer, so the lambdas in the rows cannot capture
// anything and work only on the sequencer passed in and on constants and fixture functions.
struct CoalescingCase {
  // Becomes part of the test's name, so it must be unique among the rows and made of letters,
  // digits or underscores, as GoogleTest requires.
  std::string name;
  // Null when the case starts from a sequencer that has sent nothing.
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
    // The messages are ignored, but the flush matters: it is what makes the sequencer treat these
    // objects as known to the receiver.
    Flush();
  }
  c.ops(seq_);
  // Both sides go through Canonical, so a row need not list the messages of one step in the order
  // in which the sequencer happens to send them.
  EXPECT_THAT(Canonical(Flush()), ElementsAreArray(Canonical(c.next)));
  // Shows that the flush cleared its pending state. A queue left filled would send its messages
  // again here.
  EXPECT_THAT(Flush(), IsEmpty()) << "a second flush sends nothing";
}

// Shared by the rows that expect p1 to be active; the text must match the printed form of the
// message exactly.
const char kPolicyUpdate[] =
    "ActivePolicyUpdate id { name: \"p1\" namespace: \"prod\" kind: \"NetworkPolicy\" } policy { namespace: \"prod\" "
    "tier: \"default\" }";

// Some rules show only in the one-line rows. A removed WireGuard node gets one remove for each
// address family that had a key sent, and none if nothing was sent. When the IPv4 key goes and an
// IPv6 key comes, the result is an IPv4 remove plus an IPv6 update. Encapsulation is not compared
// with what was sent, so the same value goes out again. An IP set without members is still sent,
// as an update with no members.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventSequencerCoalescing,
    ::testing::Values(
        CoalescingCase{"NothingPending", nullptr, [](EventSequencer&) {}, {}},
        CoalescingCase{"PolicyActivatedAndDeactivatedUnsent", nullptr,
                       [](EventSequencer& s) {
                         s.OnPolicyActive(Policy("p1"), kRules);
                         // The receiver never heard of p1, so the removal cancels the pending
                         // update and no remove is sent.
                         s.OnPolicyInactive(Policy("p1"));
                       },
                       {}},
        CoalescingCase{"SentPolicyDeactivatedAndReactivated",
                       [](EventSequencer& s) { s.OnPolicyActive(Policy("p1"), kRules); },
                       [](EventSequencer& s) {
                         s.OnPolicyInactive(Policy("p1"));
                         // Reactivation cancels the pending remove. The update goes out although
                         // the rules are the same as those sent, so the sequencer does not compare
                         // contents here.
                         s.OnPolicyActive(Policy("p1"), kRules);
                       },
                       {kPolicyUpdate}},
        CoalescingCase{"SentPolicyDeactivated", [](EventSequencer& s) { s.OnPolicyActive(Policy("p1"), kRules); },
                       [](EventSequencer& s) { s.OnPolicyInactive(Policy("p1")); },
                       {"ActivePolicyRemove id { name: \"p1\" namespace: \"prod\" kind: \"NetworkPolicy\" }"}},
        CoalescingCase{"ProfileUpdatedTwiceSendsTheLast", nullptr,
                       [](EventSequencer& s) {
                         s.OnProfileActive(Profile("kns.prod"), kRules);
                         // Replaces the pending rules instead of adding to them, so the message
                         // holds an empty profile and nothing of kRules.
                         s.OnProfileActive(Profile("kns.prod"), kEmptyRules);
                       },
                       {"ActiveProfileUpdate id { name: \"kns.prod\" } profile { }"}},
        CoalescingCase{"SentIPSetRemovedAndReAdded",
                       [](EventSequencer& s) {
                         s.OnIPSetAdded("s:a", pb::IPSetUpdate::NET);
                         s.OnIPSetMemberAdded("s:a", Member("10.0.0.1"));
                       },
                       [](EventSequencer& s) {
                         // This member is still pending when the set is removed, and is dropped
                         // along with it.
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
                         // Takes the pending set and its pending member away together. A member
                         // left behind would come out as a delta for a set the receiver does not
                         // have.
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
                         // Undoes the add just before it, so the network is missing from the
                         // update. As the set itself is still unsent, all these changes go into
                         // its IPSetUpdate and no delta follows.
                         s.OnIPSetMemberRemoved("s:a", Member("10.1.0.0/16"));
                       },
                       {"IPSetUpdate id: \"s:a\" members: \"10.0.0.1/32\" members: \"10.0.0.2/32\" type: NET"}},
        CoalescingCase{"MemberAddedAndRemovedOnSentSet",
                       [](EventSequencer& s) { s.OnIPSetAdded("s:a", pb::IPSetUpdate::NET); },
                       [](EventSequencer& s) {
                         s.OnIPSetMemberAdded("s:a", Member("10.0.0.1"));
                         // On a set already sent, an add and a remove of the same member cancel
                         // out, and no empty delta is sent.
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
                         // The three changes to s:a, one removal and two additions, travel in a
                         // single delta.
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
                         s.OnEndpointTierUpdate(Wep("web"), WepValue("cali1"), {}, std::nullopt, NoTiers());
                         // An empty model::Value means that the endpoint is gone. Since its update
                         // was not sent yet, the two cancel.
                         s.OnEndpointTierUpdate(Wep("web"), model::Value(), {}, std::nullopt, NoTiers());
                       },
                       {}},
        CoalescingCase{"SentEndpointRemovedAndUpdated",
                       [](EventSequencer& s) { s.OnEndpointTierUpdate(Wep("web"), WepValue("cali1"), {}, std::nullopt, NoTiers()); },
                       [](EventSequencer& s) {
                         s.OnEndpointTierUpdate(Wep("web"), model::Value(), {}, std::nullopt, NoTiers());
                         // The update replaces the pending remove for the same key, so the
                         // receiver gets one update with the new name, cali2, and no remove in
                         // between.
                         s.OnEndpointTierUpdate(Wep("web"), WepValue("cali2"), {}, std::nullopt, NoTiers());
                       },
                       {"WorkloadEndpointUpdate id { orchestrator_id: \"k8s\" workload_id: \"prod/web\" endpoint_id: "
                        "\"eth0\" } endpoint { state: \"active\" name: \"cali2\" }"}},
        CoalescingCase{"SentEndpointRemoved",
                       [](EventSequencer& s) { s.OnEndpointTierUpdate(Wep("web"), WepValue("cali1"), {}, std::nullopt, NoTiers()); },
                       [](EventSequencer& s) { s.OnEndpointTierUpdate(Wep("web"), model::Value(), {}, std::nullopt, NoTiers()); },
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
                         // Null replaces the pending configuration, but it is a change to report
                         // and not a cancellation: an empty GlobalBGPConfigUpdate is still sent.
                         s.OnGlobalBGPConfigUpdate(nullptr);
                       },
                       {"GlobalBGPConfigUpdate"}},
        CoalescingCase{"HostMetadataRemovedAfterSent",
                       [](EventSequencer& s) { s.OnHostMetadataUpdate("node2", HostInfo{.ip4Addr = "10.0.0.2/24"}); },
                       [](EventSequencer& s) {
                         s.OnHostMetadataRemove("node2");
                         // No metadata was ever sent for node3, so its removal gives no message,
                         // while node2's does.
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
                         // Called before the removal, yet its message is expected after it,
                         // because Flush sends pool deletes before pool updates.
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
                         // This route was added since the last flush, so update and remove cancel.
                         s.OnRouteRemove("10.0.2.0/26");
                         // This one was sent in the first flush, so it needs a real RouteRemove.
                         s.OnRouteRemove("10.0.1.0/26");
                       },
                       {"RouteRemove dst: \"10.0.1.0/26\""}},
        CoalescingCase{"ServiceRemovedThenUpdatedSendsTheUpdate",
                       [](EventSequencer& s) {
                         // Name and namespace together identify a service, so the later calls have
                         // to repeat both to reach the same entry.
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
                         // Takes the place of the pending remove under the same name and
                         // namespace, so only this update is sent, with the type that the first
                         // one lacked.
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
                         // The update above has no ID set and is keyed like an empty NamespaceID,
                         // so this removal finds it and cancels it. With different keys, a
                         // NamespaceUpdate would remain in the flush.
                         s.OnNamespaceRemove(types::NamespaceID{});
                         // A missing ID does not stop the message: it is queued under the empty
                         // key and sent with no fields to print.
                         s.OnServiceAccountUpdate(std::make_shared<const pb::ServiceAccountUpdate>());
                       },
                       {"ServiceAccountUpdate"}}),
    [](const ::testing::TestParamInfo<CoalescingCase>& info) { return info.param.name; });

}  // namespace
}  // namespace nerova::tovak::calc
