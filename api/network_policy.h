#pragma once
// api/network_policy.h: the network policy kinds: namespaced and global policies and their staged forms.
//
//   NetworkPolicy, NetworkPolicyList
//   GlobalNetworkPolicy, GlobalNetworkPolicyList
//   StagedNetworkPolicy, StagedNetworkPolicyList
//   StagedGlobalNetworkPolicy, StagedGlobalNetworkPolicyList
//   StagedKubernetesNetworkPolicy, StagedKubernetesNetworkPolicyList
//   PolicyType, PolicyPerformanceHint, StagedAction      the texts of the specs' enumerations
//   ConvertStaged...ToEnforced                            a staged policy as the policy it stands for
//   ApplySchemaDefaults                                   what the definitions' schemas fill in
//   k...PolicyChecks                                      the resource definitions' checks on the specs
//
//   auto [action, policy] = ConvertStagedPolicyToEnforced(staged);
//   // policy: kind "NetworkPolicy", staged's metadata without uid and resourceVersion, staged's
//   // spec without its stagedAction; action: staged.spec.stagedAction as stored
//
// Each kind has the object frame of api/frame.h; its spec records follow here. Lists are
// optional so that an absent one stays apart from a present empty one; every spec member is
// left out of the JSON when empty, so an empty spec is written {}.

#include "api/crd_check.h"
#include "api/frame.h"
#include "api/rule.h"
#include "lib/std/json/fields.h"
#include "platform/k8s/meta/label_selector.h"
#include "platform/k8s/networking/network_policy.h"
#include "lib/std/json/codec.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::api {

/// A direction a policy governs: kPolicyTypeIngress or kPolicyTypeEgress.
using PolicyType = std::string;
inline constexpr std::string_view kPolicyTypeIngress = "Ingress";
inline constexpr std::string_view kPolicyTypeEgress = "Egress";

/// A hint to the policy agent that never changes what a policy enforces.
using PolicyPerformanceHint = std::string;
/// Treat the policy as matching a local endpoint on every node, so that it is prepared ahead of need.
inline constexpr std::string_view kPerfHintAssumeNeededOnEveryNode = "AssumeNeededOnEveryNode";

/// What a staged policy stands for.
using StagedAction = std::string;
/// A policy with the staged spec under the same name (the default).
inline constexpr std::string_view kStagedActionSet = "Set";
/// The removal of the policy of the same name.
inline constexpr std::string_view kStagedActionDelete = "Delete";
/// Carried through unchanged to the stored policy value.
inline constexpr std::string_view kStagedActionLearn = "Learn";
inline constexpr std::string_view kStagedActionIgnore = "Ignore";

/// The tier of a policy whose tier is empty, and the schema default of tier.
inline constexpr std::string_view kDefaultTierName = "default";

// Validation tags shared by the policy specs.
inline constexpr std::string_view kPerformanceHintsTags = "omitempty,unique,dive,oneof=AssumeNeededOnEveryNode";

/// The desired state of a NetworkPolicy.
struct NetworkPolicySpec {
  /// The tier holding the policy; empty means "default".
  std::string tier{};
  /// Position within the tier; absent counts as infinite (applied last).
  std::optional<double> order{};
  std::optional<std::vector<Rule>> ingress{};
  std::optional<std::vector<Rule>> egress{};
  /// The endpoints the policy applies to; empty selects every endpoint.
  std::string selector{};
  std::optional<std::vector<PolicyType>> types{};
  std::string serviceAccountSelector{};
  std::optional<std::vector<PolicyPerformanceHint>> performanceHints{};

  friend bool operator==(const NetworkPolicySpec&, const NetworkPolicySpec&) = default;
  NEROVA_JSON_CODEC(NetworkPolicySpec);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using S = NetworkPolicySpec;
    return json::Fields("NetworkPolicySpec", json::Field("tier", &S::tier, json::kOmitEmpty, "omitempty,name"),
                        json::Field("order", &S::order, json::kOmitEmpty, "omitempty"),
                        json::Field("ingress", &S::ingress, json::kOmitEmpty, "omitempty,dive"),
                        json::Field("egress", &S::egress, json::kOmitEmpty, "omitempty,dive"),
                        json::Field("selector", &S::selector, json::kOmitEmpty, "selector"),
                        json::Field("types", &S::types, json::kOmitEmpty, "omitempty"),
                        json::Field("serviceAccountSelector", &S::serviceAccountSelector, json::kOmitEmpty, "selector"),
                        json::Field("performanceHints", &S::performanceHints, json::kOmitEmpty, kPerformanceHintsTags));
  }
};

