#pragma once
// lib/backend/syncersv1/updateprocessors/policies.h: policies, tiers and profiles as the v1
// values the policy agent reads.
//
//   GnpKeyConverter, NpKeyConverter, Convert...V3ToV1Key   v3 keys as PolicyKey or TierKey
//   ConvertGlobalNetworkPolicyV3ToV1Value ...             v3 values as model::Policy or model::Tier
//   New...UpdateProcessor                                 the processor of each kind
//   NewProfileUpdateProcessor                             a profile as its labels, its rules and
//                                                         the v3 pair itself
//
//   auto processor = NewNetworkPolicyUpdateProcessor();
//   api::ProcessResult r = processor->Process(pair);
//   // r.pairs[0]: PolicyKey{name, namespace, "NetworkPolicy"} holding a model::Policy whose
//   // selector is "(app == 'a') && nerova.dev/namespace == 'ns1'"
//
// Namespaced policies become global ones: their selector also requires the namespace label,
// and their rules' selectors are rewritten by rules.h. A policy whose stored texts could widen
// it beyond its namespace (a selector that does not parse on its own pasted beside the
// namespace term, a namespace that is no name) fails its conversion, which the simple
// processor turns into a deletion of its key. Converters are stateless and thread-safe.

#include "lib/backend/api/syncer.h"
#include "lib/backend/model/key.h"
#include "lib/backend/syncersv1/updateprocessors/updateprocessors.h"
#include "lib/std/errors/errors.h"

#include <string>
#include <string_view>

namespace nerova::backend::syncersv1::updateprocessors {

/// PolicyKey{name, kind} of a cluster-wide policy kind; "Missing Name field to create a
/// model.PolicyKey" without a name.
ConvertV3KeyToV1Key GnpKeyConverter(std::string kind);
/// PolicyKey{name, namespace, kind} of a namespaced policy kind; "Missing Name or Namespace
/// field to create a v1 NetworkPolicy Key" without either.
ConvertV3KeyToV1Key NpKeyConverter(std::string kind);
Result<model::Key> ConvertStagedGlobalNetworkPolicyV3ToV1Key(std::string_view name, std::string_view namespaceName,
                                                             std::string_view kind);
Result<model::Key> ConvertStagedNetworkPolicyV3ToV1Key(std::string_view name, std::string_view namespaceName,
                                                       std::string_view kind);
Result<model::Key> ConvertStagedKubernetesNetworkPolicyV3ToV1Key(std::string_view name,
                                                                 std::string_view namespaceName,
                                                                 std::string_view kind);
Result<model::Key> ConvertTierV3ToV1Key(std::string_view name, std::string_view namespaceName, std::string_view kind);

/// A GlobalNetworkPolicy as a model::Policy: tier ("default" when empty), order, rules, the
/// selector with the namespace and service-account selectors appended (prefixed, all() as
/// has(label)), lower-case types, doNotTrack, preDNAT, applyOnForward, performance hints.
Result<model::Value> ConvertGlobalNetworkPolicyV3ToV1Value(const model::Value& value);
/// A NetworkPolicy as a model::Policy: its namespace, the selector restricted to it, the
/// service-account selector appended, rules restricted to the namespace.
Result<model::Value> ConvertNetworkPolicyV3ToV1Value(const model::Value& value);
/// A staged policy as the model::Policy it stands for, with its staged action; no value for
/// the action "Delete", so that the key is deleted.
Result<model::Value> ConvertStagedGlobalNetworkPolicyV3ToV1Value(const model::Value& value);
Result<model::Value> ConvertStagedNetworkPolicyV3ToV1Value(const model::Value& value);
/// The Kubernetes policy it stands for converted to a NetworkPolicy first; a policy with rules
/// that do not convert fails (and is deleted downstream) rather than losing them.
Result<model::Value> ConvertStagedKubernetesNetworkPolicyV3ToV1Value(const model::Value& value);
/// A Tier as a model::Tier: its order and default action "Pass" when exactly Pass, else "Deny".
Result<model::Value> ConvertTierV3ToV1Value(const model::Value& value);

/// The processors of the policy kinds and tiers (simple processors over the converters above).
api::SyncerUpdateProcessorPtr NewGlobalNetworkPolicyUpdateProcessor();
api::SyncerUpdateProcessorPtr NewKubernetesClusterNetworkPolicyUpdateProcessor();
api::SyncerUpdateProcessorPtr NewNetworkPolicyUpdateProcessor();
api::SyncerUpdateProcessorPtr NewKubernetesNetworkPolicyUpdateProcessor();
api::SyncerUpdateProcessorPtr NewStagedGlobalNetworkPolicyUpdateProcessor();
api::SyncerUpdateProcessorPtr NewStagedNetworkPolicyUpdateProcessor();
api::SyncerUpdateProcessorPtr NewStagedKubernetesNetworkPolicyUpdateProcessor();
api::SyncerUpdateProcessorPtr NewTierUpdateProcessor();

/// Each profile pair gives three: ProfileLabelsKey with its labels to apply (a deletion when it
/// has none), ProfileRulesKey with its rules (a deletion when they fail to convert), then the
/// v3 pair itself (without its value when the rules fail). Stateless.
api::SyncerUpdateProcessorPtr NewProfileUpdateProcessor();

}  // namespace nerova::backend::syncersv1::updateprocessors
