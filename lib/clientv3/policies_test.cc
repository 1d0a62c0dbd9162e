// The policy and tier clients over the in-memory backend: the tier check of creates, defaults
// and validation on a copy, the tier label on everything read back, staged deletions, and the
// tier client's defaults and refusals.

#include "api/constants/constants.h"
#include "api/network_policy.h"
#include "api/tier.h"
#include "lib/clientv3/client_testing.h"
#include "lib/clientv3/policies.h"
#include "platform/k8s/runtime/object.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace nerova::clientv3 {
namespace {

using namespace std::chrono_literals;
using platform::k8s::runtime::RecordOf;
using testing::ClientOverMemory;
using testing::Fields;
using tests::backend::CallMatch;
using tests::backend::KeyTypeOf;
using tests::backend::Op;
using Types = std::optional<std::vector<api::PolicyType>>;
using Labels = stdx::sortedmap::StringMap;

using testing::kCtx;
const std::string kTierLabel(api::constants::kLabelTier);

api::Tier Tier(std::string name) {
  api::Tier tier;
  tier.metadata.name = std::move(name);
  return tier;
}

template <class T>
T Policy(std::string ns, std::string name, std::string tier = "") {
  T policy;
  policy.metadata.namespaceName = std::move(ns);
  policy.metadata.name = std::move(name);
  if constexpr (requires { policy.spec.tier; }) {
    policy.spec.tier = std::move(tier);
  }
  return policy;
}

const errors::ErrorOperationNotSupported* NotSupported(const std::optional<Error>& err) {
  return err ? errors::As<errors::ErrorOperationNotSupported>(*err) : nullptr;
}

// A create names only a tier that exists: with "default" missing, an empty tier fails with the
// look-up's does-not-exist error, logged, and nothing is defaulted or written; any other
// failure of the look-up is logged with the same words.
TEST_F(ClientOverMemory, PolicyCreateNeedsItsTier) {
  tests::LogCapture logs;
  auto policy = Policy<api::NetworkPolicy>("ns1", "p1");
  auto created = client_->NetworkPolicies()->Create(kCtx, policy, {});
  ASSERT_FALSE(created);
  EXPECT_NE(errors::As<errors::ErrorResourceDoesNotExist>(*created.error), nullptr) << *created.error;
  EXPECT_TRUE(logs.Logged(platform::log::Level::kInfo, "Tier default does not exist"));
  EXPECT_FALSE(policy.spec.types) << "nothing is defaulted";
  EXPECT_EQ(backend_->Calls({.op = Op::kCreate}), 0);

  backend_->Fail({.op = Op::kGet}, Error::New("datastore unreachable"));
  auto global = Policy<api::GlobalNetworkPolicy>("", "g1", "gold");
  auto refused = client_->GlobalNetworkPolicies()->Create(kCtx, global, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error->Message(), "datastore unreachable");
  EXPECT_TRUE(logs.Logged(platform::log::Level::kInfo, "Tier gold does not exist"));
  EXPECT_EQ(backend_->Calls({.op = Op::kCreate}), 0);
}

// The stored policy carries the filled-in types and its tier's label; the caller's object is
// left exactly as it was. An invalid policy is refused by validation and nothing is stored.
// Updates do not look the tier up: a valid policy may move into a tier that does not exist.
TEST_F(ClientOverMemory, PolicyWritesDefaultACopy) {
  Put(Tier("gold"));
  auto global = Policy<api::GlobalNetworkPolicy>("", "g1", "gold");
  global.spec.egress = std::vector<api::Rule>{api::Rule{.action = "Allow"}};
  const auto before = global;
  auto created = client_->GlobalNetworkPolicies()->Create(kCtx, global, {});
  ASSERT_TRUE(created) << *created.error;
  EXPECT_EQ(global, before);
  EXPECT_EQ(created->spec.types, Types({"Egress"}));
  EXPECT_EQ(created->metadata.labels, (Labels{{kTierLabel, "gold"}}));
  EXPECT_EQ(Stored<api::GlobalNetworkPolicy>("g1")->metadata.labels, (Labels{{kTierLabel, "gold"}}));

  auto invalid = Policy<api::GlobalNetworkPolicy>("", "bad", "gold");
  invalid.spec.selector = "has(";
  auto refused = client_->GlobalNetworkPolicies()->Create(kCtx, invalid, {});
  ASSERT_FALSE(refused);
  EXPECT_NE(errors::As<errors::ErrorValidation>(*refused.error), nullptr) << *refused.error;
  EXPECT_FALSE(Stored<api::GlobalNetworkPolicy>("bad"));

  api::GlobalNetworkPolicy moved = *created.object;
  moved.spec.tier = "missing";
  auto updated = client_->GlobalNetworkPolicies()->Update(kCtx, moved, {});
  ASSERT_TRUE(updated) << *updated.error;
  EXPECT_EQ(updated->spec.tier, "missing");
  EXPECT_EQ(updated->metadata.labels.at(kTierLabel), "missing");
  EXPECT_EQ(moved.metadata.labels.at(kTierLabel), "gold") << "the caller's copy keeps its label";
}

// Policies stored without a tier label read back with "default" through Get, List, Delete and
// Watch, whatever their tier says; a present label is left alone even where it differs from
// the tier its `spec` names.
TEST_F(ClientOverMemory, PolicyReadsAddTheMissingTierLabel) {
  auto bare = Policy<api::NetworkPolicy>("ns1", "bare", "gold");
  Put(bare);
  auto other = Policy<api::NetworkPolicy>("ns1", "other", "gold");
  other.metadata.labels = {{kTierLabel, "silver"}, {"app", "web"}};
  Put(other);

  NEROVA_ASSERT_OK_AND_ASSIGN(api::NetworkPolicy read, client_->NetworkPolicies()->Get(kCtx, "ns1", "bare", {}));
  EXPECT_EQ(read.metadata.labels, (Labels{{kTierLabel, "default"}}));
  NEROVA_ASSERT_OK_AND_ASSIGN(api::NetworkPolicyList list, client_->NetworkPolicies()->List(kCtx, {}));
  ASSERT_TRUE(list.items);
  ASSERT_EQ(list.items->size(), 2u);
  EXPECT_EQ(list.items->at(0).metadata.labels, (Labels{{kTierLabel, "default"}}));
  EXPECT_EQ(list.items->at(1).metadata.labels, (Labels{{kTierLabel, "silver"}, {"app", "web"}}));

  NEROVA_ASSERT_OK_AND_ASSIGN(watch::InterfacePtr watcher, client_->NetworkPolicies()->Watch(kCtx, {}));
  std::vector<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    auto event = watcher->ResultChan().Recv(Context::Background());
    ASSERT_TRUE(event);
    ASSERT_NE(event->object, nullptr);
    const auto* policy = RecordOf<api::NetworkPolicy>(*event->object);
    ASSERT_NE(policy, nullptr);
    seen.push_back(policy->metadata.name + "=" + std::string(policy->metadata.labels.at(kTierLabel)));
  }
  watcher->Stop();
  EXPECT_EQ(seen, (std::vector<std::string>{"bare=default", "other=silver"}));

