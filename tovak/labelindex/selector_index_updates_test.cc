/*
 * Checks how outside changes reach the index and what they do to set membership. The first test
 * sends datastore updates through a dispatcher and follows a workload endpoint, a host endpoint, a
 * profile and a network set from arrival to deletion. The second calls the index directly to pin
 * down which profile wins when several supply the same label. Both read the resulting events in
 * batches through Events, so each step starts from the state left by the one before.
 */
#include "tovak/labelindex/selector_index.h"

#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/values.h"
#include "lib/std/uniquelabels/map.h"
#include "tovak/dispatcher/dispatcher.h"
#include "tovak/ip/addr.h"
#include "tovak/labelindex/selector_index_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::tovak::labelindex {
namespace {

namespace model = backend::model;
using namespace testing;  // the fixtures of selector_index_testing.h
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Datastore updates reach the index by key type, with each kind's addresses.
TEST(SelectorAndNamedPortIndex, RoutesEndpointsNetworkSetsAndProfiles) {
  SelectorAndNamedPortIndex index;
  dispatcher::Dispatcher root;
  index.RegisterWith({.allUpdates = &root});
  // Default-constructed keys are enough here, since handlers are counted by the key's type;
  // exactly one per type means no update is handled twice.
  for (const model::Key& key : {model::Key(model::ResourceKey{}), model::Key(model::WorkloadEndpointKey{}),
                                model::Key(model::HostEndpointKey{}), model::Key(model::NetworkSetKey{})}) {
    EXPECT_EQ(root.NumHandlers(key), 1u) << key.String();
  }
  Events events(index);
  // Two sets with the same selector, one of addresses and one of named ports, show which kinds of
  // item feed each.
  index.UpdateIPSet("s", Sel("role == 'x'"), Protocol::kNone, "");
  index.UpdateIPSet("n", Sel("role == 'x'"), Protocol::kAny, "web");

  model::WorkloadEndpoint wep;
  wep.labels = stdx::uniquelabels::Make(Labels{{"role", "x"}});
  wep.ipv4Nets = Nets({"10.0.0.5/24"});  // the address counts, not the network
  wep.ipv6Nets = Nets({"fd00::5/64"});
  wep.ports = std::vector{Port("web", kTCP, 80)};
  const model::WorkloadEndpointKey wepKey{"h", "k8s", "w", "eth0"};
  // One matching endpoint feeds both sets: two addresses in s, and the same two addresses with the
  // web port in n, four events in total.
  root.OnUpdate(Put(wepKey, model::Value::Make(wep)));
  EXPECT_THAT(events.Take(), UnorderedElementsAre("+s 10.0.0.5/32", "+s fd00::5/128", "+n 10.0.0.5,tcp:80",
                                                  "+n fd00::5,tcp:80"));

  model::HostEndpoint hep;
  hep.expectedIPv4Addrs = IPs({"192.168.0.1"});
  hep.expectedIPv6Addrs = IPs({"fd01::1"});
  hep.profileIDs = Strings{"prof"};
  const model::HostEndpointKey hepKey{"h", "eth1"};
  // The endpoint has no labels of its own and its profile is not known yet, so it matches nothing;
  // the profile's later arrival brings it in without another endpoint update.
  root.OnUpdate(Put(hepKey, model::Value::Make(hep)));
  EXPECT_THAT(events.Take(), IsEmpty());
  // Profile labels are inherited; other resources pass by.
  root.OnUpdate(ProfileUpdate("prof", {{"role", "x"}}));
  // Nothing joins n, because this endpoint has no ports.
  EXPECT_THAT(events.Take(), UnorderedElementsAre("+s 192.168.0.1/32", "+s fd01::1/128"));
  // The same name under another kind must not be taken for the profile: if it were, the inherited
  // label would be lost and removals would follow.
  root.OnUpdate(Put(model::ResourceKey{.name = "prof", .namespaceName = "", .kind = "Tier"}, model::Value::Make(model::Tier{})));
  EXPECT_THAT(events.Take(), IsEmpty());
  // The endpoint itself remains; losing the inherited label is what takes its addresses out.
  root.OnUpdate(Deletion(ProfileKey("prof")));
  EXPECT_THAT(events.Take(), UnorderedElementsAre("-s 192.168.0.1/32", "-s fd01::1/128"));

  // Network sets: host bits cleared, /0 as two halves in its place, never in a named-port set.
  model::NetworkSet set;
  set.labels = stdx::uniquelabels::Make(Labels{{"role", "x"}});
  set.nets = Nets({"10.1.2.3/16", "0.0.0.0/0", "::/0", "fd02::1/128"});
  root.OnUpdate(Put(model::NetworkSetKey{"ns"}, model::Value::Make(set)));
  EXPECT_THAT(events.Take(), UnorderedElementsAre("+s 10.1.0.0/16", "+s 0.0.0.0/1", "+s 128.0.0.0/1", "+s ::/1",
                                                  "+s 8000::/1", "+s fd02::1/128"));
  // ElementsAre also checks the order: the halves of a /0 stand where the /0 stood in the input.
  EXPECT_THAT(NetworkSetCIDRs(*set.nets), ElementsAre(ip::MustParseCIDROrIP("10.1.0.0/16"), ip::MustParseCIDROrIP("0.0.0.0/1"),
                                                      ip::MustParseCIDROrIP("128.0.0.0/1"), ip::MustParseCIDROrIP("::/1"),
                                                      ip::MustParseCIDROrIP("8000::/1"), ip::MustParseCIDROrIP("fd02::1/128")));

  root.OnUpdate(Deletion(model::NetworkSetKey{"ns"}));
  // Emits nothing, since the host endpoint stopped matching when its profile was deleted. The ten
  // removals expected below are six from the network set and four from the workload endpoint.
  root.OnUpdate(Deletion(hepKey));
  root.OnUpdate(Deletion(wepKey));
  EXPECT_THAT(events.Take(), UnorderedElementsAre("-s 10.1.0.0/16", "-s 0.0.0.0/1", "-s 128.0.0.0/1", "-s ::/1",
                                                  "-s 8000::/1", "-s fd02::1/128", "-s 10.0.0.5/32", "-s fd00::5/128",
                                                  "-n 10.0.0.5,tcp:80", "-n fd00::5,tcp:80"));
}

// The first profile in an endpoint's list that has the label supplies it, and the endpoint's own
// label comes before any profile.
TEST(SelectorAndNamedPortIndex, ProfileLabelsAreInheritedInListOrder) {
  SelectorAndNamedPortIndex index;
  Events events(index);
  index.UpdateIPSet("s", Sel("env == 'prod'"), Protocol::kNone, "");
  index.UpdateParentLabels("a", Labels{{"env", "prod"}});
  index.UpdateParentLabels("b", Labels{{"env", "dev"}});
  index.UpdateEndpointOrSet(Wep("x"), {}, Cidrs({"10.0.0.1"}), {}, {"a", "b"});
  // The repeated b changes nothing: its first place, ahead of a, gives y env=dev. Endpoint x lists
  // a first and gets prod, while z keeps its own dev despite a.
  index.UpdateEndpointOrSet(Wep("y"), {}, Cidrs({"10.0.0.2"}), {}, {"b", "a", "b"});
  index.UpdateEndpointOrSet(Wep("z"), stdx::uniquelabels::Make(Labels{{"env", "dev"}}), Cidrs({"10.0.0.3"}), {}, {"a"});
  EXPECT_THAT(events.Take(), ElementsAre("+s 10.0.0.1/32"));
  // Profile a still has the env label, so x takes the value test from it and does not fall back to
  // b. Endpoints y and z do not depend on a's value and stay out.
  index.UpdateParentLabels("a", Labels{{"env", "test"}});
  EXPECT_THAT(events.Take(), ElementsAre("-s 10.0.0.1/32"));
  index.UpdateParentLabels("a", Labels{{"env", "prod"}});
  EXPECT_THAT(events.Take(), ElementsAre("+s 10.0.0.1/32"));
  // With a gone, x falls through to b and gets env=dev, so it leaves the set again.
  index.DeleteParentLabels("a");
  EXPECT_THAT(events.Take(), ElementsAre("-s 10.0.0.1/32"));
}

}  // namespace
}  // namespace nerova::tovak::labelindex
