/*
 * Turns staged policies into the policies they stand for and fills in schema defaults. A
 * conversion has two steps: a shared one sets kind, version and metadata and returns the action
 * beside the policy, then the caller fills the spec. For the namespaced and global kinds that
 * second step pairs fields by JSON key at compile time, so an enforced field without a staged
 * counterpart stops the build. The Kubernetes kind is copied by hand.
 */
#include "api/network_policy.h"

#include "api/constants/constants.h"
#include "lib/std/json/json.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace nerova::api {
namespace {

namespace json = stdx::json;
namespace networking = platform::k8s::networking;

// The index of the entry of From's descriptor whose JSON key is key; kEntryCount<From> when none.
template <class From>
constexpr size_t IndexOfKey(std::string_view key) {
  // The entry count doubles as "not found", and the first match wins because later entries are
  // compared only while found still holds it. In StagedNetworkPolicySpec, with 9 entries,
  // "stagedAction" gives 0, "tier" gives 1 and an unknown key 9.
  size_t found = json::kEntryCount<From>;
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((found == json::kEntryCount<From> && json::kDescriptor<From>.template Entry<I>().key == key ? found = I : 0), ...);
  }
  (std::make_index_sequence<json::kEntryCount<From>>{});
  return found;
}

// Copies every field of to from the field of from with the same JSON key. Every field of To must
// have a counterpart of the same type in From; From's fields without one are dropped.
template <class From, class To>
void CopySameNamedFields(const From& from, To& to) {
  [&]<size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          constexpr auto toEntry = json::kDescriptor<To>.template Entry<I>();
          // Has to be constexpr, as it serves as a template argument below. For "tier", entry 0 of
          // NetworkPolicySpec, it is 1, since stagedAction comes first in the staged spec.
          constexpr size_t fromIndex = IndexOfKey<From>(toEntry.key);
          static_assert(fromIndex < json::kEntryCount<From>, "every enforced field has a staged counterpart");
          constexpr auto fromEntry = json::kDescriptor<From>.template Entry<fromIndex>();
          static_assert(
              std::is_same_v<typename decltype(toEntry)::MemberType, typename decltype(fromEntry)::MemberType>,
              "same-named fields have the same type");
          // The dot binds tighter than .*, so this reads to.*(toEntry.member).
          to.*toEntry.member = from.*fromEntry.member;
        }(),
        ...);
  }
  (std::make_index_sequence<json::kEntryCount<To>>{});
}

// The staged specs are the enforced specs with stagedAction in front.
static_assert(json::kEntryCount<StagedNetworkPolicySpec> == json::kEntryCount<NetworkPolicySpec> + 1);
// Guards the direction the copy does not check: a field added to the staged spec alone would
// otherwise be dropped silently. Here 13 entries stand against 12.
static_assert(json::kEntryCount<StagedGlobalNetworkPolicySpec> == json::kEntryCount<GlobalNetworkPolicySpec> + 1);

// Leaves policy.spec at its defaults; each caller has to fill it.
template <class Enforced, class Staged>
StagedConversion<Enforced> Convert(const Staged& staged, std::string_view kind, std::string_view apiVersion) {
  StagedConversion<Enforced> out{.stagedAction = staged.spec.stagedAction, .policy = {}};
  out.policy.typeMeta = {.kind = std::string(kind), .apiVersion = std::string(apiVersion)};
  out.policy.metadata = staged.metadata;
  // The API server assigns uid and resourceVersion to each stored object, so staged's values would
  // not fit the enforced one. Only the copy is cleared.
  out.policy.metadata.uid.clear();
  out.policy.metadata.resourceVersion.clear();
  return out;
}

void DefaultTier(std::string& tier) {
  if (tier.empty()) {
    tier = kDefaultTierName;
  }
}

// Replaces only the empty text; any other action, even an unknown one, is kept, so a second call
// changes nothing.
void DefaultStagedAction(StagedAction& action) {
  if (action.empty()) {
    action = kStagedActionSet;
  }
}

}  // namespace

void ApplySchemaDefaults(NetworkPolicySpec& spec) { DefaultTier(spec.tier); }

