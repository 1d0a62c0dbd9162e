// lib/validator/v3/struct_rules_metadata.cc: the struct rules of object metadata, tiers, the
// policy kinds and network sets, and the annotation checks of rules and host-endpoint templates.

#include "api/constants/constants.h"
#include "api/kube_controllers_configuration.h"
#include "api/network_policy.h"
#include "api/network_set.h"
#include "api/rule.h"
#include "api/tier.h"
#include "lib/backend/k8s/conversion/network_policy.h"
#include "lib/std/gofmt/case.h"
#include "lib/validator/v3/patterns_internal.h"
#include "lib/validator/v3/rules_internal.h"
#include "lib/validator/v3/struct_rules_internal.h"
#include "platform/k8s/meta/object_meta.h"
#include "platform/k8s/validation/validation.h"

#include <fmt/format.h>

#include <cstdint>
#include <vector>

namespace nerova::validator::v3::internal {
namespace {

namespace k8s = platform::k8s::validation;
using platform::validator::StructLevel;
using platform::validator::Validator;

// Registers checks on names, annotations, labels and policy specs, which write their findings
// through Report and mostly carry on after one, so a single object can give several. Enforced and
// staged policies share the same helpers: a staged policy is first converted to its enforced form,
// and a staged delete is instead required to carry an otherwise empty spec. RegisterMetadataRules
// installs everything, and the helpers for name length, annotations and labels are also open to
// the other rule families.
constexpr size_t kMaxNameLength = 253;
constexpr size_t kMaxTierNameLength = 63;
// Equals 262144 bytes, counted over the keys and values of one annotation map together.
constexpr int64_t kMaxAnnotationsSize = 256 * 1024;

// Only the message is built here; the match itself uses the compiled dottedName pattern, so a
// change to one needs the same change to the other.
std::string DottedNameMessage() {
  return "name must consist of lower case alphanumeric characters, '-' or '.' (regex: " + std::string(kLabelPattern) +
         "(\\." + std::string(kLabelPattern) + ")*)";
}

// Tiers and the tiered policy kinds share this text, whichever pattern the name was matched
// against.
std::string PolicyNameMessage() {
  return "name must consist of lower case alphanumeric characters or '-' (regex: " + std::string(kLabelPattern) + ")";
}

// The name rules every tiered policy kind begins with: length, the kind's name pattern, then the
// annotations and labels.
void CheckPolicyMetadata(StructLevel& s, const platform::k8s::meta::ObjectMeta& meta, const RE2& pattern) {
  CheckNameLength(s, meta.name);
  // PartialMatch accepts a match anywhere in the text, so the pattern passed in must carry its own
  // ^ and $ to constrain the whole name.
  if (!RE2::PartialMatch(meta.name, pattern)) {
    Report(s, meta.name, "Metadata.Name", PolicyNameMessage());
  }
  CheckAnnotations(s, meta.annotations);
  CheckLabels(s, meta.labels);
}

// Each type listed again after its first entry.
void CheckRepeatedTypes(StructLevel& s, const std::optional<std::vector<api::PolicyType>>& types,
                        std::string_view field) {
  // An absent list is fine and gives no finding.
  if (!types) {
    return;
  }
  for (size_t i = 0; i < types->size(); ++i) {
    // Each entry is compared with those before it. For Ingress, Egress, Ingress, Ingress, the
    // entries at index 2 and 3 give one finding each; without the break, index 3 would match both
    // index 0 and index 2 and be reported twice.
    for (size_t j = 0; j < i; ++j) {
      if ((*types)[j] == (*types)[i]) {
        Report(s, *types, field, "'" + (*types)[i] + "' type specified more than once");
        break;
      }
    }
  }
}

// Lets callers loop over an absent list as if it were empty. The result refers into the argument
// or to the static empty list, so the argument must outlive its use.
const std::vector<api::Rule>& RulesOf(const std::optional<std::vector<api::Rule>>& rules) {
  static const std::vector<api::Rule> kNone;
  return rules ? *rules : kNone;
}

// The checks both policy scopes make: repeated types, service matches and HTTP matches where
// the direction has no use for them.
template <class Spec>
void CheckPolicySpec(StructLevel& s, const Spec& spec, std::string_view typesField, std::string_view httpReason) {
  CheckRepeatedTypes(s, spec.types, typesField);
  for (const api::Rule& rule : RulesOf(spec.egress)) {
    // Service matches are accepted only on the far side of the traffic: the destination of an
    // egress rule and the source of an ingress rule.
    if (rule.source.services) {
      Report(s, *rule.source.services, "Services", "not allowed in egress rule source");
    }
    if (rule.http) {
      Report(s, *rule.http, "HTTP", httpReason);
    }
  }
  // Ingress rules may keep an HTTP match, so only their destination services are looked at.
  for (const api::Rule& rule : RulesOf(spec.ingress)) {
    if (rule.destination.services) {
      Report(s, *rule.destination.services, "Services", "not allowed in ingress rule destination");
    }
  }
}

// The two scopes differ in the field name and in the HTTP message, which says "rule" here and
// "rules" for global policies.
template <class Spec>
void CheckNamespacedSpec(StructLevel& s, const Spec& spec) {
  CheckPolicySpec(s, spec, "NetworkPolicySpec.Types", "not allowed in egress rule");
}

// A global policy's service matches name their namespace.
template <class Spec>
void CheckGlobalSpec(StructLevel& s, const Spec& spec) {
  CheckPolicySpec(s, spec, "GlobalNetworkPolicySpec.Types", "not allowed in egress rules");
  // A rule without a service match passes; one that has a service match must fill in its
  // namespace.
  const auto namespaceNamed = [&s](const std::optional<api::ServiceMatch>& services) {
    if (services && services->namespaceName.empty()) {
      Report(s, services->namespaceName, "Namespace", "must specify a namespace");
    }
  };
  // Only the sides where CheckPolicySpec allows services are looked at, so a misplaced service
  // match is not reported a second time for its namespace.
  for (const api::Rule& rule : RulesOf(spec.egress)) {
    namespaceNamed(rule.destination.services);
  }
  for (const api::Rule& rule : RulesOf(spec.ingress)) {
    namespaceNamed(rule.source.services);
  }
}

// Any other action, an unset one included, sends the staged policy through the full spec checks.
bool IsStagedDelete(const api::StagedAction& action) { return action == api::kStagedActionDelete; }

void RegisterPolicyKinds(Validator& v) {
  // The registered lambdas keep this reference, so the patterns must outlive the validator.
  const Patterns& p = GetPatterns();
  v.RegisterStructRule<platform::k8s::meta::ObjectMeta>([&p](StructLevel& s, const platform::k8s::meta::ObjectMeta& meta) {
    CheckNameLength(s, meta.name);
    if (!RE2::PartialMatch(meta.name, p.dottedName)) {
      Report(s, meta.name, "Metadata.Name", DottedNameMessage());
    }
    CheckAnnotations(s, meta.annotations);
    CheckLabels(s, meta.labels);
  });
  v.RegisterStructRule<api::Tier>([&p](StructLevel& s, const api::Tier& tier) {
    const std::string& name = tier.metadata.name;
    // Tiers have a tighter limit than other names: a 70-byte name is reported as too long by 7
    // bytes.
    if (name.size() > kMaxTierNameLength) {
      Report(s, name, "Metadata.Name", fmt::format("name is too long by {} bytes", name.size() - kMaxTierNameLength));
    }
    // The label pattern has no anchors, so the whole name has to be matched. A partial match would
    // accept "Bad_Name" because of the "ad" inside it.
    if (!RE2::FullMatch(name, p.label)) {
      Report(s, name, "Metadata.Name", PolicyNameMessage());
    }
    CheckAnnotations(s, tier.metadata.annotations);
    CheckLabels(s, tier.metadata.labels);
  });
  v.RegisterStructRule<api::NetworkPolicy>([&p](StructLevel& s, const api::NetworkPolicy& policy) {
    CheckPolicyMetadata(s, policy.metadata, p.namespacedPolicyName);
    CheckNamespacedSpec(s, policy.spec);
  });
  v.RegisterStructRule<api::StagedNetworkPolicy>([&p](StructLevel& s, const api::StagedNetworkPolicy& staged) {
    CheckPolicyMetadata(s, staged.metadata, p.namespacedPolicyName);
    // The comparison below uses the converted spec, so the staged action itself does not count as
    // a filled-in field.
    const auto [action, enforced] = api::ConvertStagedPolicyToEnforced(staged);
    if (IsStagedDelete(action)) {
      // The expected value is a default spec with only the tier copied over, so a difference in
      // any other field is a finding.
      if (enforced.spec != api::NetworkPolicySpec{.tier = enforced.spec.tier}) {
        Report(s, staged.spec, "StagedNetworkPolicySpec",
               "Spec fields, except Tier, should all be zero-value if stagedAction is Delete");
      }
      // A delete ends here even when its spec is empty as required; there are no rules left to
      // check.
      return;
    }
    CheckNamespacedSpec(s, enforced.spec);
  });
  v.RegisterStructRule<api::GlobalNetworkPolicy>([&p](StructLevel& s, const api::GlobalNetworkPolicy& policy) {
    CheckPolicyMetadata(s, policy.metadata, p.globalPolicyName);
    CheckGlobalSpec(s, policy.spec);
  });
  v.RegisterStructRule<api::StagedGlobalNetworkPolicy>(
      [&p](StructLevel& s, const api::StagedGlobalNetworkPolicy& staged) {
        CheckPolicyMetadata(s, staged.metadata, p.globalPolicyName);
        const auto [action, enforced] = api::ConvertStagedGlobalPolicyToEnforced(staged);
        if (IsStagedDelete(action)) {
          if (enforced.spec != api::GlobalNetworkPolicySpec{.tier = enforced.spec.tier}) {
            Report(s, staged.spec, "StagedGlobalNetworkPolicySpec",
                   "Spec fields, except Tier, should all be zero-value if stagedAction is Delete");
          }
          return;
        }
        CheckGlobalSpec(s, enforced.spec);
      });
  v.RegisterStructRule<api::StagedKubernetesNetworkPolicy>(
      [](StructLevel& s, const api::StagedKubernetesNetworkPolicy& staged) {
        // This kind has no name pattern check here, only the length limit.
        CheckNameLength(s, staged.metadata.name);
        CheckAnnotations(s, staged.metadata.annotations);
        CheckLabels(s, staged.metadata.labels);
        if (IsStagedDelete(staged.spec.stagedAction)) {
          // The spec is compared before any conversion, so the expected value must carry the
          // Delete action itself. No tier is exempted, unlike in the other staged kinds.
          const api::StagedKubernetesNetworkPolicySpec onlyDelete{.stagedAction = std::string(api::kStagedActionDelete)};
          if (staged.spec != onlyDelete) {
            Report(s, staged.spec, "StagedKubernetesNetworkPolicySpec",
                   "Spec fields should all be zero-value if stagedAction is Delete");
          }
          return;
        }
        // Two conversions are needed, first to the enforced Kubernetes policy and then to a Nerova
        // policy, before the namespaced checks can run.
        const auto converted = api::ConvertStagedKubernetesPolicyToK8SEnforced(staged);
        const backend::k8s::conversion::PolicyConversion policy =
            backend::k8s::conversion::K8sNetworkPolicyToNerova(converted.policy);
        // An error does not end the rule: if the conversion also gave a policy, that policy is
        // still checked below.
        if (policy.error) {
          Report(s, staged.spec, "PolicySpec",
                 "conversion to stagednetworkpolicy failed " + policy.error->Message());
        }
        if (policy.pair) {
          // Get may give null, so the spec is checked only when the pair really holds a
          // NetworkPolicy.
          if (const auto* enforced = policy.pair->value.Get<api::NetworkPolicy>()) {
            CheckNamespacedSpec(s, enforced->spec);
          }
        }
      });
}

void RegisterSetsAndAnnotations(Validator& v) {
  const auto networkSetLabels = [](StructLevel& s, const platform::k8s::meta::ObjectMeta& meta) {
    for (const auto& [key, value] : meta.labels) {
      (void)value;
      // The comparison is exact, and keys in the map are unique, so one set gives at most one
      // finding here.
      if (key.view() == api::constants::kLabelNamespace) {
        Report(s, std::string(key.view()), "Metadata.Labels (label)",
               std::string(key.view()) + " is not a valid label name");
      }
    }
  };
  // The lambda is captured by value because the registered rule outlives this function's locals.
  v.RegisterStructRule<api::NetworkSet>(
      [networkSetLabels](StructLevel& s, const api::NetworkSet& set) { networkSetLabels(s, set.metadata); });
  v.RegisterStructRule<api::GlobalNetworkSet>(
      [networkSetLabels](StructLevel& s, const api::GlobalNetworkSet& set) { networkSetLabels(s, set.metadata); });
  v.RegisterStructRule<api::Template>([](StructLevel& s, const api::Template& t) {
    if (t.annotations) {
      CheckAnnotations(s, *t.annotations);
    }
  });
  v.RegisterStructRule<api::RuleMetadata>([](StructLevel& s, const api::RuleMetadata& m) {
    if (m.annotations) {
      CheckAnnotations(s, *m.annotations);
    }
  });
}

}  // namespace

void CheckNameLength(StructLevel& s, const std::string& name) {
  if (name.size() > kMaxNameLength) {
    Report(s, name, "Metadata.Name", fmt::format("name is too long by {} bytes", name.size() - kMaxNameLength));
  }
}

void CheckAnnotations(StructLevel& s, const stdx::sortedmap::StringMap& annotations) {
  int64_t total = 0;
  for (const auto& [key, value] : annotations) {
    // Only the checked copy is lower-cased, so capitals alone do not fail an annotation key. The
    // finding shows the key as written, and one key can give several messages.
    for (const std::string& message : k8s::IsQualifiedName(stdx::gofmt::ToLower(key.view()))) {
      Report(s, std::string(key.view()), "Metadata.Annotations (key)", message);
    }
    total += static_cast<int64_t>(key.size() + value.size());
  }
  // A total of exactly 262144 bytes passes; 262145 is reported as too large by 1 byte.
  if (total > kMaxAnnotationsSize) {
    Report(s, annotations, "Metadata.Annotations (key)",
           fmt::format("total size of annotations is too large by {} bytes", total - kMaxAnnotationsSize));
  }
}

void CheckLabels(StructLevel& s, const stdx::sortedmap::StringMap& labels) {
  for (const auto& [key, value] : labels) {
    // Label keys are checked as written, without the lower-casing annotations get, so a key can be
    // accepted as an annotation and refused as a label.
    for (const std::string& message : k8s::IsQualifiedName(key.view())) {
      Report(s, std::string(key.view()), "Metadata.Labels (label)", message);
    }
    for (const std::string& message : k8s::IsValidLabelValue(value.view())) {
      Report(s, std::string(value.view()), "Metadata.Labels (value)", message);
    }
  }
}

void RegisterMetadataRules(Validator& validator) {
  RegisterPolicyKinds(validator);
  RegisterSetsAndAnnotations(validator);
}

}  // namespace nerova::validator::v3::internal
