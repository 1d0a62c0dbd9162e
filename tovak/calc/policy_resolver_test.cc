#include "tovak/calc/policy_resolver.h"

#include "tests/support/calc/mini_graph.h"
#include "tests/support/calc/updates.h"
#include "tovak/calc/policy_resolver_testing.h"
#include "tovak/calc/policy_updates_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace nerova::tovak::calc {
namespace {

using namespace policyresolvertesting;
using backend::api::SyncStatus;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using tests::calc::MiniGraph;
using tests::calc::Put;

// Before the first in-sync status flushes send nothing; the first flush after it sends every
// local endpoint once, with only the valid tiers holding a policy that selects it, tiers and
// policies in order (the first and third of a tier's three without the second); a policy of a
// tier without its resource is listed once the tier arrives.
TEST(PolicyResolver, FirstFlushAfterInSyncSendsEachEndpointOnceInOrder) {
  MiniGraph g;
  g.Send({Put(TierKey("t1"), Tier(1)), Put(TierKey("default"), Tier(100)), Put(Pol("a"), Policy("all()", 5, "t1")),
          Put(Pol("b"), Policy("app == 'web'", 1, "t1")), Put(Pol("f"), Policy("app == 'db'", 3, "t1")),
          Put(Pol("c"), Policy("app == 'web'", 10)), Put(Pol("d"), Policy("app == 'none'", 1)),
          Put(Pol("e"), Policy("app == 'db'", 1, "later")), Put(Wep("w1"), Endpoint({{"app", "web"}})),
          Put(Wep("w2"), Endpoint({{"app", "db"}})), Put(Wep("remote", "node-b"), Endpoint({{"app", "web"}})),
          Put(Hep("h1"), HostEndpoint({{"app", "web"}}))});
  g.Flush();
  EXPECT_THAT(g.sequencer.Flushes(), ElementsAre(IsEmpty()));
  g.Status(SyncStatus::kInSync);
  g.Flush();
  ASSERT_EQ(g.sequencer.Flushes().size(), 2u);
  EXPECT_THAT(g.sequencer.Flushes()[1], UnorderedElementsAre("ns/w1/eth0", "ns/w2/eth0", "hep:node-a/h1"));
  EXPECT_THAT(Tiers(g, Wep("w1")), ElementsAre("t1: b a", "default: c"));
  EXPECT_THAT(Tiers(g, Wep("w2")), ElementsAre("t1: f a"));
  EXPECT_THAT(Tiers(g, Hep("h1")), ElementsAre("t1: b a", "default: c"));
  EXPECT_TRUE(g.sequencer.Endpoint(Wep("w2")).present);
  EXPECT_FALSE(g.sequencer.Endpoints().contains(EndpointKey(Wep("remote", "node-b"))));

  g.Send(Put(TierKey("later"), Tier(50)));
  g.Flush();
  EXPECT_THAT(g.sequencer.Flushes().back(), UnorderedElementsAre("ns/w1/eth0", "ns/w2/eth0", "hep:node-a/h1"));
  EXPECT_THAT(Tiers(g, Wep("w2")), ElementsAre("t1: f a", "later: e"));
  g.Flush();
  EXPECT_THAT(g.sequencer.Flushes().back(), IsEmpty());
  EXPECT_THAT(g.sequencer.Faults(), IsEmpty());
}

}  // namespace
}  // namespace nerova::tovak::calc