  auto deleted = client_->NetworkPolicies()->Delete(kCtx, "ns1", "bare", {});
  ASSERT_TRUE(deleted) << *deleted.error;
  EXPECT_EQ(deleted->metadata.labels, (Labels{{kTierLabel, "default"}}));
}

// A staged deletion is stored without types at all (not an empty list) and keeps its tier
// label; with rules it fails validation. Only "Delete" exactly counts: "delete" keeps the
// filled-in types. A staged global policy cannot be created in a missing tier, but may be
// updated into one.
TEST_F(ClientOverMemory, StagedDeletionsAreStoredWithoutTypes) {
  Put(Tier("default"));
  auto deletion = Policy<api::StagedNetworkPolicy>("ns1", "gone");
  deletion.spec.stagedAction = "Delete";
  auto created = client_->StagedNetworkPolicies()->Create(kCtx, deletion, {});
  ASSERT_TRUE(created) << *created.error;
  const auto stored = Stored<api::StagedNetworkPolicy>("ns1", "gone");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->spec.types, std::nullopt);
  EXPECT_EQ(stored->metadata.labels.at(kTierLabel), "default");

  auto withRules = Policy<api::StagedNetworkPolicy>("ns1", "rules");
  withRules.spec.stagedAction = "Delete";
  withRules.spec.ingress = std::vector<api::Rule>{api::Rule{.action = "Allow"}};
  auto refused = client_->StagedNetworkPolicies()->Create(kCtx, withRules, {});
  ASSERT_FALSE(refused);
  EXPECT_NE(errors::As<errors::ErrorValidation>(*refused.error), nullptr) << *refused.error;


  auto staged = Policy<api::StagedGlobalNetworkPolicy>("", "sg", "missing");
  auto missing = client_->StagedGlobalNetworkPolicies()->Create(kCtx, staged, {});
  ASSERT_FALSE(missing);
  EXPECT_NE(errors::As<errors::ErrorResourceDoesNotExist>(*missing.error), nullptr);
  auto inDefault = Policy<api::StagedGlobalNetworkPolicy>("", "sg");
  auto stagedCreated = client_->StagedGlobalNetworkPolicies()->Create(kCtx, inDefault, {});
  ASSERT_TRUE(stagedCreated) << *stagedCreated.error;
  api::StagedGlobalNetworkPolicy moved = *stagedCreated.object;
  moved.spec.tier = "missing";
  auto updated = client_->StagedGlobalNetworkPolicies()->Update(kCtx, moved, {});
  ASSERT_TRUE(updated) << *updated.error;

  // The schema refuses the spelling where it is on; without it, it is still no deletion.
  InterfacePtr unchecked = NewClient(apiconfig::kKubernetes);
  auto lower = Policy<api::StagedNetworkPolicy>("ns1", "lower");
  lower.spec.stagedAction = "delete";
  auto kept = unchecked->StagedNetworkPolicies()->Create(kCtx, lower, {});
  ASSERT_TRUE(kept) << *kept.error;
  EXPECT_EQ(Stored<api::StagedNetworkPolicy>("ns1", "lower")->spec.types, Types({"Ingress"}));
}

