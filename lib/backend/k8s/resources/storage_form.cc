/*
 * Converts resource metadata between the form the system works with and the form kept in
 * Kubernetes. For custom resources, one direction packs the metadata as JSON into a single
 * annotation and the other unpacks it and merges it with what the stored object holds; both share
 * the UID conversion and RepointOwners. For nodes, labels and annotations travel as two separate
 * JSON annotations, written by StoreCarrier and read by RestoreCarrier. The custom resource path
 * returns its failures to the caller, while the node path only logs them.
 */
#include "lib/backend/k8s/resources/storage_form.h"

#include "api/constants/constants.h"
#include "api/network_policy.h"
#include "lib/backend/k8s/conversion/uid.h"
#include "lib/backend/model/policy_key.h"
#include "lib/backend/model/resource.h"
#include "lib/std/json/json.h"
#include "platform/log/log.h"

#include <initializer_list>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace nerova::backend::k8s::resources {
namespace {

namespace constants = ::nerova::api::constants;
namespace v3 = ::nerova::api;
namespace meta = platform::k8s::meta;
namespace runtime = platform::k8s::runtime;
// The label and annotation maps of object metadata.
using Strings = decltype(meta::ObjectMeta::labels);

// The kinds whose name the metadata annotation carries.
bool IsPolicyKind(std::string_view kind) {
  return kind == model::kKindGlobalNetworkPolicy || kind == model::kKindNetworkPolicy ||
         kind == model::kKindStagedNetworkPolicy || kind == model::kKindStagedGlobalNetworkPolicy;
}

// The tier of a policy resource; "" for any other object.
std::string_view TierOf(const Resource& resource) {
  // Each policy type is tried in turn, since the tier sits in a spec of a different type for each.
  if (const auto* policy = runtime::RecordOf<v3::NetworkPolicy>(resource)) {
    return policy->spec.tier;
  }
  if (const auto* policy = runtime::RecordOf<v3::GlobalNetworkPolicy>(resource)) {
    return policy->spec.tier;
  }
  if (const auto* policy = runtime::RecordOf<v3::StagedNetworkPolicy>(resource)) {
    return policy->spec.tier;
  }
  if (const auto* policy = runtime::RecordOf<v3::StagedGlobalNetworkPolicy>(resource)) {
    return policy->spec.tier;
  }
  return {};
}

std::string KindOf(const Resource& resource) { return resource.GetObjectKind().GetGroupVersionKind().kind; }

// Only the system's own entries of values.
template <class Map>
Map OwnEntries(const Map& values) {
  // When no key is the system's own the result stays empty, and the stored object then has no
  // labels.
  Map own;
  for (const auto& [key, value] : values) {
    if (IsOurs(key)) {
      own.emplace(key, value);
    }
  }
  return own;
}

// Re-points the owner references whose API version is one of from to the primary group's,
// converting their UIDs; the first UID that does not parse ends it with its error.
Result<void> RepointOwners(std::vector<meta::OwnerReference>& owners, std::initializer_list<std::string_view> from,
                           std::string_view to) {
  for (meta::OwnerReference& owner : owners) {
    bool matches = false;
    for (std::string_view version : from) {
      matches = matches || owner.apiVersion == version;
    }
    if (!matches) {
      continue;
    }
    // The UID is converted before either field is written, so a failing owner stays whole, but
    // owners before it are already changed. Both callers therefore pass a metadata copy of their
    // own and drop it on failure.
    NEROVA_TRY(std::string uid, conversion::ConvertUID(owner.uid));
    owner.apiVersion = std::string(to);
    owner.uid = std::move(uid);
  }
  return Ok();
}

// Sets key in annotations to the JSON of values, or removes it when values is empty; an encoding
// failure is logged as failed and leaves the key as it was.
void StoreCarrier(Strings& annotations, const std::string& key, const Strings& values, std::string_view failed) {
  // Removing the key matters when an object had labels earlier and has none now: a carrier left
  // behind would bring the old ones back on the next read.
  if (values.empty()) {
    annotations.erase(key);
    return;
  }
  auto encoded = stdx::json::Encode(values);
  if (!encoded) {
    platform::log::WithError(encoded.error()).Warn(failed);
    return;
  }
  annotations[key] = std::move(*encoded);
}

// Sets into to the JSON object under key in annotations, when it is there; a decoding failure
// is logged as failed and leaves into as it was.
void RestoreCarrier(Strings& into, const Strings& annotations, const std::string& key, std::string_view failed) {
  const auto found = annotations.find(key);
  if (found == annotations.end()) {
    return;
  }
  auto decoded = stdx::json::Decode<Strings>(found->second);
  if (!decoded) {
    platform::log::WithError(decoded.error()).Warn(failed);
    return;
  }
  // Replaces the whole map and does not merge: entries that were in into but not in the JSON are
  // gone.
  into = std::move(*decoded);
}

}  // namespace

