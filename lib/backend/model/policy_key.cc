/*
 * Turns policy keys into datastore paths and decoded values, and works out policy names from older
 * forms. ParseLegacyPolicyName splits a tier and name into a LegacyPolicyKey, and Upgrade turns
 * that into the PolicyKey, which alone can give a path. Both key types decode the same Policy
 * value; the legacy one goes through its upgraded key and then sets the tier. DeterminePolicyName
 * stands apart from the keys: it works on a stored object's name and may change the caller's
 * annotations.
 */
#include "lib/backend/model/policy_key.h"

#include "api/constants/constants.h"
#include "lib/backend/model/decode.h"
#include "lib/backend/model/path_text.h"
#include "lib/backend/model/policy.h"
#include "lib/backend/model/resource.h"
#include "lib/std/errors/panic.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/json/json.h"
#include "platform/k8s/meta/object_meta.h"
#include "platform/log/log.h"

#include <memory>
#include <span>
#include <string>

namespace nerova::backend::model {
namespace {

using internal::JoinText;
using internal::MissingIdentifier;

constexpr std::string_view kLegacyPathPanic =
    "LegacyPolicyKey should not be used except to generate a modern PolicyKey";

// The kinds whose policies always belong to a namespace.
bool NeedsNamespace(std::string_view kind) {
  // KubernetesNetworkPolicy is not listed, so DefaultPath accepts such a key without a namespace.
  return kind == kKindNetworkPolicy || kind == kKindStagedNetworkPolicy || kind == kKindStagedKubernetesNetworkPolicy;
}

// Removes prefix from text when text begins with it.
bool StripPrefix(std::string_view& text, std::string_view prefix) {
  // On a mismatch text stays whole, which lets StripKindPrefix try its next entry on the same
  // name.
  if (!text.starts_with(prefix)) {
    return false;
  }
  text.remove_prefix(prefix.size());
  return true;
}

// A legacy name prefix and the kind it marks.
struct KindPrefix {
  std::string_view prefix;
  std::string_view kind;
};

// The kind of the first of prefixes that name begins with, that prefix removed from name;
// otherwise fallback, name left as it is.
std::string_view StripKindPrefix(std::string_view& name, std::span<const KindPrefix> prefixes,
                                 std::string_view fallback) {
  for (const KindPrefix& entry : prefixes) {
    if (StripPrefix(name, entry.prefix)) {
      return entry.kind;
    }
  }
  return fallback;
}

// Tried in this order: "staged:knp.default." also begins with "staged:".
constexpr KindPrefix kNamespacedPrefixes[] = {
    {"knp.default.", kKindKubernetesNetworkPolicy},
    {"staged:knp.default.", kKindStagedKubernetesNetworkPolicy},
    {"staged:", kKindStagedNetworkPolicy},
};
// Neither prefix begins with the other, so order is free here. Only one is removed:
// "staged:kcnp.p" becomes a StagedGlobalNetworkPolicy named "kcnp.p".
constexpr KindPrefix kGlobalPrefixes[] = {
    {"staged:", kKindStagedGlobalNetworkPolicy},
    {"kcnp.", kKindKubernetesClusterNetworkPolicy},
};

// Being noreturn lets the legacy path methods end in this call without returning a Result.
[[noreturn]] void LegacyPathPanic() {
  platform::log::Panic(kLegacyPathPanic);
  // A panic-level line always throws; this keeps the promise should the logger not.
  throw Panic(std::string(kLegacyPathPanic));
}

}  // namespace

std::string PolicyKey::String() const {
  return JoinText("Policy(Name=", name, ", Namespace=", namespaceName, ", Kind=", kind, ")");
}

Result<std::string> PolicyKey::DefaultPath() const {
  if (name.empty()) {
    return MissingIdentifier("name");
  }
  if (kind.empty()) {
    return MissingIdentifier("kind");
  }
  // Other kinds pass with an empty namespace and keep its empty segment, as in
  // "/nerova/v1/policy/GlobalNetworkPolicy//p1".
  if (namespaceName.empty() && NeedsNamespace(kind)) {
    return MissingIdentifier("namespace");
  }
  return JoinText("/nerova/v1/policy/", kind, "/", namespaceName, "/", name);
}

Result<std::string> PolicyKey::DefaultDeletePath() const { return DefaultPath(); }

// The key goes along with the bytes so that a decoding error can name the policy.
Result<Value> PolicyKey::ParseValue(std::string_view bytes) const { return ParseJSONPointer<Policy>(*this, bytes); }

ValueType PolicyKey::GetValueType() const { return ValueType::Of<Policy>(); }

std::string LegacyPolicyKey::String() const {
  return JoinText("LegacyPolicy(Name=", name, ", Namespace=", namespaceName, ", Kind=", kind, ", Tier=", tier, ")");
}

Result<std::string> LegacyPolicyKey::DefaultPath() const { LegacyPathPanic(); }

Result<std::string> LegacyPolicyKey::DefaultDeletePath() const { LegacyPathPanic(); }

Result<Value> LegacyPolicyKey::ParseValue(std::string_view bytes) const {
  // Decoded under the upgraded key, as that key would decode it, then given this key's tier.
  return internal::ParseJSONThen<Policy>(Upgrade(), bytes, [this](Policy& policy) -> Result<void> {
    // Overwrites rather than fills in: under tier "t1" a stored "other" becomes "t1", and an empty
    // key tier clears a stored one.
    policy.tier = tier;
    return Ok();
  });
}

ValueType LegacyPolicyKey::GetValueType() const { return ValueType::Of<Policy>(); }

// Legacy keys that differ only in tier upgrade to equal keys, and so to one path.
PolicyKey LegacyPolicyKey::Upgrade() const {
  return PolicyKey{.name = name, .namespaceName = namespaceName, .kind = kind};
}

LegacyPolicyKey ParseLegacyPolicyName(std::string_view tier, std::string_view name) {
  LegacyPolicyKey key{.tier = std::string(tier)};
  std::string_view rest = name;
  // The slash alone selects the namespaced table, so "/p" is a NetworkPolicy with an empty
  // namespace, which DefaultPath refuses after the upgrade. Only the first slash splits: "a/b/c"
  // gives namespace "a" and name "b/c".
  if (const size_t slash = name.find('/'); slash != std::string_view::npos) {
    key.namespaceName = std::string(name.substr(0, slash));
    rest = name.substr(slash + 1);
    key.kind = StripKindPrefix(rest, kNamespacedPrefixes, kKindNetworkPolicy);
  } else {
    key.kind = StripKindPrefix(rest, kGlobalPrefixes, kKindGlobalNetworkPolicy);
  }
  // Must follow the StripKindPrefix calls, which shorten rest in place.
  key.name = std::string(rest);
  return key;
}

const std::string& PolicyMetadataAnnotation() {
  static const std::string annotation = std::string(api::constants::kAnnotationDomain) + "/metadata";
  return annotation;
}

Result<std::string> DeterminePolicyName(std::string_view name, std::string_view tier,
                                        std::optional<stdx::sortedmap::StringMap>& annotations) {
  if (annotations) {
    const auto found = annotations->find(PolicyMetadataAnnotation());
    if (found != annotations->end() && !found->second.empty()) {
      platform::k8s::meta::ObjectMeta meta;
      if (auto decoded = stdx::json::DecodeInto(found->second, meta); !decoded) {
        return stdx::gofmt::Errorf("CRD annotation %q contained invalid JSON: %w", PolicyMetadataAnnotation(),
                                   decoded.error());
      }
      // Erased only once decoding has succeeded, so the error return above leaves the map
      // unchanged. The name is not checked: "{}" gives an empty one.
      annotations->erase(found);
      return std::move(meta.name);
    }
  }
  std::string_view restored = name;
  // The tier match is case-sensitive and one prefix goes at most: "default.default.p" becomes
  // "default.p", and "default." becomes empty.
  if (tier.empty() || tier == "default") {
    StripPrefix(restored, "default.");
  }
  return std::string(restored);
}

}  // namespace nerova::backend::model
