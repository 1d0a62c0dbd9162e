// lib/backend/syncersv1/updateprocessors/policies.cc: policy, tier and profile converters.

#include "lib/backend/syncersv1/updateprocessors/policies.h"

#include "api/constants/constants.h"
#include "api/network_policy.h"
#include "api/profile.h"
#include "api/tier.h"
#include "lib/backend/k8s/conversion/network_policy.h"
#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/policy.h"
#include "lib/backend/model/policy_key.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/values.h"
#include "lib/backend/syncersv1/updateprocessors/rules.h"
#include "lib/std/gofmt/case.h"
#include "lib/std/gofmt/format.h"
#include "platform/log/log.h"

#include <absl/strings/str_replace.h>
#include <fmt/format.h>

#include <utility>

namespace nerova::backend::syncersv1::updateprocessors {
namespace {

namespace gofmt = stdx::gofmt;
namespace log = platform::log;
using nerova::api::constants::kLabelNamespace;
using nerova::api::constants::kLabelServiceAccount;

// An unset list and an empty one both come out as unset, so a reader of the v1 policy cannot tell
// them apart. Otherwise each type is lowercased in place, "Ingress" becoming "ingress", with order
// and duplicates kept.
std::optional<std::vector<std::string>> LowerTypes(const std::optional<std::vector<nerova::api::PolicyType>>& types) {
  if (!types || types->empty()) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  out.reserve(types->size());
  for (const nerova::api::PolicyType& type : *types) {
    out.push_back(gofmt::ToLower(type));
  }
  return out;
}

// An empty tier name means the default tier, so a converted policy never carries an empty one.
std::string TierOrDefault(const std::string& tier) { return tier.empty() ? std::string(nerova::api::kDefaultTierName) : tier; }

// The policy selector of a cluster-wide policy: its own selector, then the namespace selector
// and the service-account selector appended, all() standing for "has the label" after each.
Result<std::string> GlobalPolicySelector(const nerova::api::GlobalNetworkPolicySpec& spec) {
  std::string selector = spec.selector;
  // Without a namespace selector the text is left as it is, so an all() in the policy's own
  // selector survives this step.
  if (!spec.namespaceSelector.empty()) {
    NEROVA_TRY(selector, PrefixAndAppendSelector(selector, spec.namespaceSelector, kNamespaceLabelPrefix));
    // This has to run before the service-account selector is appended. An all() that arrives with
    // that later selector must turn into a test for the service-account label, and replacing both
    // at the end would give it the namespace label.
    selector = absl::StrReplaceAll(selector, {{"all()", fmt::format("has({})", kLabelNamespace)}});
  }
  if (!spec.serviceAccountSelector.empty()) {
    NEROVA_TRY(selector, PrefixAndAppendSelector(selector, spec.serviceAccountSelector, kServiceAccountLabelPrefix));
    selector = absl::StrReplaceAll(selector, {{"all()", fmt::format("has({})", kLabelServiceAccount)}});
  }
  return selector;
}

// The policy selector of a namespaced policy: its own selector and the namespace term, then
// the service-account selector appended.
Result<std::string> NamespacedPolicySelector(const nerova::api::NetworkPolicySpec& spec, std::string_view namespaceName) {
  std::string selector = spec.selector;
  // An empty namespace adds no term, and the selector goes on unchanged to the service-account
  // step.
  if (!namespaceName.empty()) {
    NEROVA_TRY(std::string term, NamespaceTerm(namespaceName));
    if (selector.empty()) {
      // With no selector of its own the policy is limited by the namespace term alone; wrapping
      // the empty text would give "()", which is no expression.
      selector = std::move(term);
    } else {
      NEROVA_CHECK(CheckPastable(selector));
      // The parentheses keep the namespace term binding to the whole selector. For "a == 'x' || b
      // == 'y'" without them, && would bind to the second half alone and the first half would
      // match endpoints in other namespaces.
      selector = fmt::format("({}) && {}", selector, term);
    }
  }
  // Unlike the cluster-wide variant, this one does not rewrite all() after appending.
  return PrefixAndAppendSelector(selector, spec.serviceAccountSelector, kServiceAccountLabelPrefix);
}

// Shared by the plain and the staged cluster-wide converters, so both read a spec in the same way.
// The first step that fails ends the conversion with its error, in the order ingress, egress,
// selector, and no partly filled policy is returned.
Result<model::Policy> GlobalPolicyToV1(const nerova::api::GlobalNetworkPolicy& policy) {
  const nerova::api::GlobalNetworkPolicySpec& spec = policy.spec;
  model::Policy out;
  out.tier = TierOrDefault(spec.tier);
  out.order = spec.order;
  // The empty second argument tells the rule converter that these rules belong to no namespace.
  NEROVA_TRY(out.inboundRules, RulesAPIV3ToBackend(spec.ingress, ""));
  NEROVA_TRY(out.outboundRules, RulesAPIV3ToBackend(spec.egress, ""));
  NEROVA_TRY(out.selector, GlobalPolicySelector(spec));
  out.types = LowerTypes(spec.types);
  out.doNotTrack = spec.doNotTrack;
  out.preDNAT = spec.preDNAT;
  out.applyOnForward = spec.applyOnForward;
  out.performanceHints = spec.performanceHints;
  return out;
}

// The namespace of the metadata is used three times: in the policy itself, in the conversion of
// both rule lists and in the selector. The untracked, pre-DNAT and apply-on-forward settings are
// not assigned here and keep the defaults of model::Policy.
Result<model::Policy> NamespacedPolicyToV1(const nerova::api::NetworkPolicy& policy) {
  const nerova::api::NetworkPolicySpec& spec = policy.spec;
  const std::string& namespaceName = policy.metadata.namespaceName;
  model::Policy out;
  out.namespaceName = namespaceName;
  out.tier = TierOrDefault(spec.tier);
  out.order = spec.order;
  NEROVA_TRY(out.inboundRules, RulesAPIV3ToBackend(spec.ingress, namespaceName));
  NEROVA_TRY(out.outboundRules, RulesAPIV3ToBackend(spec.egress, namespaceName));
  NEROVA_TRY(out.selector, NamespacedPolicySelector(spec, namespaceName));
  out.types = LowerTypes(spec.types);
  out.performanceHints = spec.performanceHints;
  return out;
}

// An empty action leaves the field as the conversion made it, so "no action given" stays distinct
// from an action that is the empty text.
model::Value WithStagedAction(model::Policy policy, const nerova::api::StagedAction& action) {
  if (!action.empty()) {
    policy.stagedAction = action;
  }
  return model::Value::Make(std::move(policy));
}

// The caller builds the key before the check runs, so a key with an empty name does exist for a
// moment, but it is discarded and the error returned instead.
Result<model::Key> RequireName(std::string_view name, model::Key key, std::string_view message) {
  if (name.empty()) {
    return Error::New(std::string(message));
  }
  return key;
}

// One missing part is enough to refuse the key, and the message is the same whichever part it was.
Result<model::Key> RequireNameAndNamespace(std::string_view name, std::string_view namespaceName, model::Key key,
                                           std::string_view message) {
  if (name.empty() || namespaceName.empty()) {
    return Error::New(std::string(message));
  }
  return key;
}

// Converts just the rules; the labels of the same profile are picked up separately by Process. A
// value of another type is an error here, which Process turns into a deletion.
Result<model::ProfileRules> ProfileRulesOf(const model::Value& value) {
  const auto* profile = value.Get<nerova::api::Profile>();
  if (profile == nullptr) {
    return Error::New("Value is not a valid Profile resource value");
  }
  model::ProfileRules rules;
  NEROVA_TRY(rules.inboundRules, RulesAPIV3ToBackend(profile->spec.ingress, ""));
  NEROVA_TRY(rules.outboundRules, RulesAPIV3ToBackend(profile->spec.egress, ""));
  return rules;
}

// Splits one profile update into three pairs, in this order: labels, rules and the v3 resource
// itself. It keeps nothing between updates, so there is nothing to reset when the syncer starts.
class ProfileUpdateProcessor final : public api::SyncerUpdateProcessor {
 public:
  void OnSyncerStarting() override {}