/// NetworkPolicy: a namespaced network policy.
NEROVA_API_KIND(NetworkPolicy);

/// The desired state of a GlobalNetworkPolicy.
struct GlobalNetworkPolicySpec {
  std::string tier{};
  std::optional<double> order{};
  std::optional<std::vector<Rule>> ingress{};
  std::optional<std::vector<Rule>> egress{};
  std::string selector{};
  std::optional<std::vector<PolicyType>> types{};
  /// Rules apply before connection tracking; needs applyOnForward.
  bool doNotTrack = false;
  /// Rules apply before destination NAT; needs applyOnForward, excludes doNotTrack and egress.
  bool preDNAT = false;
  /// Rules also apply to forwarded traffic.
  bool applyOnForward = false;
  std::string serviceAccountSelector{};
  /// Restricts the endpoints to pods whose namespace matches.
  std::string namespaceSelector{};
  std::optional<std::vector<PolicyPerformanceHint>> performanceHints{};

  friend bool operator==(const GlobalNetworkPolicySpec&, const GlobalNetworkPolicySpec&) = default;
  NEROVA_JSON_CODEC(GlobalNetworkPolicySpec);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using S = GlobalNetworkPolicySpec;
    return json::Fields("GlobalNetworkPolicySpec", json::Field("tier", &S::tier, json::kOmitEmpty, "omitempty,name"),
                        json::Field("order", &S::order, json::kOmitEmpty, "omitempty"),
                        json::Field("ingress", &S::ingress, json::kOmitEmpty, "omitempty,dive"),
                        json::Field("egress", &S::egress, json::kOmitEmpty, "omitempty,dive"),
                        json::Field("selector", &S::selector, json::kOmitEmpty, "selector"),
                        json::Field("types", &S::types, json::kOmitEmpty, "omitempty"),
                        json::Field("doNotTrack", &S::doNotTrack, json::kOmitEmpty),
                        json::Field("preDNAT", &S::preDNAT, json::kOmitEmpty),
                        json::Field("applyOnForward", &S::applyOnForward, json::kOmitEmpty),
                        json::Field("serviceAccountSelector", &S::serviceAccountSelector, json::kOmitEmpty, "selector"),
                        json::Field("namespaceSelector", &S::namespaceSelector, json::kOmitEmpty, "selector"),
                        json::Field("performanceHints", &S::performanceHints, json::kOmitEmpty, kPerformanceHintsTags));
  }
};

/// GlobalNetworkPolicy: a cluster-wide network policy.
NEROVA_API_KIND(GlobalNetworkPolicy);

/// The desired state of a StagedNetworkPolicy: stagedAction, then the fields of NetworkPolicySpec.
struct StagedNetworkPolicySpec {
  /// Empty unless set or defaulted ("Set") by the schema.
  StagedAction stagedAction{};
  std::string tier{};
  std::optional<double> order{};
  std::optional<std::vector<Rule>> ingress{};
  std::optional<std::vector<Rule>> egress{};
  std::string selector{};
  std::optional<std::vector<PolicyType>> types{};
  std::string serviceAccountSelector{};
  std::optional<std::vector<PolicyPerformanceHint>> performanceHints{};

  friend bool operator==(const StagedNetworkPolicySpec&, const StagedNetworkPolicySpec&) = default;
  NEROVA_JSON_CODEC(StagedNetworkPolicySpec);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using S = StagedNetworkPolicySpec;
    return json::Fields("StagedNetworkPolicySpec",
                        json::Field("stagedAction", &S::stagedAction, json::kOmitEmpty, "omitempty"),
                        json::Field("tier", &S::tier, json::kOmitEmpty, "omitempty,name"),
                        json::Field("order", &S::order, json::kOmitEmpty, "omitempty"),
                        json::Field("ingress", &S::ingress, json::kOmitEmpty, "omitempty,dive"),
                        json::Field("egress", &S::egress, json::kOmitEmpty, "omitempty,dive"),
                        json::Field("selector", &S::selector, json::kOmitEmpty, "selector"),
                        json::Field("types", &S::types, json::kOmitEmpty, "omitempty"),
                        json::Field("serviceAccountSelector", &S::serviceAccountSelector, json::kOmitEmpty, "selector"),
                        json::Field("performanceHints", &S::performanceHints, json::kOmitEmpty, kPerformanceHintsTags));
  }
};

/// StagedNetworkPolicy: a namespaced policy staged for evaluation before it is enforced.
NEROVA_API_KIND(StagedNetworkPolicy);