bool IsOurs(std::string_view key) {
  // Built once on the first call. The trailing slash is part of the match, so "nerova.dev/x" and
  // "crd.nerova.dev/x" count, while "nerova.dev" alone does not.
  static const std::string own = std::string(constants::kAnnotationDomain) + "/";
  static const std::string installer = std::string(constants::kInstallerAnnotationDomain) + "/";
  return key.find(own) != std::string_view::npos || key.find(installer) != std::string_view::npos;
}

const std::string& NodeLabelsAnnotation() {
  static const std::string key = std::string(constants::kAnnotationDomain) + "/labels";
  return key;
}

const std::string& NodeAnnotationsAnnotation() {
  static const std::string key = std::string(constants::kAnnotationDomain) + "/annotations";
  return key;
}

Result<ResourcePtr> ConvertNerovaResourceToK8sResource(const Resource& resource) {
  const meta::ObjectMeta& source = *resource.GetObjectMeta();

  // Works on a copy, as source must stay unchanged. Namespace, UID and revision are cleared
  // because the stored object's own metadata holds them and they are taken from there when read
  // back.
  meta::ObjectMeta carried = source;
  carried.namespaceName.clear();
  carried.uid.clear();
  carried.resourceVersion.clear();
  // Other kinds get their name back from the stored object. For a policy the stored name may carry
  // a tier prefix, so its name travels in the JSON.
  if (!IsPolicyKind(KindOf(resource))) {
    carried.name.clear();
  }
  // Only owners of the system's API version are touched; an owner of "apps/v1", for instance,
  // keeps its version and UID.
  NEROVA_CHECK(RepointOwners(carried.ownerReferences, {constants::kGroupVersion}, constants::kCRDGroupVersion));
  NEROVA_TRY(std::string metadataJson, stdx::json::Encode(carried));

  // The creation time is not set here, so it travels only in the JSON.
  meta::ObjectMeta stored{.name = source.name,
                          .namespaceName = source.namespaceName,
                          .resourceVersion = source.resourceVersion,
                          .labels = OwnEntries(source.labels)};
  // A resource that has no UID yet skips the conversion, which would fail on an empty string.
  if (!source.uid.empty()) {
    NEROVA_TRY(stored.uid, conversion::ConvertUID(source.uid));
  }
  const std::string& metadataKey = model::PolicyMetadataAnnotation();
  stored.annotations.emplace(metadataKey, std::move(metadataJson));
  for (const auto& [key, value] : source.annotations) {
    // The resource's own annotation under the metadata key is inside the JSON already.
    if (IsOurs(key) && key != metadataKey) {
      stored.annotations.emplace(key, value);
    }
  }

  // The deep copy brings along everything besides the metadata; its metadata is then replaced as a
  // whole, so nothing of the source's labels or annotations slips through.
  ResourcePtr copy = resource.DeepCopyObject();
  *copy->GetObjectMeta() = std::move(stored);
  return copy;
}