// A staged Kubernetes policy has no tier: no look-up, no label, returned as stored.
TEST_F(ClientOverMemory, StagedKubernetesPoliciesHaveNoTier) {
  auto policy = Policy<api::StagedKubernetesNetworkPolicy>("ns1", "k");
  auto created = client_->StagedKubernetesNetworkPolicies()->Create(kCtx, policy, {});
  ASSERT_TRUE(created) << *created.error;
  EXPECT_EQ(backend_->Calls({.op = Op::kGet}), 0);
  EXPECT_FALSE(created->metadata.labels.contains(kTierLabel));
  NEROVA_ASSERT_OK_AND_ASSIGN(api::StagedKubernetesNetworkPolicy read,
                              client_->StagedKubernetesNetworkPolicies()->Get(kCtx, "ns1", "k", {}));
  EXPECT_FALSE(read.metadata.labels.contains(kTierLabel));
}

// Writes fill an unset order and action in a copy and keep set ones; a list fills them on
// tiers stored without, while Get and Watch give tiers as stored. A status write is not
// validated.
TEST_F(ClientOverMemory, TierDefaults) {
  api::Tier bare = Tier("bare");
  auto created = client_->Tiers()->Create(kCtx, bare, {});
  ASSERT_TRUE(created) << *created.error;
  EXPECT_EQ(bare.spec.order, std::nullopt) << "the caller's tier is left as it was";
  EXPECT_EQ(created->spec.order, 1000000.0);
  EXPECT_EQ(created->spec.defaultAction, std::optional<std::string>("Deny"));
  api::Tier set = Tier("set");
  set.spec.order = 100;
  set.spec.defaultAction = "Pass";
  auto kept = client_->Tiers()->Create(kCtx, set, {});
  ASSERT_TRUE(kept) << *kept.error;
  EXPECT_EQ(kept->spec.order, 100.0);
  EXPECT_EQ(kept->spec.defaultAction, std::optional<std::string>("Pass"));

  Put(Tier("foreign"));
  NEROVA_ASSERT_OK_AND_ASSIGN(api::Tier read, client_->Tiers()->Get(kCtx, "foreign", {}));
  EXPECT_EQ(read.spec.order, std::nullopt);
  EXPECT_EQ(read.spec.defaultAction, std::nullopt);
  NEROVA_ASSERT_OK_AND_ASSIGN(api::TierList list, client_->Tiers()->List(kCtx, {.name = "foreign"}));
  ASSERT_TRUE(list.items);
  ASSERT_EQ(list.items->size(), 1u);
  EXPECT_EQ(list.items->front().spec.order, 1000000.0);
  EXPECT_EQ(list.items->front().spec.defaultAction, std::optional<std::string>("Deny"));
  NEROVA_ASSERT_OK_AND_ASSIGN(watch::InterfacePtr watcher, client_->Tiers()->Watch(kCtx, {.name = "foreign"}));
  auto event = watcher->ResultChan().Recv(Context::Background());
  watcher->Stop();
  ASSERT_TRUE(event && event->object);
  EXPECT_EQ(RecordOf<api::Tier>(*event->object)->spec.order, std::nullopt);

  // "kube-admin" must have action "Pass": a status write of a Deny one is not validated.
  api::Tier admin = Tier("kube-admin");
  admin.spec.defaultAction = "Deny";
  Put(admin);
  NEROVA_ASSERT_OK_AND_ASSIGN(api::Tier stored, client_->Tiers()->Get(kCtx, "kube-admin", {}));
  auto status = client_->Tiers()->UpdateStatus(kCtx, stored, {});
  EXPECT_TRUE(status) << *status.error;
  auto update = client_->Tiers()->Update(kCtx, stored, {});
  EXPECT_FALSE(update) << "the same object through Update is validated";
}