/// The desired state of a StagedGlobalNetworkPolicy: stagedAction, then the fields of
/// GlobalNetworkPolicySpec.
struct StagedGlobalNetworkPolicySpec {
  StagedAction stagedAction{};
  std::string tier{};
  std::optional<double> order{};
  std::optional<std::vector<Rule>> ingress{};
  std::optional<std::vector<Rule>> egress{};
  std::string selector{};
  std::optional<std::vector<PolicyType>> types{};
  bool doNotTrack = false;
  bool preDNAT = false;
  bool applyOnForward = false;
  std::string serviceAccountSelector{};
  std::string namespaceSelector{};
  std::optional<std::vector<PolicyPerformanceHint>> performanceHints{};

  friend bool operator==(const StagedGlobalNetworkPolicySpec&, const StagedGlobalNetworkPolicySpec&) = default;
  NEROVA_JSON_CODEC(StagedGlobalNetworkPolicySpec);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using S = StagedGlobalNetworkPolicySpec;
    return json::Fields("StagedGlobalNetworkPolicySpec",
                        json::Field("stagedAction", &S::stagedAction, json::kOmitEmpty, "omitempty"),
                        json::Field("tier", &S::tier, json::kOmitEmpty, "omitempty,name"),
                        json::Field("order", &S::order, json::kOmitEmpty, "omitempty"),
                        json::Field("ingress", &S::ingress, json::kOmitEmpty, "omitempty,dive"),
                        json::Field("egress", &S::egress, json::kOmitEmpty, "omitempty,dive"),
                        json::Field("selector", &S::selector, json::kOmitEmpty, "selector"),
                        json::Field("types", &S::types, json::kOmitEmpty, "omitempty"),
                        json::Field("doNotTrack", &S::doNotTrack, json::kOmitEmpty),
                        json::Field("preDNAT", &S::preDNAT, json::kOmitEmpty),
                        json::Field("applyOnForward", &S::applyOnForward, json::kOmitEmpty),
                        json::Field("serviceAccountSelector", &S::serviceAccountSelector, json::kOmitEmpty, "selector"),
                        json::Field("namespaceSelector", &S::namespaceSelector, json::kOmitEmpty, "selector"),
                        json::Field("performanceHints", &S::performanceHints, json::kOmitEmpty, kPerformanceHintsTags));
  }
};

/// StagedGlobalNetworkPolicy: a cluster-wide policy staged for evaluation before it is enforced.
NEROVA_API_KIND(StagedGlobalNetworkPolicy);

/// The desired state of a StagedKubernetesNetworkPolicy: stagedAction, then the fields of a
/// Kubernetes network policy's spec in their Kubernetes JSON form.
struct StagedKubernetesNetworkPolicySpec {
  StagedAction stagedAction{};
  /// Always written; the empty selector picks every pod of the namespace.
  platform::k8s::meta::LabelSelector podSelector{};
  std::optional<std::vector<platform::k8s::networking::NetworkPolicyIngressRule>> ingress{};
  std::optional<std::vector<platform::k8s::networking::NetworkPolicyEgressRule>> egress{};
  std::optional<std::vector<platform::k8s::networking::PolicyType>> policyTypes{};

  friend bool operator==(const StagedKubernetesNetworkPolicySpec&, const StagedKubernetesNetworkPolicySpec&) = default;
  NEROVA_JSON_CODEC(StagedKubernetesNetworkPolicySpec);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using S = StagedKubernetesNetworkPolicySpec;
    return json::Fields("StagedKubernetesNetworkPolicySpec",
                        json::Field("stagedAction", &S::stagedAction, json::kOmitEmpty, "omitempty"),
                        json::Field("podSelector", &S::podSelector),
                        json::Field("ingress", &S::ingress, json::kOmitEmpty, "omitempty"),
                        json::Field("egress", &S::egress, json::kOmitEmpty, "omitempty"),
                        json::Field("policyTypes", &S::policyTypes, json::kOmitEmpty, "omitempty"));
  }
};

/// StagedKubernetesNetworkPolicy: a staged Kubernetes network policy.
NEROVA_API_KIND(StagedKubernetesNetworkPolicy);

/// A staged policy's action and the enforced policy it stands for.
template <class Policy>
struct StagedConversion {
  StagedAction stagedAction;
  Policy policy;
};

/// The NetworkPolicy that staged stands for: kind "NetworkPolicy" of the primary group's v3,
/// staged's metadata whole except an empty uid and resourceVersion, and staged's spec without
/// stagedAction; with stagedAction exactly as staged holds it ("" when it has none). staged is
/// left unchanged.
StagedConversion<NetworkPolicy> ConvertStagedPolicyToEnforced(const StagedNetworkPolicy& staged);
/// The same for a staged global policy, giving a GlobalNetworkPolicy.
StagedConversion<GlobalNetworkPolicy> ConvertStagedGlobalPolicyToEnforced(const StagedGlobalNetworkPolicy& staged);
/// The same for a staged Kubernetes policy, giving a Kubernetes NetworkPolicy of
/// "networking.k8s.io/v1" with staged's pod selector, ingress, egress and policy types.
StagedConversion<platform::k8s::networking::NetworkPolicy> ConvertStagedKubernetesPolicyToK8SEnforced(
    const StagedKubernetesNetworkPolicy& staged);

