/*
 * Converts Kubernetes namespaces and service accounts into profile pairs, and takes profile names
 * and revisions apart again. Both conversions go through one builder and differ in name prefix,
 * label prefix, rules and the side of the revision they fill. A profile revision joins two
 * resource versions with a slash, so the joining and splitting functions must agree on that form,
 * just as the name parsers must agree with the names built here.
 */
#include "lib/backend/k8s/conversion/profile.h"

#include "api/constants/constants.h"
#include "api/profile.h"
#include "lib/backend/k8s/conversion/uid.h"
#include "lib/backend/model/resource.h"

#include <map>
#include <utility>
#include <vector>

namespace nerova::backend::k8s::conversion {
namespace {

namespace core = platform::k8s::core;
namespace meta = platform::k8s::meta;
namespace constants = ::nerova::api::constants;

// Ties the label written out in the header to the shared annotation domain, so a change to only
// one of them fails to compile.
static_assert(kNameLabel.substr(0, constants::kAnnotationDomain.size()) == constants::kAnnotationDomain &&
              kNameLabel.substr(constants::kAnnotationDomain.size()) == "/name");

// The source's labels under prefix, then its name under the name label, which wins over a
// copied label of the same key.
std::map<std::string, std::string> ProfileLabels(std::string_view prefix, const meta::ObjectMeta& source) {
  std::map<std::string, std::string> labels;
  const std::string prefixText(prefix);
  for (const auto& [key, value] : source.labels) {
    labels[prefixText + key] = value;
  }
  labels[prefixText + std::string(kNameLabel)] = source.name;
  return labels;
}

// The profile pair of a source; with allowAll, one ingress and one egress rule that allow.
Result<model::KVPair> ProfilePair(std::string name, const meta::ObjectMeta& source, std::string_view labelPrefix,
                                  std::string revision, bool allowAll) {
  // Done first, so a UID that cannot be converted ends the call before anything is built.
  NEROVA_TRY(std::string uid, ConvertUID(source.uid));
  ::nerova::api::Profile profile;
  profile.typeMeta = {.kind = std::string(model::kKindProfile), .apiVersion = std::string(constants::kGroupVersion)};
  // Copied, not moved: the same name is still needed for the key below, and the two must be equal.
  profile.metadata.name = name;
  profile.metadata.creationTimestamp = source.creationTimestamp;
  profile.metadata.uid = std::move(uid);
  profile.spec.labelsToApply = ProfileLabels(labelPrefix, source);
  // Set for namespaces and not for service accounts, whose profiles carry labels but get no rules
  // here.
  if (allowAll) {
    const ::nerova::api::Rule allow{.action = std::string(::nerova::api::kActionAllow)};
    profile.spec.ingress = std::vector<::nerova::api::Rule>{allow};
    profile.spec.egress = std::vector<::nerova::api::Rule>{allow};
  }
  model::KVPair pair{.key = model::ResourceKey{.name = std::move(name), .kind = std::string(model::kKindProfile)},
                     .revision = std::move(revision)};
  pair.value = model::Value::Make(std::move(profile));
  return pair;
}

Error NotFormattedCorrectly(std::string_view profileName) {
  return Error::New("Profile " + std::string(profileName) + " is not formatted correctly");
}

}  // namespace

// The service account half of the revision stays empty, so resource version "123" gives "123/".
Result<model::KVPair> NamespaceToProfile(const core::Namespace& ns) {
  return ProfilePair(std::string(kNamespaceProfileNamePrefix) + ns.metadata.name, ns.metadata, kNamespaceLabelPrefix,
                     JoinProfileRevisions(ns.metadata.resourceVersion, ""), true);
}

// An account without a namespace is named as if in "default", so the name keeps the two parts that
// ProfileNameToServiceAccount expects. The revision fills only the second half: "456" gives
// "/456".
Result<model::KVPair> ServiceAccountToProfile(const core::ServiceAccount& account) {
  const std::string namespaceName = account.metadata.namespaceName.empty() ? "default" : account.metadata.namespaceName;
  return ProfilePair(std::string(kServiceAccountProfileNamePrefix) + namespaceName + "." + account.metadata.name,
                     account.metadata, kServiceAccountLabelPrefix,
                     JoinProfileRevisions("", account.metadata.resourceVersion), false);
}

// Only the prefix is checked; whatever follows it is returned as it stands, without looking up a
// namespace.
Result<std::string> ProfileNameToNamespace(std::string_view profileName) {
  if (!profileName.starts_with(kNamespaceProfileNamePrefix)) {
    return Error::New("Profile " + std::string(profileName) + " not backed by a Namespace");
  }
  return std::string(profileName.substr(kNamespaceProfileNamePrefix.size()));
}

Result<ServiceAccountName> ProfileNameToServiceAccount(std::string_view profileName) {
  if (!profileName.starts_with(kServiceAccountProfileNamePrefix)) {
    return Error::New("Profile " + std::string(profileName) + " not backed by a ServiceAccount");
  }
  // Three parts at the first two dots; the third keeps any further dots.
  const std::string_view rest = profileName.substr(kServiceAccountProfileNamePrefix.size());
  // Splitting at the first dot is unambiguous because Kubernetes namespace names cannot contain
  // dots, while service account names can: "prod.build.bot" is account "build.bot" in namespace
  // "prod".
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos) {
    return NotFormattedCorrectly(profileName);
  }
  return ServiceAccountName{.namespaceName = std::string(rest.substr(0, dot)),
                            .name = std::string(rest.substr(dot + 1))};
}

// The slash is written even when a side is empty, since SplitProfileRevision refuses a text
// without one.
std::string JoinProfileRevisions(std::string_view namespaceRevision, std::string_view serviceAccountRevision) {
  std::string joined(namespaceRevision);
  joined += '/';
  joined += serviceAccountRevision;
  return joined;
}

Result<ProfileRevisions> SplitProfileRevision(std::string_view revision) {
  // Both forms mean no particular revision for either source, so they give two empty halves
  // instead of the error for a missing slash.
  if (revision.empty() || revision == "0") {
    return ProfileRevisions{};
  }
  const size_t slash = revision.find('/');
  // Exactly one slash is required: "12/34" splits into "12" and "34", while "12" and "12/34/5" are
  // refused. Either half may be empty, as in "123/".
  if (slash == std::string_view::npos || revision.find('/', slash + 1) != std::string_view::npos) {
    return Error::New("ResourceVersion is not valid: " + std::string(revision));
  }
  return ProfileRevisions{.namespaceRevision = std::string(revision.substr(0, slash)),
                          .serviceAccountRevision = std::string(revision.substr(slash + 1))};
}

}  // namespace nerova::backend::k8s::conversion
