#include "tovak/calc/policy_resolver.h"

#include "lib/prometheus/registry.h"
#include "platform/log/log.h"
#include "tests/support/calc/graph.h"
#include "tests/support/calc/mini_graph.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/require.h"
#include "tovak/calc/policy_resolver_testing.h"
#include "tovak/calc/policy_sorter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace nerova::tovak::calc {
namespace {

using namespace policyresolvertesting;
namespace model = backend::model;
namespace log = platform::log;
using backend::api::SyncStatus;
using tests::calc::Deletion;
using tests::calc::EndpointState;
using tests::calc::MiniGraph;
using tests::calc::Put;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// Before the first in-sync status flushes send nothing; the first flush after it sends every
// local endpoint once, with only the valid tiers holding a policy that selects it, tiers and
// policies in order (the first and third of a tier's three without the second); a policy of a
// tier without its resource is listed once the tier arrives.
TEST(PolicyResolver, FirstFlushAfterInSyncSendsEachEndpointOnceInOrder) {
  MiniGraph g;
  g.Send({Put(TierKey("t1"), Tier(1)), Put(TierKey("default"), Tier(100)), Put(Pol("a"), Policy("all()", 5, "t1")),
          Put(Pol("b"), Policy("app == 'web'", 1, "t1")), Put(Pol("f"), Policy("app == 'db'", 3, "t1")),
          Put(Pol("c"), Policy("app == 'web'", 10)),
          Put(Pol("d"), Policy("app == 'none'", 1)), Put(Pol("e"), Policy("app == 'db'", 1, "later")),
          Put(Wep("w1"), Endpoint({{"app", "web"}})), Put(Wep("w2"), Endpoint({{"app", "db"}})),
          Put(Wep("remote", "node-b"), Endpoint({{"app", "web"}})), Put(Hep("h1"), HostEndpoint({{"app", "web"}}))});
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

// The two gauges scrape from the process's registry with their names and help texts and
// promtool reads them without a remark; they count the local endpoints and the policies that
// select one.
TEST(PolicyResolver, GaugesScrapeAndCount) {
  MiniGraph g;
  g.Send({Put(Pol("web"), Policy("app == 'web'", 10)), Put(Pol("none"), Policy("app == 'x'", 10)),
          Put(Wep("w1"), Endpoint({{"app", "web"}})), Put(Wep("w2"), Endpoint({{"app", "web"}})),
          Put(Wep("r", "node-b"), Endpoint({{"app", "web"}}))});
  const std::string scrape = prometheus::ProcessRegistry().Scrape();
  EXPECT_THAT(scrape, ::testing::HasSubstr("# HELP tovak_active_local_endpoints Number of active endpoints on this "
                                           "host.\n# TYPE tovak_active_local_endpoints gauge\n"
                                           "tovak_active_local_endpoints 2\n"));
  EXPECT_THAT(scrape, ::testing::HasSubstr("# HELP tovak_active_local_policies Number of active policies on this "
                                           "host.\n# TYPE tovak_active_local_policies gauge\n"
                                           "tovak_active_local_policies 1\n"));
  prometheus::Registry taken;
  ASSERT_TRUE(RegisterPolicyResolverMetrics(taken));
  EXPECT_FALSE(RegisterPolicyResolverMetrics(taken));

  const bool havePromtool = tests::RunProcess({"promtool", "--version"}).value_or(tests::ProcessResult{}).exitCode == 0;
  NEROVA_REQUIRE(havePromtool, "promtool", "prometheus");
  auto check = tests::RunProcess({"promtool", "check", "metrics"}, {.stdinText = scrape});
  ASSERT_TRUE(check) << check.error();
  EXPECT_EQ(check->exitCode, 0) << check->out << check->err << "\n" << scrape;
}

}  // namespace
}  // namespace nerova::tovak::calc
