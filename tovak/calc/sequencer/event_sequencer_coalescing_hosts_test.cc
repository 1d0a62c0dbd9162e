// What the endpoints, WireGuard, encapsulation, the global BGP configuration, hosts, pools,
// routes, services, namespaces and service accounts leave for the next flush; the test itself
// is in event_sequencer_coalescing_test.cc.

#include "tovak/calc/sequencer/event_sequencer.h"

#include "api/bgp_configuration.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/values.h"
#include "tovak/calc/sequencer/event_sequencer_coalescing_testing.h"
#include "tovak/calc/sequencer/event_sequencer_testing.h"
#include "tovak/types/types.h"

#include <gtest/gtest.h>

#include <memory>

// In the namespace of the fixtures: the other coalescing cases instantiate the same suite.
namespace nerova::tovak::calc::sequencertesting {
namespace {

namespace model = backend::model;

// NextFlushHoldsTheNetChanges runs each entry: it applies sentBefore and flushes, then applies
// ops, and compares the following flush with the last list. A nullptr sentBefore starts from a
// sequencer that has sent nothing, so a removal there has nothing to withdraw.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventSequencerCoalescing,
    ::testing::Values(
        CoalescingCase{"EndpointUpdatedAndRemovedUnsent", nullptr,
                       [](EventSequencer& s) {
                         // This update is still pending when the next call removes the endpoint.
                         // The key was never flushed, so the update is discarded and no
                         // WorkloadEndpointRemove takes its place.
                         s.OnEndpointTierUpdate(Wep("web"), WepValue("cali1"), {}, std::nullopt, NoTiers());
                         // An empty model::Value is how a deletion arrives. OnEndpointTierUpdate
                         // checks HasValue() and returns after the removal, before it looks at the
                         // kind of the value.
                         s.OnEndpointTierUpdate(Wep("web"), model::Value(), {}, std::nullopt, NoTiers());
                       },
                       {}},
        CoalescingCase{"SentEndpointRemovedAndUpdated",
                       [](EventSequencer& s) { s.OnEndpointTierUpdate(Wep("web"), WepValue("cali1"), {}, std::nullopt, NoTiers()); },
                       [](EventSequencer& s) {
                         // The endpoint went out as cali1, so at this point a remove is due. The
                         // update on the next line has to cancel it, or the flush would carry both
                         // a remove and an update for one endpoint.
                         s.OnEndpointTierUpdate(Wep("web"), model::Value(), {}, std::nullopt, NoTiers());
                         // The expected message names cali2 and no remove goes with it, so a
                         // delete and re-create between two flushes reaches the receiver as one
                         // update of the same id.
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
                         // Null is a valid argument and still produces a message. The expected
                         // text is the bare type name with no fields, which shows that the address
                         // from the first call is gone and that the flush is not empty.
                         s.OnGlobalBGPConfigUpdate(nullptr);
                       },
                       {"GlobalBGPConfigUpdate"}},
        CoalescingCase{"HostMetadataRemovedAfterSent",
                       [](EventSequencer& s) { s.OnHostMetadataUpdate("node2", HostInfo{.ip4Addr = "10.0.0.2/24"}); },
                       [](EventSequencer& s) {
                         // node2 was flushed by the setup, so its removal produces a message.
                         s.OnHostMetadataRemove("node2");
                         // node3 was never announced. Removing it has to be silent, which is why
                         // the expected list holds node2 alone.
                         s.OnHostMetadataRemove("node3");
                       },
                       {"HostMetadataRemove hostname: \"node2\""}},
        CoalescingCase{"PoolUpdateAndRemovalUseThePoolID",
                       [](EventSequencer& s) {
                         // This pool is flushed first so that its removal further down has
                         // something to withdraw.
                         auto pool = std::make_shared<model::IPPool>();
                         pool->cidr = net::MustParseCIDR("10.66.0.0/16");
                         s.OnIPPoolUpdate(PoolKey("10.66.0.0/16"), pool);
                       },
                       [](EventSequencer& s) {
                         // A second pool with a different CIDR gives the same flush one update and
                         // one removal, which are tracked independently because the keys differ.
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
                         // After the setup flush this is the one route the receiver knows.
                         s.OnRouteUpdate(Msg<pb::RouteUpdate>([](auto& m) { m.set_dst("10.0.1.0/26"); }));
                       },
                       [](EventSequencer& s) {
                         s.OnRouteUpdate(Msg<pb::RouteUpdate>([](auto& m) { m.set_dst("10.0.2.0/26"); }));
                         s.OnRouteRemove("10.0.2.0/26");
                         // The destination string given here has to match the dst of the update
                         // sent earlier. Since that route was flushed, it yields the single
                         // RouteRemove.
                         s.OnRouteRemove("10.0.1.0/26");
                       },
                       {"RouteRemove dst: \"10.0.1.0/26\""}},
        CoalescingCase{"ServiceRemovedThenUpdatedSendsTheUpdate",
                       [](EventSequencer& s) {
                         // The first version has no type, so it can be told apart from the one
                         // sent at the end.
                         s.OnServiceUpdate(Msg<pb::ServiceUpdate>([](auto& m) {
                           m.set_name("web");
                           m.set_namespace_("prod");
                         }));
                       },
                       [](EventSequencer& s) {
                         // The removal names the service by the same name and namespace as the
                         // update, and that pair ties the calls together.
                         s.OnServiceRemove(Msg<pb::ServiceRemove>([](auto& m) {
                           m.set_name("web");
                           m.set_namespace_("prod");
                         }));
                         // This update cancels the pending removal. The result has to carry type
                         // ClusterIP, which proves that the newest message is sent.
                         s.OnServiceUpdate(Msg<pb::ServiceUpdate>([](auto& m) {
                           m.set_name("web");
                           m.set_namespace_("prod");
                           m.set_type("ClusterIP");
                         }));
                       },
                       {"ServiceUpdate name: \"web\" namespace: \"prod\" type: \"ClusterIP\""}},
        CoalescingCase{"NamespaceAndServiceAccountWithoutIDKeyedEmpty", nullptr,
                       [](EventSequencer& s) {
                         // The message has no id set. It has to be filed under the empty
                         // NamespaceID, so that the removal on the next line finds it and cancels
                         // it before anything is sent.
                         s.OnNamespaceUpdate(std::make_shared<const pb::NamespaceUpdate>());
                         s.OnNamespaceRemove(types::NamespaceID{});
                         // A service account update without an id is likewise kept under an empty
                         // key. Nothing removes it, so it is the one message left, printed without
                         // fields.
                         s.OnServiceAccountUpdate(std::make_shared<const pb::ServiceAccountUpdate>());
                       },
                       {"ServiceAccountUpdate"}}),
    CaseName);

}  // namespace
}  // namespace nerova::tovak::calc::sequencertesting
