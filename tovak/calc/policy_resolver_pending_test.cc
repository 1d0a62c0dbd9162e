#include "tovak/calc/policy_resolver.h"

#include "platform/log/log.h"
#include "tests/support/calc/mini_graph.h"
#include "tests/support/calc/updates.h"
#include "tests/support/log_capture.h"
#include "tovak/calc/policy_resolver_testing.h"
#include "tovak/calc/policy_updates_testing.h"
#include "tovak/calc/policy_sorter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace nerova::tovak::calc {
namespace {

using namespace policyresolvertesting;
namespace log = platform::log;
using backend::api::SyncStatus;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tests::calc::MiniGraph;
using tests::calc::Put;

// A policy that gains its first match and loses it before a flush never enters the sorter
// with the metadata of that moment: after an order change and a new match it is ordered by
// its current order, and no "Failed to find tier" warning appears on the way.
TEST(PolicyResolver, PolicyUnmatchedBeforeFlushIsOrderedByItsCurrentMetadata) {
  tests::LogCapture logs;
  MiniGraph g;
  g.Send({Put(TierKey("default"), Tier(100)), Put(Pol("p"), Policy("app == 'x'", 10)),
          Put(Pol("q"), Policy("has(app)", 20)), Put(Wep("w"), Endpoint({{"app", "y"}}))});
  g.Status(SyncStatus::kInSync);
  g.Flush();
  EXPECT_THAT(Tiers(g, Wep("w")), ElementsAre("default: q"));

  g.Send(Put(Wep("w"), Endpoint({{"app", "x"}})));  // p matches
  g.Send(Put(Wep("w"), Endpoint({{"app", "y"}})));  // and stops
  EXPECT_EQ(g.resolver->NumPendingPolicies(), 0u);
  g.Flush();
  EXPECT_FALSE(g.resolver->Sorter().HasPolicy(Pol("p")));
  g.Send(Put(Pol("p"), Policy("app == 'x'", 30)));
  g.Send(Put(Wep("w"), Endpoint({{"app", "x"}})));
  g.Flush();
  EXPECT_THAT(Tiers(g, Wep("w")), ElementsAre("default: q p"));
  for (const auto& line : logs.LinesAt(log::Level::kWarning)) {
    EXPECT_EQ(line.message.find("Failed to find tier"), std::string::npos) << line.message;
  }
  EXPECT_THAT(g.sequencer.Faults(), IsEmpty());
}

}  // namespace
}  // namespace nerova::tovak::calc