void ApplySchemaDefaults(GlobalNetworkPolicySpec& spec) { DefaultTier(spec.tier); }

void ApplySchemaDefaults(StagedNetworkPolicySpec& spec) {
  DefaultStagedAction(spec.stagedAction);
  DefaultTier(spec.tier);
}

void ApplySchemaDefaults(StagedGlobalNetworkPolicySpec& spec) {
  DefaultStagedAction(spec.stagedAction);
  DefaultTier(spec.tier);
}

// This spec has no tier, so the action is all there is to fill.
void ApplySchemaDefaults(StagedKubernetesNetworkPolicySpec& spec) { DefaultStagedAction(spec.stagedAction); }

// Applies no defaults: an empty action or tier comes out empty unless ApplySchemaDefaults ran on
// the staged spec first. A "Delete" action yields a full policy too, so callers must look at
// stagedAction before using it.
StagedConversion<NetworkPolicy> ConvertStagedPolicyToEnforced(const StagedNetworkPolicy& staged) {
  auto out = Convert<NetworkPolicy>(staged, "NetworkPolicy", constants::kGroupVersion);
  CopySameNamedFields(staged.spec, out.policy.spec);
  return out;
}

StagedConversion<GlobalNetworkPolicy> ConvertStagedGlobalPolicyToEnforced(const StagedGlobalNetworkPolicy& staged) {
  auto out = Convert<GlobalNetworkPolicy>(staged, "GlobalNetworkPolicy", constants::kGroupVersion);
  CopySameNamedFields(staged.spec, out.policy.spec);
  return out;
}

StagedConversion<networking::NetworkPolicy> ConvertStagedKubernetesPolicyToK8SEnforced(
    const StagedKubernetesNetworkPolicy& staged) {
  auto out = Convert<networking::NetworkPolicy>(staged, networking::kNetworkPolicyKind, networking::kGroupVersion);
  networking::NetworkPolicySpec& spec = out.policy.spec;
  spec.podSelector = staged.spec.podSelector;
  // An absent list and a present empty one both arrive as an empty list, so the difference is lost
  // here. Nothing in these assignments stops the build when either spec gains a field.
  spec.ingress = staged.spec.ingress.value_or(std::vector<networking::NetworkPolicyIngressRule>{});
  spec.egress = staged.spec.egress.value_or(std::vector<networking::NetworkPolicyEgressRule>{});
  spec.policyTypes = staged.spec.policyTypes.value_or(std::vector<networking::PolicyType>{});
  return out;
}

}  // namespace nerova::api

// Each record's codec, compiled here once for every file that reads or writes the record.
NEROVA_JSON_CODEC_DEFINE(nerova::api::NetworkPolicySpec);
NEROVA_JSON_CODEC_DEFINE(nerova::api::GlobalNetworkPolicySpec);
NEROVA_JSON_CODEC_DEFINE(nerova::api::StagedNetworkPolicySpec);
NEROVA_JSON_CODEC_DEFINE(nerova::api::StagedGlobalNetworkPolicySpec);
NEROVA_JSON_CODEC_DEFINE(nerova::api::StagedKubernetesNetworkPolicySpec);
NEROVA_JSON_CODEC_DEFINE(nerova::api::NetworkPolicy);
NEROVA_JSON_CODEC_DEFINE(nerova::api::NetworkPolicyList);
NEROVA_JSON_CODEC_DEFINE(nerova::api::GlobalNetworkPolicy);
NEROVA_JSON_CODEC_DEFINE(nerova::api::GlobalNetworkPolicyList);
NEROVA_JSON_CODEC_DEFINE(nerova::api::StagedNetworkPolicy);
NEROVA_JSON_CODEC_DEFINE(nerova::api::StagedNetworkPolicyList);
NEROVA_JSON_CODEC_DEFINE(nerova::api::StagedGlobalNetworkPolicy);
NEROVA_JSON_CODEC_DEFINE(nerova::api::StagedGlobalNetworkPolicyList);
NEROVA_JSON_CODEC_DEFINE(nerova::api::StagedKubernetesNetworkPolicy);
NEROVA_JSON_CODEC_DEFINE(nerova::api::StagedKubernetesNetworkPolicyList);
