#pragma once
// tovak/types/types.h: the policy agent's in-memory names of policies, profiles, namespaces,
// service accounts and workload endpoints.
//
//   PolicyID, ProfileID, NamespaceID, ServiceAccountID, WorkloadEndpointID
//                value records, compared field by field, usable as map keys
//   IDMaker      any record with an ID() text: the owner of a rule log prefix
//   PolicyIDToProto   a PolicyID as its dataplane message
//
//   types::PolicyID web{.name = "web", .namespaceName = "prod", .kind = "NetworkPolicy"};
//   web.ID();              // "np/prod/web"
//   web.KindShortName();   // "np"
//   rules::CalculateNoMatchPolicyNFLOGPrefixStr(rules::RuleDir::kIngress, web);   // IDMaker
//
// The dataplane messages of the same names are the wire forms. Everything here may be used
// from any thread.

#include "tovak/proto/messages.h"

#include <absl/hash/hash.h>

#include <concepts>
#include <string>
#include <utility>

namespace nerova::tovak::types {

/// A policy: its name, namespace (empty for the cluster-wide kinds) and resource kind name.
struct PolicyID {
  std::string name{};
  std::string namespaceName{};
  std::string kind{};

  /// "<short kind>/<namespace>/<name>", or "<short kind>/<name>" without a namespace.
  std::string ID() const;
  /// "np", "gnp", "snp", "knp", "sgnp", "sknp" or "kcnp" for the seven policy kinds; any other
  /// kind is returned unchanged, after the warning "Unrecognized policy kind %q when
  /// generating short name".
  std::string KindShortName() const;
  /// "{Name: <name>, Namespace: <namespace>, Kind: <kind>}".
  std::string String() const;

  friend bool operator==(const PolicyID&, const PolicyID&) = default;
  template <class H>
  friend H AbslHashValue(H h, const PolicyID& id) {
    return H::combine(std::move(h), id.name, id.namespaceName, id.kind);
  }
};

/// A profile, by name.
struct ProfileID {
  std::string name{};

  /// The name.
  const std::string& ID() const { return name; }

  friend bool operator==(const ProfileID&, const ProfileID&) = default;
  template <class H>
  friend H AbslHashValue(H h, const ProfileID& id) {
    return H::combine(std::move(h), id.name);
  }
};

struct NamespaceID {
  std::string name{};

  friend bool operator==(const NamespaceID&, const NamespaceID&) = default;
  template <class H>
  friend H AbslHashValue(H h, const NamespaceID& id) {
    return H::combine(std::move(h), id.name);
  }
};

struct ServiceAccountID {
  std::string namespaceName{};
  std::string name{};

  friend bool operator==(const ServiceAccountID&, const ServiceAccountID&) = default;
  template <class H>
  friend H AbslHashValue(H h, const ServiceAccountID& id) {
    return H::combine(std::move(h), id.namespaceName, id.name);
  }
};

struct WorkloadEndpointID {
  std::string orchestratorId{};
  std::string workloadId{};
  std::string endpointId{};

  friend bool operator==(const WorkloadEndpointID&, const WorkloadEndpointID&) = default;
  template <class H>
  friend H AbslHashValue(H h, const WorkloadEndpointID& id) {
    return H::combine(std::move(h), id.orchestratorId, id.workloadId, id.endpointId);
  }
};

/// A borrowed view of any value with an ID() text (PolicyID, ProfileID). It refers to the
/// value it was made from, which must outlive it: take one as a parameter, never keep one.
class IDMaker {
 public:
  template <class T>
    requires(!std::same_as<T, IDMaker>) && requires(const T& t) {
      { t.ID() } -> std::convertible_to<std::string>;
    }
  IDMaker(const T& value)  // NOLINT: any record with an ID converts
      : value_(&value), id_([](const void* v) { return std::string(static_cast<const T*>(v)->ID()); }) {}

  std::string ID() const { return id_(value_); }

 private:
  const void* value_;
  std::string (*id_)(const void*);
};

/// A new PolicyID message with the name, namespace and kind of id.
pb::PolicyID PolicyIDToProto(const PolicyID& id);

}  // namespace nerova::tovak::types