Result<void> ConvertK8sResourceToNerovaResource(Resource& resource) {
  meta::ObjectMeta& stored = *resource.GetObjectMeta();
  if (!stored.uid.empty()) {
    NEROVA_TRY(stored.uid, conversion::ConvertUID(stored.uid));
  }
  const std::string& metadataKey = model::PolicyMetadataAnnotation();
  const auto carriedJson = stored.annotations.find(metadataKey);
  // Without the metadata annotation the object keeps its name, labels and annotations, and the
  // converted UID is the only change.
  if (carriedJson == stored.annotations.end()) {
    return Ok();
  }
  // Everything that can still fail from here on works on carried. The stored object is first
  // changed again at the erase below, so a failure up to there leaves its annotations in place.
  NEROVA_TRY(meta::ObjectMeta carried, stdx::json::Decode<meta::ObjectMeta>(carriedJson->second));
  // Both versions are accepted, and both have their UIDs converted; an owner that already has the
  // system's version keeps it.
  NEROVA_CHECK(RepointOwners(carried.ownerReferences, {constants::kCRDGroupVersion, constants::kGroupVersion},
                             constants::kGroupVersion));
  if (carried.name.empty()) {
    carried.name = stored.name;
    if (IsPolicyKind(KindOf(resource))) {
      std::optional<stdx::sortedmap::StringMap> noAnnotations;
      // For example, a stored "default.allow-web" of the tier "default" becomes "allow-web". This
      // is reached only when the JSON has no name.
      NEROVA_TRY(carried.name, model::DeterminePolicyName(carried.name, TierOf(resource), noAnnotations));
    }
  }
  // Must come after the decoding, which reads through this iterator, and before the merge, so that
  // the annotation does not end up among the resource's own.
  stored.annotations.erase(carriedJson);

  Strings labels = std::move(stored.labels);
  // The JSON's value wins: with a=1 on the object and a=2 in the JSON the result is a=2, while a
  // label b found only on the object stays.
  for (auto& [key, value] : carried.labels) {
    labels[key] = std::move(value);
  }
  Strings annotations = std::move(stored.annotations);
  for (auto& [key, value] : carried.annotations) {
    annotations[key] = std::move(value);
  }
  carried.namespaceName = std::move(stored.namespaceName);
  carried.resourceVersion = std::move(stored.resourceVersion);
  carried.uid = std::move(stored.uid);
  carried.labels = std::move(labels);
  carried.annotations = std::move(annotations);
  // Reads stored, so it has to come before the assignment below that overwrites it.
  if (carried.creationTimestamp.IsZero()) {
    carried.creationTimestamp = stored.creationTimestamp;
  }
  stored = std::move(carried);
  return Ok();
}

void SetK8sAnnotationsFromNerovaMetadata(meta::ObjectMeta& k8sObject, const meta::ObjectMeta& resource) {
  // Labels {a: 1} become the text {"a":"1"} under the first key. The two carriers are independent:
  // if one does not encode, the other is still written.
  StoreCarrier(k8sObject.annotations, NodeLabelsAnnotation(), resource.labels, "unable to store labels as an annotation");
  StoreCarrier(k8sObject.annotations, NodeAnnotationsAnnotation(), resource.annotations,
               "unable to store annotations as an annotation");
}

void SetNerovaMetadataFromK8sAnnotations(meta::ObjectMeta& resource, const meta::ObjectMeta& k8sObject) {
  // Revision, creation time and UID come from the Kubernetes object even when it has no carriers;
  // in that case the resource keeps the labels and annotations it came with.
  resource.resourceVersion = k8sObject.resourceVersion;
  resource.creationTimestamp = k8sObject.creationTimestamp;
  resource.uid = k8sObject.uid;
  RestoreCarrier(resource.labels, k8sObject.annotations, NodeLabelsAnnotation(), "unable to parse labels annotation");
  RestoreCarrier(resource.annotations, k8sObject.annotations, NodeAnnotationsAnnotation(),
                 "unable to parse annotations annotation");
}

}  // namespace nerova::backend::k8s::resources
