#include "tovak/calc/policy_resolver.h"

#include "tests/support/calc/mini_graph.h"
#include "tests/support/results.h"
#include "tovak/calc/policy_resolver_testing.h"
#include "tovak/calc/policy_updates_testing.h"
#include "tovak/calc/rule_scanner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

using namespace policyresolvertesting;
using backend::api::SyncStatus;
using ::testing::IsEmpty;
using tests::calc::MiniGraph;

// Seeded random sequences of tier, policy (selector, order, tier), endpoint (local and remote,
// host and workload, labels, Istio enrolment, deletion), BGP peer and node label changes, with
// flushes in between and in-sync arriving part way: after a final flush, every local
// endpoint's last update equals what a fresh graph fed the final state sends, as do the IP
// sets' contents (addresses shared by endpoints) and the active rules; each flush sends each
// endpoint at most once, and exactly as many as were marked; and each endpoint's tiers, built
// from its own policies, equal a walk of every policy of every sorted tier. Live migrations stay
// out: a role keeps the UID it was first sent with, so that UID depends on the history.
TEST(PolicyResolver, IncrementalEqualsRecomputed) {
  size_t members = 0;
  size_t enrolled = 0;
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    // The final state, by key: the last update sent.
    std::map<std::string, backend::api::Update> finalState;
    std::vector<std::string> order;
    auto remember = [&](const backend::api::Update& u) {
      const std::string k = u.key.String();
      if (!finalState.contains(k)) {
        order.push_back(k);
      }
      finalState.insert_or_assign(k, u);
    };
    MiniGraph g({.istioAmbientMode = true});
    bool inSync = false;
    for (int step = 0; step < 400; ++step) {
      const backend::api::Update u = RandomModelUpdate(rng);
      remember(u);
      g.Send(u);
      if (step == 150) {
        g.Status(SyncStatus::kInSync);
        inSync = true;
      }
      if (pick(10) == 0) {
        const size_t marked = inSync ? g.resolver->NumDirtyEndpoints() : 0;
        g.Flush();
        EXPECT_EQ(g.sequencer.Flushes().back().size(), marked);
        if (inSync) {
          EXPECT_OK(g.resolver->CheckTierOrder());
        }
      }
    }
    g.Flush();
    MiniGraph fresh({.istioAmbientMode = true});
    for (const std::string& k : order) {
      if (finalState.at(k).value) {
        fresh.Send(finalState.at(k));
      }
    }
    fresh.Status(SyncStatus::kInSync);
    fresh.Flush();
    for (const auto& [key, state] : g.sequencer.Endpoints()) {
      SCOPED_TRACE(key.String());
      enrolled += state.message.is_istio_ambient() ? 1 : 0;
      EXPECT_EQ(state, fresh.sequencer.Endpoint(key)) << state.String() << "\nvs\n"
                                                      << fresh.sequencer.Endpoint(key).String();
    }
    for (const auto& [key, state] : fresh.sequencer.Endpoints()) {
      EXPECT_TRUE(g.sequencer.Endpoints().contains(key)) << key.String();
    }
    EXPECT_EQ(g.sequencer.IPSets(), fresh.sequencer.IPSets());
    for (const auto& [id, set] : g.sequencer.IPSets()) {
      members += set.size();
    }
    EXPECT_EQ(g.sequencer.ActivePolicies(), fresh.sequencer.ActivePolicies());
    EXPECT_THAT(g.sequencer.Faults(), IsEmpty());
  }
  EXPECT_GT(members, 0u) << "the sequences fill IP sets";
  EXPECT_GT(enrolled, 0u) << "the sequences enrol endpoints";
}

}  // namespace
}  // namespace nerova::tovak::calc