/// Fills what the resource definitions' schemas fill in for an absent field: tier "default" in
/// the four system-kind policy specs and stagedAction "Set" in the three staged specs. An empty
/// text counts as absent (the writer leaves it out); present values are left as they are.
void ApplySchemaDefaults(NetworkPolicySpec& spec);
void ApplySchemaDefaults(GlobalNetworkPolicySpec& spec);
void ApplySchemaDefaults(StagedNetworkPolicySpec& spec);
void ApplySchemaDefaults(StagedGlobalNetworkPolicySpec& spec);
void ApplySchemaDefaults(StagedKubernetesNetworkPolicySpec& spec);

namespace internal {

inline constexpr std::string_view kGlobalOnlyInNamespaceSelector =
    "global() can only be used in an EntityRule namespaceSelector";

inline bool HasNoGlobal(const std::string& selector) { return selector.find("global(") == std::string::npos; }

template <class Spec>
bool HoldsType(const Spec& spec, std::string_view type) {
  if (!spec.types) {
    return false;
  }
  for (const PolicyType& t : *spec.types) {
    if (t == type) {
      return true;
    }
  }
  return false;
}

// The checks of a namespaced policy spec (enforced or staged).
template <class Spec>
inline constexpr CrdCheck<Spec> kNamespacedPolicyChecks[] = {
    {"no global() in selector", FieldErrorReason::kInvalid, kGlobalOnlyInNamespaceSelector,
     [](const Spec& s) { return HasNoGlobal(s.selector); }},
    {"no global() in serviceAccountSelector", FieldErrorReason::kInvalid, kGlobalOnlyInNamespaceSelector,
     [](const Spec& s) { return HasNoGlobal(s.serviceAccountSelector); }},
};

// The checks of a global policy spec (enforced or staged).
template <class Spec>
inline constexpr CrdCheck<Spec> kGlobalPolicyChecks[] = {
    {"no global() in selector", FieldErrorReason::kInvalid, kGlobalOnlyInNamespaceSelector,
     [](const Spec& s) { return HasNoGlobal(s.selector); }},
    {"no global() in serviceAccountSelector", FieldErrorReason::kInvalid, kGlobalOnlyInNamespaceSelector,
     [](const Spec& s) { return HasNoGlobal(s.serviceAccountSelector); }},
    {"no global() in namespaceSelector", FieldErrorReason::kInvalid, kGlobalOnlyInNamespaceSelector,
     [](const Spec& s) { return HasNoGlobal(s.namespaceSelector); }},
    {"not both preDNAT and doNotTrack", FieldErrorReason::kForbidden, "preDNAT and doNotTrack cannot both be true",
     [](const Spec& s) { return !(s.preDNAT && s.doNotTrack); }},
    {"no egress rules with preDNAT", FieldErrorReason::kForbidden, "preDNAT policy cannot have any egress rules",
     [](const Spec& s) { return !s.preDNAT || !s.egress || s.egress->empty(); }},
    {"no Egress type with preDNAT", FieldErrorReason::kForbidden, "preDNAT policy cannot have 'Egress' type",
     [](const Spec& s) { return !s.preDNAT || !HoldsType(s, kPolicyTypeEgress); }},
    {"applyOnForward with preDNAT or doNotTrack", FieldErrorReason::kInvalid,
     "applyOnForward must be true if either preDNAT or doNotTrack is true",
     [](const Spec& s) { return s.applyOnForward || !(s.doNotTrack || s.preDNAT); }},
};

}  // namespace internal

/// The resource definitions' checks on each spec.
inline constexpr auto& kNetworkPolicyChecks = internal::kNamespacedPolicyChecks<NetworkPolicySpec>;
inline constexpr auto& kStagedNetworkPolicyChecks = internal::kNamespacedPolicyChecks<StagedNetworkPolicySpec>;
inline constexpr auto& kGlobalNetworkPolicyChecks = internal::kGlobalPolicyChecks<GlobalNetworkPolicySpec>;
inline constexpr auto& kStagedGlobalNetworkPolicyChecks = internal::kGlobalPolicyChecks<StagedGlobalNetworkPolicySpec>;

}  // namespace nerova::api
