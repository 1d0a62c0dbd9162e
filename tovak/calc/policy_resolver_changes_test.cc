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
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;
using tests::calc::Deletion;
using tests::calc::EndpointState;
using tests::calc::MiniGraph;
using tests::calc::Put;

// What each change re-sends at the next flush: a tier update every endpoint some policy
// selects and no other; an order change the policy's endpoints; a rules-only change none; a
// deleted endpoint gets one update without endpoint or tiers; a new endpoint that no policy
// selects is sent with no tiers.
TEST(PolicyResolver, ChangesReSendOnlyTheEndpointsTheyAffect) {
  MiniGraph g;
  g.Send({Put(TierKey("default"), Tier(100)), Put(Pol("web"), Policy("app == 'web'", 10)),
          Put(Pol("db"), Policy("app == 'db'", 20)), Put(Wep("w1"), Endpoint({{"app", "web"}})),
          Put(Wep("w2"), Endpoint({{"app", "db"}})), Put(Wep("idle"), Endpoint({{"app", "none"}}))});
  g.Status(SyncStatus::kInSync);
  g.Flush();
  EXPECT_THAT(Tiers(g, Wep("idle")), IsEmpty());
  EXPECT_TRUE(g.sequencer.Endpoint(Wep("idle")).present);

  struct Row {
    std::string what;
    backend::api::Update update;
    Strings resent;
  };
  const Row rows[] = {
      {"tier order", Put(TierKey("default"), Tier(5)), {"ns/w1/eth0", "ns/w2/eth0"}},
      {"policy order", Put(Pol("web"), Policy("app == 'web'", 30)), {"ns/w1/eth0"}},
      {"rules only", Put(Pol("web"), Policy("app == 'web'", 30, "default", "deny")), {}},
      {"unmatched policy", Put(Pol("db2"), Policy("app == 'nothing'", 1)), {}},
      {"endpoint deleted", Deletion(Wep("w2")), {"ns/w2/eth0"}},
      {"endpoint added", Put(Wep("w3"), Endpoint({{"app", "other"}})), {"ns/w3/eth0"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    g.Send(row.update);
    g.Flush();
    EXPECT_THAT(g.sequencer.Flushes().back(), UnorderedElementsAreArray(row.resent));
  }
  const EndpointState gone = g.sequencer.Endpoint(Wep("w2"));
  EXPECT_FALSE(gone.present);
  EXPECT_THAT(gone.tiers, IsEmpty());
  EXPECT_THAT(Tiers(g, Wep("w3")), IsEmpty());
  EXPECT_THAT(g.sequencer.Faults(), IsEmpty());
}

}  // namespace
}  // namespace nerova::tovak::calc
