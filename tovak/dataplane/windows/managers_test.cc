/*
 * Tests the policy manager alone and then together with the IP sets manager. The first test swaps
 * in a recorder for the policy sets and checks the exact sequence of calls produced by a list of
 * messages. The second wires real IP sets, policy sets and both managers together and follows one
 * rule as its IP set changes. There each message goes to both managers before the next is sent, as
 * a driver would do it.
 */
#include "tovak/dataplane/windows/managers.h"

#include "tovak/dataplane/ipsets/ipsets_manager.h"
#include "tovak/dataplane/windows/ipsets/ipsets.h"
#include "tovak/dataplane/windows/policysets/policy_sets.h"
#include "tovak/dataplane/windows/policysets/policy_sets_testing.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace nerova::tovak::dataplane::windows {
namespace {

using policysets::AclRule;
using policysets::testing::Brief;
using Texts = std::vector<std::string>;

// Records the calls the policy manager makes.
class RecordingSets final : public policysets::PolicySetsDataplane {
 public:
  void AddOrReplacePolicySet(std::string_view id, const google::protobuf::Message& m) override {
    // The type name shows that the inner policy or profile body is handed over, not the update
    // message around it.
    calls.push_back("add " + std::string(id) + " " + m.GetTypeName());
  }
  // The remaining overrides only satisfy the interface; they record nothing, so a call to one of
  // them would not show in calls.
  std::vector<AclRule> GetPolicySetRules(std::span<const std::string>, bool, bool) override { return {}; }
  AclRule NewHostRule(bool) override { return {}; }
  AclRule NewRule(bool, uint16_t) override { return {}; }
  std::vector<std::string> ProcessIpSetUpdate(std::string_view) override { return {}; }
  void RemovePolicySet(std::string_view id) override { calls.push_back("remove " + std::string(id)); }
  Texts calls;
};

pb::PolicyID PolicyID(std::string kind, std::string ns, std::string name) {
  pb::PolicyID id;
  id.set_kind(std::move(kind));
  id.set_namespace_(std::move(ns));
  id.set_name(std::move(name));
  return id;
}

// Set IDs: namespaced and cluster-wide policies, profiles apart from policies; staged kinds
// (compared exactly) never stored.
TEST(PolicyManager, StoresActivePoliciesAndProfiles) {
  RecordingSets sets;
  PolicyManager mgr(sets);
  // Held through the base class because OnUpdate finds the concrete type by dynamic_cast; the list
  // also fixes the order in which messages are delivered.
  std::vector<std::unique_ptr<google::protobuf::Message>> messages;
  auto update = [&](pb::PolicyID id) {
    auto m = std::make_unique<pb::ActivePolicyUpdate>();
    *m->mutable_id() = std::move(id);
    messages.push_back(std::move(m));
  };
  auto remove = [&](pb::PolicyID id) {
    auto m = std::make_unique<pb::ActivePolicyRemove>();
    *m->mutable_id() = std::move(id);
    messages.push_back(std::move(m));
  };
  update(PolicyID("NetworkPolicy", "ns1", "web"));
  update(PolicyID("NetworkPolicy", "ns2", "web"));
  update(PolicyID("GlobalNetworkPolicy", "", "web"));
  for (const char* staged : {"StagedNetworkPolicy", "StagedGlobalNetworkPolicy", "StagedKubernetesNetworkPolicy"}) {
    // Both update and removal are sent for each staged kind, since each has its own check in the
    // manager.
    update(PolicyID(staged, "ns1", "web"));
    remove(PolicyID(staged, "ns1", "web"));
  }
  // Differs from a staged kind only in case, so it must be stored like an ordinary policy.
  update(PolicyID("stagednetworkpolicy", "ns1", "web"));
  auto profile = std::make_unique<pb::ActiveProfileUpdate>();
  profile->mutable_id()->set_name("web");
  messages.push_back(std::move(profile));
  remove(PolicyID("NetworkPolicy", "ns1", "web"));
  auto gone = std::make_unique<pb::ActiveProfileRemove>();
  gone->mutable_id()->set_name("web");
  messages.push_back(std::move(gone));
  // A type the policy manager doesn't handle; it must add no call.
  messages.push_back(std::make_unique<pb::IPSetRemove>());
  for (const auto& m : messages) mgr.OnUpdate(*m);
  // Of the 14 messages, the six staged ones and the IPSetRemove leave no trace, which gives seven
  // calls in sending order.
  EXPECT_EQ(sets.calls, (Texts{"add policy-NetworkPolicy/ns1/web tovak.Policy", "add policy-NetworkPolicy/ns2/web tovak.Policy",
                               "add policy-GlobalNetworkPolicy/web tovak.Policy",
                               "add policy-stagednetworkpolicy/ns1/web tovak.Policy", "add profile-web tovak.Profile",
                               "remove policy-NetworkPolicy/ns1/web", "remove profile-web"}));
  EXPECT_TRUE(mgr.CompleteDeferredWork());
  EXPECT_EQ(ProfileIDsToStrings(kProfilePrefix, Texts{"b", "a"}), (Texts{"profile-b", "profile-a"}));
}

// Messages in the driver's order through the IP sets manager and the policy manager: the IP
// sets are current (one family only) when a policy is converted, the callback counts every
// change, and a delta reaches the rules once the set change is processed.
TEST(Managers, ConvertWithCurrentIPSets) {
  ipsets::IPVersionConfig v4{.family = tovak::ipsets::IPFamily("inet")};
  ipsets::IPSets ipSets(v4);
  Texts changed;
  ipSets.SetCallback([&](std::string_view id) { changed.emplace_back(id); });
  policysets::testing::FakeFeatures features;
  policysets::testing::StaticRulesText none;
  // The policy sets read members from the same ipSets object that the IP sets manager writes to,
  // so both sides see one cache.
  auto sets = policysets::NewPolicySets(features, {&ipSets}, none);
  auto ipSetsManager = dataplane::ipsets::NewIPSetsManager("ipv4", &ipSets, std::numeric_limits<int64_t>::max());
  std::vector<std::unique_ptr<Manager>> managers;
  managers.push_back(std::make_unique<IPSetsManagerAdapter>(*ipSetsManager));
  managers.push_back(std::make_unique<PolicyManager>(*sets));
  auto send = [&](const google::protobuf::Message& m) {
    for (auto& mgr : managers) mgr->OnUpdate(m);
  };

  pb::IPSetUpdate net;
  net.set_id("s:nets");
  net.set_type(pb::IPSetUpdate::NET);
  net.add_members("10.2.0.0/16");
  net.add_members("fd00::/8");
  // The set is sent before the policy that names it, so its members are cached when the rule is
  // converted.
  send(net);
  pb::ActivePolicyUpdate policy;
  *policy.mutable_id() = PolicyID("NetworkPolicy", "ns", "db");
  pb::Rule* rule = policy.mutable_policy()->add_inbound_rules();
  rule->add_src_ip_set_ids("s:nets");
  send(policy);
  const Texts tier = {"policy-NetworkPolicy/ns/db"};
  // For an inbound rule the source set becomes the remote addresses. fd00::/8 is missing because
  // the IPv4 cache dropped it, and 256 stands for any protocol.
  EXPECT_EQ(Brief(sets->GetPolicySetRules(tier, true, true))[0], "Allow In 256 L[] R[10.2.0.0/16] LP[] RP[] id= 1000");

  pb::IPSetDeltaUpdate delta;
  delta.set_id("s:nets");
  // Only an IPv6 member and no removals: filtering leaves nothing, so no callback is made.
  delta.add_added_members("fd01::/16");
  send(delta);
  delta.add_removed_members("10.2.0.0/16");
  delta.add_added_members("10.3.0.0/16");
  send(delta);
  // One callback comes from the full update and two from the second delta, where the addition and
  // the removal each report a change.
  EXPECT_EQ(changed, (Texts{"s:nets", "s:nets", "s:nets"})) << "the IPv6-only delta changed nothing";
  // The return value names the policy sets that use the changed IP set; the rules are read again
  // only after this call, when they show the new address.
  EXPECT_EQ(sets->ProcessIpSetUpdate("s:nets"), tier);
  EXPECT_EQ(Brief(sets->GetPolicySetRules(tier, true, true))[0], "Allow In 256 L[] R[10.3.0.0/16] LP[] RP[] id= 1000");
  for (auto& mgr : managers) EXPECT_TRUE(mgr->CompleteDeferredWork());
}

}  // namespace
}  // namespace nerova::tovak::dataplane::windows