  // A wrong key or an empty name returns an error and no pairs. A value that cannot be converted
  // is handled differently: it is logged, no error is returned, and all three keys come back
  // without a value, so that stale data is removed downstream.
  api::ProcessResult Process(const model::KVPair& kv) override {
    const auto* key = kv.key.Get<model::ResourceKey>();
    if (key == nullptr || key->kind != model::kKindProfile) {
      return {.error = gofmt::Errorf("Incorrect key type - expecting resource of kind %s", model::kKindProfile)};
    }
    if (key->name.empty()) {
      return {.error = Error::New("Missing Name field to create a v1 Profile Key")};
    }
    // A copy, because its value may be cleared below while kv is const.
    model::KVPair v3 = kv;
    // Stays empty both for a deletion and for a failed conversion, which is why the two end alike
    // further down.
    std::optional<model::ProfileRules> rules;
    const stdx::sortedmap::StringMap* labels = nullptr;
    if (kv.value) {
      Result<model::ProfileRules> converted = ProfileRulesOf(kv.value);
      if (converted) {
        rules = std::move(*converted);
        // The second Get cannot give null, since the conversion above succeeds just for a value of
        // this type. The pointer taken next refers into the profile held by kv.value and is valid
        // only as long as kv is, which covers its use in this call.
        const auto& labelsToApply = kv.value.Get<nerova::api::Profile>()->spec.labelsToApply;
        labels = labelsToApply ? &*labelsToApply : nullptr;
      } else {
        log::WithField("Resource", key->String()).Warn("Unable to process resource data - treating as deleted");
        // Clearing the value while rules and labels stay unset makes all three pairs deletions.
        // Passing the resource on with its value would leave it published beside rules that are
        // gone.
        v3.value = model::Value();
      }
    }
    const model::ProfileKey profileKey{.name = key->name};
    api::ProcessResult result;
    result.pairs.reserve(3);
    model::KVPair labelsPair{.key = model::ProfileLabelsKey{.profileKey = profileKey}};
    // An empty label map is treated like a missing one: the key is returned with neither value nor
    // revision, so labels removed from a profile disappear downstream.
    if (labels != nullptr && !labels->empty()) {
      labelsPair.value = model::Value::Make(model::ProfileLabels(*labels));
      labelsPair.revision = kv.revision;
    }
    result.pairs.push_back(std::move(labelsPair));
    model::KVPair rulesPair{.key = model::ProfileRulesKey{.profileKey = profileKey}};
    // Rules are published whenever the conversion succeeded, even with both lists empty. A profile
    // without rules therefore has a value here, in contrast to one without labels.
    if (rules) {
      rulesPair.value = model::Value::Make(std::move(*rules));
      rulesPair.revision = kv.revision;
    }
    result.pairs.push_back(std::move(rulesPair));
    // The resource pair keeps the revision of the update even when its value was cleared, whereas
    // the two pairs before it carry a revision only together with a value.
    result.pairs.push_back(std::move(v3));
    return result;
  }
};

}  // namespace

// The returned function owns its copy of kind and can outlive this call. The kind becomes part of
// the key, so policies with the same name but of different kinds do not overwrite each other. The
// namespace and the third argument are ignored.
ConvertV3KeyToV1Key GnpKeyConverter(std::string kind) {
  return [kind = std::move(kind)](std::string_view name, std::string_view, std::string_view) {
    return RequireName(name, model::PolicyKey{.name = std::string(name), .kind = kind},
                       "Missing Name field to create a model.PolicyKey");
  };
}

// As for cluster-wide policies, but the namespace is required and goes into the key, so equal
// names in two namespaces stay apart.
ConvertV3KeyToV1Key NpKeyConverter(std::string kind) {
  return [kind = std::move(kind)](std::string_view name, std::string_view namespaceName, std::string_view) {
    return RequireNameAndNamespace(
        name, namespaceName,
        model::PolicyKey{.name = std::string(name), .namespaceName = std::string(namespaceName), .kind = kind},
        "Missing Name or Namespace field to create a v1 NetworkPolicy Key");
  };
}

// A plain function with the kind built in, since a single resource kind uses it; the converters
// made from a kind above serve several.
Result<model::Key> ConvertStagedGlobalNetworkPolicyV3ToV1Key(std::string_view name, std::string_view,
                                                             std::string_view) {
  return RequireName(name,
                     model::PolicyKey{.name = std::string(name), .kind = std::string(model::kKindStagedGlobalNetworkPolicy)},
                     "Missing Name field to create a v1 NetworkPolicy Key");
}

Result<model::Key> ConvertStagedNetworkPolicyV3ToV1Key(std::string_view name, std::string_view namespaceName,
                                                       std::string_view) {
  return RequireNameAndNamespace(name, namespaceName,
                                 model::PolicyKey{.name = std::string(name),
                                                  .namespaceName = std::string(namespaceName),
                                                  .kind = std::string(model::kKindStagedNetworkPolicy)},
                                 "Missing Name or Namespace field to create a v1 StagedNetworkPolicy Key");
}

// The key keeps the staged Kubernetes kind even though the value converter turns the resource into
// an ordinary namespaced policy, so it cannot collide with an enforced policy of the same name.
Result<model::Key> ConvertStagedKubernetesNetworkPolicyV3ToV1Key(std::string_view name,
                                                                 std::string_view namespaceName, std::string_view) {
  return RequireNameAndNamespace(name, namespaceName,
                                 model::PolicyKey{.name = std::string(name),
                                                  .namespaceName = std::string(namespaceName),
                                                  .kind = std::string(model::kKindStagedKubernetesNetworkPolicy)},
                                 "Missing Name or Namespace field to create a v1 StagedKubernetesNetworkPolicy Key");
}

// The name alone identifies a tier, so both other arguments are ignored.
Result<model::Key> ConvertTierV3ToV1Key(std::string_view name, std::string_view, std::string_view) {
  return RequireName(name, model::TierKey{.name = std::string(name)},
                     "Missing Name or Namespace field to create a v1 Tier Key");
}

// Also used for Kubernetes cluster network policies, whose values must therefore already hold a
// GlobalNetworkPolicy; a value of another type is refused with an error.
Result<model::Value> ConvertGlobalNetworkPolicyV3ToV1Value(const model::Value& value) {
  const auto* policy = value.Get<nerova::api::GlobalNetworkPolicy>();
  if (policy == nullptr) {
    return Error::New("Value is not a valid GlobalNetworkPolicy resource value");
  }
  NEROVA_TRY(model::Policy out, GlobalPolicyToV1(*policy));
  return model::Value::Make(std::move(out));
}

// Serves Kubernetes network policies too, on the same condition: the value has to hold a
// NetworkPolicy by the time it gets here.
Result<model::Value> ConvertNetworkPolicyV3ToV1Value(const model::Value& value) {
  const auto* policy = value.Get<nerova::api::NetworkPolicy>();
  if (policy == nullptr) {
    return Error::New("Value is not a valid NetworkPolicy resource value");
  }
  NEROVA_TRY(model::Policy out, NamespacedPolicyToV1(*policy));
  return model::Value::Make(std::move(out));
}

// Has three outcomes: an error for a wrong type or a failed conversion, an empty value without an
// error for a staged deletion, and otherwise the converted policy with its staged action.
Result<model::Value> ConvertStagedGlobalNetworkPolicyV3ToV1Value(const model::Value& value) {
  const auto* staged = value.Get<nerova::api::StagedGlobalNetworkPolicy>();
  if (staged == nullptr) {
    return Error::New("Value is not a valid StagedGlobalNetworkPolicy resource value");
  }
  // Checked before any conversion, so a staged deletion succeeds even when the rest of its spec
  // could not be converted.
  if (staged->spec.stagedAction == nerova::api::kStagedActionDelete) {
    return model::Value();
  }
  nerova::api::StagedConversion<nerova::api::GlobalNetworkPolicy> enforced = nerova::api::ConvertStagedGlobalPolicyToEnforced(*staged);
  // The staged policy takes the same route as an enforced one, so the two results differ just in
  // the staged action added afterwards.
  NEROVA_TRY(model::Policy out, GlobalPolicyToV1(enforced.policy));
  return WithStagedAction(std::move(out), enforced.stagedAction);
}

Result<model::Value> ConvertStagedNetworkPolicyV3ToV1Value(const model::Value& value) {
  const auto* staged = value.Get<nerova::api::StagedNetworkPolicy>();
  if (staged == nullptr) {
    return Error::New("Value is not a valid StagedNetworkPolicy resource value");
  }
  // The empty value says that there is no policy to publish under this key, which is not a
  // failure.
  if (staged->spec.stagedAction == nerova::api::kStagedActionDelete) {
    return model::Value();
  }
  nerova::api::StagedConversion<nerova::api::NetworkPolicy> enforced = nerova::api::ConvertStagedPolicyToEnforced(*staged);
  NEROVA_TRY(model::Policy out, NamespacedPolicyToV1(enforced.policy));
  return WithStagedAction(std::move(out), enforced.stagedAction);
}

// Takes one hop more than the other staged kinds: the staged resource becomes a Kubernetes policy,
// that becomes a NetworkPolicy, and only then is the v1 policy built.
Result<model::Value> ConvertStagedKubernetesNetworkPolicyV3ToV1Value(const model::Value& value) {
  const auto* staged = value.Get<nerova::api::StagedKubernetesNetworkPolicy>();
  if (staged == nullptr) {
    return Error::New("Value is not a valid StagedKubernetesNetworkPolicy resource value");
  }
  if (staged->spec.stagedAction == nerova::api::kStagedActionDelete) {
    return model::Value();
  }
  auto enforced = nerova::api::ConvertStagedKubernetesPolicyToK8SEnforced(*staged);
  k8s::conversion::PolicyConversion converted = k8s::conversion::K8sNetworkPolicyToNerova(enforced.policy);
  // The error is looked at before the pair, so a conversion that reports a problem is refused even
  // if it also produced a policy.
  if (converted.error) {
    return std::move(*converted.error);
  }
  // A missing pair and a pair holding another type both end as null here. The message below tells
  // them apart, printing "<nil>" for the first and the type name for the second.
  const auto* policy = converted.pair ? converted.pair->value.Get<nerova::api::NetworkPolicy>() : nullptr;
  if (policy == nullptr) {
    return gofmt::Errorf("Unexpected policy type: %s", converted.pair ? converted.pair->value.TypeName() : "<nil>");
  }
  NEROVA_TRY(model::Policy out, NamespacedPolicyToV1(*policy));
  // The action comes from the first hop, because only enforced.policy is handed to the Kubernetes
  // conversion and the action would otherwise be lost.
  return WithStagedAction(std::move(out), enforced.stagedAction);
}

Result<model::Value> ConvertTierV3ToV1Value(const model::Value& value) {
  const auto* tier = value.Get<nerova::api::Tier>();
  if (tier == nullptr) {
    return Error::New("Value is not a valid Tier resource value");
  }
  // Only an explicit Pass is kept. An unset action becomes Deny, and so does any other one, so a
  // tier holding Allow is published with Deny.
  const bool pass = tier->spec.defaultAction && *tier->spec.defaultAction == nerova::api::kActionPass;
  return model::Value::Make(model::Tier{.order = tier->spec.order,
                                        .defaultAction = std::string(pass ? nerova::api::kActionPass : nerova::api::kActionDeny)});
}

// The kind is given twice: once to the processor itself and once to the key converter, which
// writes it into each key. The two must agree.
api::SyncerUpdateProcessorPtr NewGlobalNetworkPolicyUpdateProcessor() {
  return NewSimpleUpdateProcessor(std::string(model::kKindGlobalNetworkPolicy),
                                  GnpKeyConverter(std::string(model::kKindGlobalNetworkPolicy)),
                                  ConvertGlobalNetworkPolicyV3ToV1Value);
}

// Differs from the processor above in the kind alone, which keeps its keys separate while the
// values are converted by the same function.
api::SyncerUpdateProcessorPtr NewKubernetesClusterNetworkPolicyUpdateProcessor() {
  return NewSimpleUpdateProcessor(std::string(model::kKindKubernetesClusterNetworkPolicy),
                                  GnpKeyConverter(std::string(model::kKindKubernetesClusterNetworkPolicy)),
                                  ConvertGlobalNetworkPolicyV3ToV1Value);
}

api::SyncerUpdateProcessorPtr NewNetworkPolicyUpdateProcessor() {
  return NewSimpleUpdateProcessor(std::string(model::kKindNetworkPolicy),
                                  NpKeyConverter(std::string(model::kKindNetworkPolicy)),
                                  ConvertNetworkPolicyV3ToV1Value);
}

// Shares the value converter of ordinary network policies; its own kind in the key keeps a
// Kubernetes policy apart from a NetworkPolicy of the same name and namespace.
api::SyncerUpdateProcessorPtr NewKubernetesNetworkPolicyUpdateProcessor() {
  return NewSimpleUpdateProcessor(std::string(model::kKindKubernetesNetworkPolicy),
                                  NpKeyConverter(std::string(model::kKindKubernetesNetworkPolicy)),
                                  ConvertNetworkPolicyV3ToV1Value);
}

// The key converter is passed directly because it already contains the kind, which has to match
// the first argument.
api::SyncerUpdateProcessorPtr NewStagedGlobalNetworkPolicyUpdateProcessor() {
  return NewSimpleUpdateProcessor(std::string(model::kKindStagedGlobalNetworkPolicy),
                                  ConvertStagedGlobalNetworkPolicyV3ToV1Key,
                                  ConvertStagedGlobalNetworkPolicyV3ToV1Value);
}

api::SyncerUpdateProcessorPtr NewStagedNetworkPolicyUpdateProcessor() {
  return NewSimpleUpdateProcessor(std::string(model::kKindStagedNetworkPolicy), ConvertStagedNetworkPolicyV3ToV1Key,
                                  ConvertStagedNetworkPolicyV3ToV1Value);
}

api::SyncerUpdateProcessorPtr NewStagedKubernetesNetworkPolicyUpdateProcessor() {
  return NewSimpleUpdateProcessor(std::string(model::kKindStagedKubernetesNetworkPolicy),
                                  ConvertStagedKubernetesNetworkPolicyV3ToV1Key,
                                  ConvertStagedKubernetesNetworkPolicyV3ToV1Value);
}

api::SyncerUpdateProcessorPtr NewTierUpdateProcessor() {
  return NewSimpleUpdateProcessor(std::string(model::kKindTier), ConvertTierV3ToV1Key, ConvertTierV3ToV1Value);
}

// Does not use the simple processor, which is built from one key converter and one value
// converter, because a profile update has to give three pairs.
api::SyncerUpdateProcessorPtr NewProfileUpdateProcessor() { return std::make_shared<ProfileUpdateProcessor>(); }

}  // namespace nerova::backend::syncersv1::updateprocessors
