/*
 * Stress-tests policy evaluation against a store that is being rewritten. One writer keeps
 * replacing a policy and its matching marker set in a single DoWithLock call, while four reader
 * threads evaluate a flow and look up the marker under one DoWithReadLock call. Both sides only
 * count what they see in atomics, and the main thread judges the counts once the readers have been
 * joined.
 */
#include "app-policy/checker/checker.h"
#include "app-policy/checker/checker_testing.h"
#include "app-policy/policystore/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace nerova::app_policy::checker {
namespace {

using testing::Parse;
using testing::TestFlow;

// The writer swaps a policy between allowing and denying and, under the same lock, the set
// that says which it is; every evaluation beside it must see the two agree.
TEST(EvaluateConcurrencyTest, EvaluationsUnderTheReadLockBesideAWriter) {
  auto manager = policystore::NewPolicyStoreManager();
  auto apply = [&](policystore::PolicyStore& s, const std::string& text) {
    s.ProcessUpdate("per-host-policies", std::make_shared<const pb::ToDataplane>(Parse<pb::ToDataplane>(text)));
  };
  auto version = [&](bool allow) {
    manager->DoWithLock([&](policystore::PolicyStore& s) {
      std::string action = allow ? "allow" : "deny";
      apply(s, R"(active_policy_update { id { name: "p" kind: "GlobalNetworkPolicy" } policy { inbound_rules {
                    action: ")" +
                   action + R"(" src_ip_set_ids: "srcs" } } })");
      // The member is the action word itself, so after a swap to "deny" the set must no longer
      // contain "allow"; the check relies on an update replacing the old members.
      apply(s, R"(ipset_update { id: "verdict" type: IP members: ")" + action + R"(" })");
      apply(s, R"(ipset_update { id: "srcs" type: NET members: "10.0.0.0/8" })");
    });
  };
  version(true);
  manager->DoWithLock([&](policystore::PolicyStore& s) { apply(s, "in_sync {}"); });
  manager->OnInSync();

  const auto endpoint = Parse<pb::WorkloadEndpoint>(
      R"(tiers { name: "t1" default_action: "Deny" ingress_policies { name: "p" kind: "GlobalNetworkPolicy" } })");
  std::atomic<bool> done{false};
  std::atomic<int> evaluations{0}, disagreements{0}, errors{0};
  std::vector<std::jthread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      TestFlow flow("10.1.2.3", "10.0.0.3");
      // The floor of 100 keeps readers going when the writer finishes before they have had much
      // time to run.
      while (!done.load() || evaluations.load() < 100) {
        manager->DoWithReadLock([&](const policystore::PolicyStore& s) {
          auto trace = Evaluate(true, tovak::rules::RuleDir::kIngress, s, &endpoint, flow);
          if (!trace.ok() || trace->size() != 1) {
            errors.fetch_add(1);
            return;
          }
          bool allowed = trace->back().Action == tovak::rules::RuleAction::kAllow;
          if (s.IPSetByID.at("verdict")->Contains("allow") != allowed) {
            disagreements.fetch_add(1);
          }
          evaluations.fetch_add(1);
        });
      }
    });
  }
  for (int i = 0; i < 500; ++i) {
    version(i % 2 == 1);
  }
  done.store(true);
  // Destroying the jthreads joins them, which ends only because done is already true; the counts
  // are final after this.
  readers.clear();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(disagreements.load(), 0);
  EXPECT_GE(evaluations.load(), 100);
}

}  // namespace
}  // namespace nerova::app_policy::checker
