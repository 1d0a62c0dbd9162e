#pragma once
// lib/backend/k8s/conversion/profile.h: profiles served from Kubernetes namespaces and service
// accounts, and the way back from a profile's name and revision to its source.
//
//   NamespaceToProfile           namespace N -> profile "kns.N" that allows everything
//   ServiceAccountToProfile      account A of namespace N -> profile "ksa.N.A" without rules
//   ProfileNameToNamespace       "kns.N" -> N
//   ProfileNameToServiceAccount  "ksa.N.A" -> N, A (A may hold dots)
//   JoinProfileRevisions         "nsRev/saRev"
//   SplitProfileRevision         the two halves again
//
//   NEROVA_TRY(model::KVPair profile, NamespaceToProfile(ns));
//   // key Profile(kns.dev), revision "<ns resource version>/"
//   NEROVA_TRY(ServiceAccountName sa, ProfileNameToServiceAccount("ksa.team.ci.bot"));
//   // sa.namespaceName == "team", sa.name == "ci.bot"
//
// Profiles take the source's labels under a prefix ("pnns." for namespaces, "pnsa." for
// service accounts) plus a name label holding the source's name, and their UID is the source's
// converted by ConvertUID. Pure functions, safe from any thread.

#include "lib/backend/model/key.h"
#include "lib/std/errors/errors.h"
#include "platform/k8s/core/namespace.h"
#include "platform/k8s/core/service_account.h"

#include <string>
#include <string_view>

namespace nerova::backend::k8s::conversion {

/// The profile name of namespace N is this prefix and N.
inline constexpr std::string_view kNamespaceProfileNamePrefix = "kns.";
/// The profile name of service account A in namespace N is this prefix, N, "." and A.
inline constexpr std::string_view kServiceAccountProfileNamePrefix = "ksa.";
/// Namespace labels become profile labels under this prefix.
inline constexpr std::string_view kNamespaceLabelPrefix = "pnns.";
/// Service-account labels become profile labels under this prefix.
inline constexpr std::string_view kServiceAccountLabelPrefix = "pnsa.";
/// The key, after either prefix, of the label that holds the source's name.
inline constexpr std::string_view kNameLabel = "nerova.dev/name";

/// The profile pair of a namespace: key Profile(kns.<name>), a Profile value with one ingress
/// and one egress rule that allow, the namespace's labels to apply, creation time, and UID
/// (converted), revision the namespace's resource version followed by "/". The UID conversion's
/// error when the namespace's UID is not a UUID (an empty one included).
Result<model::KVPair> NamespaceToProfile(const platform::k8s::core::Namespace& ns);

/// The profile pair of a service account: key Profile(ksa.<namespace>.<name>), the namespace
/// "default" when the account has none; no rules; revision "/" followed by the account's
/// resource version. Fails as NamespaceToProfile does.
Result<model::KVPair> ServiceAccountToProfile(const platform::k8s::core::ServiceAccount& account);

/// The namespace of a namespace profile (the name after "kns.", possibly empty), or "Profile
/// <name> not backed by a Namespace".
Result<std::string> ProfileNameToNamespace(std::string_view profileName);

/// A service account, named by its namespace and its name.
struct ServiceAccountName {
  std::string namespaceName;
  std::string name;

  friend bool operator==(const ServiceAccountName&, const ServiceAccountName&) = default;
};

/// The service account of a service-account profile: "ksa.", the namespace, ".", the account's
/// name (which keeps any further dots). "Profile <name> not backed by a ServiceAccount" without
/// the prefix, "Profile <name> is not formatted correctly" without the second dot.
Result<ServiceAccountName> ProfileNameToServiceAccount(std::string_view profileName);

/// A profile's revision from its namespace's and its service account's: "n/s".
std::string JoinProfileRevisions(std::string_view namespaceRevision, std::string_view serviceAccountRevision);

/// The two halves of a profile revision.
struct ProfileRevisions {
  std::string namespaceRevision;
  std::string serviceAccountRevision;

  friend bool operator==(const ProfileRevisions&, const ProfileRevisions&) = default;
};

/// The halves of "n/s" (either may be empty); "" and "0" give two empty halves; any other text
/// without exactly one "/" is "ResourceVersion is not valid: <revision>".
Result<ProfileRevisions> SplitProfileRevision(std::string_view revision);

}  // namespace nerova::backend::k8s::conversion