// The protected tiers are refused before any datastore access, by exact name; a tier that a
// policy of any tiered kind names in its `spec` is refused (a staged global policy alone
// suffices), staged Kubernetes policies never hold a tier, and a missing tier that no policy
// names fails with the delete's does-not-exist error.
TEST_F(ClientOverMemory, TierDeleteRefusals) {
  for (const char* name : {"default", "kube-admin", "kube-baseline"}) {
    SCOPED_TRACE(name);
    auto refused = client_->Tiers()->Delete(kCtx, name, {});
    const auto* notSupported = NotSupported(refused.error);
    ASSERT_NE(notSupported, nullptr);
    EXPECT_EQ(refused.error->Message(),
              std::string("operation Delete is not supported on ") + name + ": Cannot delete " + name + " tier");
  }
  EXPECT_EQ(backend_->Calls(), 0);

  Put(Tier("Default"));
  auto cased = client_->Tiers()->Delete(kCtx, "Default", {});
  EXPECT_TRUE(cased) << "a name differing only in case is not protected: " << *cased.error;

  Put(Tier("gold"));
  Put(Policy<api::StagedKubernetesNetworkPolicy>("ns1", "k"));
  Put(Policy<api::StagedGlobalNetworkPolicy>("", "sg", "gold"));
  auto nonEmpty = client_->Tiers()->Delete(kCtx, "gold", {});
  ASSERT_NE(NotSupported(nonEmpty.error), nullptr);
  EXPECT_EQ(nonEmpty.error->Message(), "operation delete is not supported on gold: Cannot delete a non-empty tier");
  EXPECT_TRUE(Stored<api::Tier>("gold"));

  // The list of the first kind that holds the tier ends the scan.
  backend_->ResetCounters();
  Put(Policy<api::NetworkPolicy>("ns1", "np", "gold"));
  EXPECT_NE(NotSupported(client_->Tiers()->Delete(kCtx, "gold", {}).error), nullptr);
  EXPECT_EQ(backend_->Calls({.op = Op::kList}), 1);

  Put(Policy<api::NetworkPolicy>("ns1", "names-missing", "missing"));
  EXPECT_NE(NotSupported(client_->Tiers()->Delete(kCtx, "missing", {}).error), nullptr)
      << "the non-empty refusal comes before the missing tier";
  auto absent = client_->Tiers()->Delete(kCtx, "absent", {});
  ASSERT_FALSE(absent);
  EXPECT_NE(errors::As<errors::ErrorResourceDoesNotExist>(*absent.error), nullptr) << *absent.error;
}

// The emptiness check and the deletion hold no lock between them: a policy created in the
// tier after the lists is not seen, and the tier goes from under it.
TEST_F(ClientOverMemory, TierDeleteRacesAPolicyCreate) {
  Put(Tier("gold"));
  backend_->Before({.op = Op::kDeleteKVP}, [&] { Put(Policy<api::NetworkPolicy>("ns1", "late", "gold")); });
  auto deleted = client_->Tiers()->Delete(kCtx, "gold", {});
  ASSERT_TRUE(deleted) << *deleted.error;
  EXPECT_FALSE(Stored<api::Tier>("gold"));
  EXPECT_TRUE(Stored<api::NetworkPolicy>("ns1", "late"));
}

}  // namespace
}  // namespace nerova::clientv3
