#pragma once
// lib/backend/model/endpoint_keys.h: the v1 keys of endpoints, endpoint status and status
// reports, profiles, tiers, network sets and a node's metadata and WireGuard record, and the
// list options of the two endpoint status families.
//
//   EndpointKey                                   a host or workload endpoint key (a concept)
//   HostEndpointKey, WorkloadEndpointKey          the endpoints; Host() names their node
//   HostEndpointStatusKey, WorkloadEndpointStatusKey, ActiveStatusReportKey, LastStatusReportKey
//                                                 what the policy agent reports under its prefix
//   ProfileKey, ProfileRulesKey, ProfileLabelsKey, TierKey, NetworkSetKey
//   HostMetadataKey, WireguardKey
//   ErrorSlashInRegionString                      a region that holds "/"
//   HostEndpointStatusListOptions, WorkloadEndpointStatusListOptions
//
//   WorkloadEndpointKey key{.hostname = "node1", .orchestratorID = "k8s",
//                           .workloadID = "ns1/pod-a", .endpointID = "eth0"};
//   key.DefaultPath();    // "/nerova/v1/host/node1/workload/k8s/ns1%2fpod-a/endpoint/eth0"
//   key.GetNamespace();   // "ns1"
//
// Orchestrator, workload, endpoint and profile names and network-set names are escaped in
// paths ("%" as "%25", then "/" as "%2f"); host names, regions and tier names are written as
// they are. String shows every field as held.

#include "lib/backend/model/key.h"

#include <concepts>
#include <string>
#include <string_view>
#include <utility>

namespace nerova::backend::model {

/// A host or workload endpoint key: a key that names the node of its endpoint.
template <class T>
concept EndpointKey = KeyType<T> && requires(const T& key) {
  { key.Host() } -> std::convertible_to<const std::string&>;
  key.WorkloadOrHostEndpointKey();
};

/// The error of a status key whose region holds a "/": "RegionString <region> is invalid
/// because it includes a slash".
Error ErrorSlashInRegionString(std::string_view region);

/// A host endpoint; the value is a HostEndpoint.
struct HostEndpointKey {
  std::string hostname;
  std::string endpointID;

  const std::string& Host() const { return hostname; }
  void WorkloadOrHostEndpointKey() const {}

  /// "HostEndpoint(node=<hostname>, name=<endpointID>)".
  std::string String() const;
  /// "/nerova/v1/host/<hostname>/endpoint/<endpointID escaped>"; checks "node", then "name".
  Result<std::string> DefaultPath() const;
  Result<std::string> DefaultDeletePath() const;
  Result<Value> ParseValue(std::string_view bytes) const;
  ValueType GetValueType() const;

  friend bool operator==(const HostEndpointKey&, const HostEndpointKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const HostEndpointKey& k) {
    return H::combine(std::move(h), k.hostname, k.endpointID);
  }
};

/// A workload endpoint; the value is a WorkloadEndpoint.
struct WorkloadEndpointKey {
  std::string hostname;
  std::string orchestratorID;
  std::string workloadID;
  std::string endpointID;

  const std::string& Host() const { return hostname; }
  void WorkloadOrHostEndpointKey() const {}
  /// The part of workloadID before its first "/"; empty when it has none.
  std::string GetNamespace() const;

  /// "WorkloadEndpoint(node=<hostname>, orchestrator=<orchestratorID>, workload=<workloadID>,
  /// name=<endpointID>)".
  std::string String() const;
  /// "/nerova/v1/host/<hostname>/workload/<orchestratorID>/<workloadID>/endpoint/<endpointID>",
  /// the last three escaped; checks "node", "orchestrator", "workload", then "name".
  Result<std::string> DefaultPath() const;
  Result<std::string> DefaultDeletePath() const;
  Result<Value> ParseValue(std::string_view bytes) const;
  ValueType GetValueType() const;

  friend bool operator==(const WorkloadEndpointKey&, const WorkloadEndpointKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const WorkloadEndpointKey& k) {
    return H::combine(std::move(h), k.hostname, k.orchestratorID, k.workloadID, k.endpointID);
  }
};

/// The agent's status of a host endpoint; the value is a HostEndpointStatus.
struct HostEndpointStatusKey {
  std::string hostname;
  std::string endpointID;

  /// "HostEndpointStatus(hostname=<hostname>, name=<endpointID>)".
  std::string String() const;
  /// "/nerova/tovak/v1/host/<hostname>/endpoint/<endpointID escaped>"; checks "node", then
  /// "name".
  Result<std::string> DefaultPath() const;
  Result<std::string> DefaultDeletePath() const;
  Result<Value> ParseValue(std::string_view bytes) const;
  ValueType GetValueType() const;

  friend bool operator==(const HostEndpointStatusKey&, const HostEndpointStatusKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const HostEndpointStatusKey& k) {
    return H::combine(std::move(h), k.hostname, k.endpointID);
  }
};

/// The agent's status of a workload endpoint, under its region; the value is a
/// WorkloadEndpointStatus.
struct WorkloadEndpointStatusKey {
  std::string hostname;
  std::string orchestratorID;
  std::string workloadID;
  std::string endpointID;
  std::string regionString;

  /// "WorkloadEndpointStatus(hostname=<hostname>, orchestrator=<orchestratorID>,
  /// workload=<workloadID>, name=<endpointID>)"; the region is not shown.
  std::string String() const;
  /// "/nerova/tovak/v2/<region>/host/<hostname>/workload/<orchestratorID>/<workloadID>/endpoint/
  /// <endpointID>", the last three escaped; checks "hostname", "orchestrator", "workload",
  /// "endpoint", "regionString", then that the region holds no "/".
  Result<std::string> DefaultPath() const;
  Result<std::string> DefaultDeletePath() const;
  Result<Value> ParseValue(std::string_view bytes) const;
  ValueType GetValueType() const;

  friend bool operator==(const WorkloadEndpointStatusKey&, const WorkloadEndpointStatusKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const WorkloadEndpointStatusKey& k) {
    return H::combine(std::move(h), k.hostname, k.orchestratorID, k.workloadID, k.endpointID, k.regionString);
  }
};

/// The agent's live status report; the value is a StatusReport.
struct ActiveStatusReportKey {
  std::string hostname;
  std::string regionString;

  /// "StatusReport(hostname=<hostname>)".
  std::string String() const;
  /// "/nerova/tovak/v2/<region>/host/<hostname>/status"; checks "hostname", "regionString",
  /// then that the region holds no "/".
  Result<std::string> DefaultPath() const;
  Result<std::string> DefaultDeletePath() const;
  Result<Value> ParseValue(std::string_view bytes) const;
  ValueType GetValueType() const;

  friend bool operator==(const ActiveStatusReportKey&, const ActiveStatusReportKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const ActiveStatusReportKey& k) {
    return H::combine(std::move(h), k.hostname, k.regionString);
  }
};

/// The agent's last status report, kept after it stops; the value is a StatusReport.
struct LastStatusReportKey {
  std::string hostname;
  std::string regionString;

  /// "StatusReport(hostname=<hostname>)".
  std::string String() const;
  /// "/nerova/tovak/v2/<region>/host/<hostname>/last_reported_status"; checks as
  /// ActiveStatusReportKey.
  Result<std::string> DefaultPath() const;
  Result<std::string> DefaultDeletePath() const;
  Result<Value> ParseValue(std::string_view bytes) const;
  ValueType GetValueType() const;

  friend bool operator==(const LastStatusReportKey&, const LastStatusReportKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const LastStatusReportKey& k) {
    return H::combine(std::move(h), k.hostname, k.regionString);
  }
};

/// A v1 profile; the value is a Profile.
struct ProfileKey {
  std::string name;

  /// "Profile(name=<name>)".
  std::string String() const;
  /// "/nerova/v1/policy/profile/<name escaped>"; checks "name".
  Result<std::string> DefaultPath() const;
  Result<std::string> DefaultDeletePath() const;
  Result<Value> ParseValue(std::string_view bytes) const;
  ValueType GetValueType() const;

  friend bool operator==(const ProfileKey&, const ProfileKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const ProfileKey& k) {
    return H::combine(std::move(h), k.name);
  }
};

/// A profile's rules; the value is a ProfileRules.
struct ProfileRulesKey {
  ProfileKey profileKey;

  /// "ProfileRules(name=<name>)".
  std::string String() const;
  /// The profile's path followed by "/rules".
  Result<std::string> DefaultPath() const;
  /// The profile's path.
  Result<std::string> DefaultDeletePath() const;
  Result<Value> ParseValue(std::string_view bytes) const;
  ValueType GetValueType() const;

  friend bool operator==(const ProfileRulesKey&, const ProfileRulesKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const ProfileRulesKey& k) {
    return H::combine(std::move(h), k.profileKey);
  }
};

/// A profile's labels; the value is a ProfileLabels (a label map, absent for JSON null).
struct ProfileLabelsKey {
  ProfileKey profileKey;

  /// "ProfileLabels(name=<name>)".
  std::string String() const;
  /// The profile's path followed by "/labels".
  Result<std::string> DefaultPath() const;
  /// The profile's path.
  Result<std::string> DefaultDeletePath() const;
  Result<Value> ParseValue(std::string_view bytes) const;
  ValueType GetValueType() const;

  friend bool operator==(const ProfileLabelsKey&, const ProfileLabelsKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const ProfileLabelsKey& k) {
    return H::combine(std::move(h), k.profileKey);
  }
};

/// A v1 tier; the value is a Tier.
struct TierKey {
  std::string name;

  /// "Tier(name=<name>)".
  std::string String() const;
  /// "/nerova/v1/policy/tier/<name>/metadata"; checks "name".
  Result<std::string> DefaultPath() const;
  /// "/nerova/v1/policy/tier/<name>".
  Result<std::string> DefaultDeletePath() const;
  Result<Value> ParseValue(std::string_view bytes) const;
  ValueType GetValueType() const;

  friend bool operator==(const TierKey&, const TierKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const TierKey& k) {
    return H::combine(std::move(h), k.name);
  }
};

/// A v1 network set; the value is a NetworkSet.
struct NetworkSetKey {
  std::string name;

  /// The part of name before its first "/"; empty when it has none.
  std::string GetNamespace() const;

  /// "NetworkSet(name=<name>)".
  std::string String() const;
  /// "/nerova/v1/netset/<name escaped>"; checks "name".
  Result<std::string> DefaultPath() const;
  Result<std::string> DefaultDeletePath() const;
  Result<Value> ParseValue(std::string_view bytes) const;
  ValueType GetValueType() const;

  friend bool operator==(const NetworkSetKey&, const NetworkSetKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const NetworkSetKey& k) {
    return H::combine(std::move(h), k.name);
  }
};

/// A node's host metadata; the value is an (empty) HostMetadata.
struct HostMetadataKey {
  std::string hostname;

  /// "Node(name=<hostname>)".
  std::string String() const;
  /// "/nerova/v1/host/<hostname>/metadata"; checks "name".
  Result<std::string> DefaultPath() const;
  /// "/nerova/v1/host/<hostname>".
  Result<std::string> DefaultDeletePath() const;
  Result<Value> ParseValue(std::string_view bytes) const;
  ValueType GetValueType() const;

  friend bool operator==(const HostMetadataKey&, const HostMetadataKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const HostMetadataKey& k) {
    return H::combine(std::move(h), k.hostname);
  }
};

/// A node's WireGuard record; the value is a Wireguard.
struct WireguardKey {
  std::string nodeName;

  /// "Node(nodename=<nodeName>)".
  std::string String() const;
  /// "/nerova/v1/host/<nodeName>/wireguard"; checks "name".
  Result<std::string> DefaultPath() const;
  Result<std::string> DefaultDeletePath() const;
  Result<Value> ParseValue(std::string_view bytes) const;
  ValueType GetValueType() const;

  friend bool operator==(const WireguardKey&, const WireguardKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const WireguardKey& k) {
    return H::combine(std::move(h), k.nodeName);
  }
};

/// Lists host endpoint statuses: every one, those of one host, or one.
struct HostEndpointStatusListOptions {
  std::string hostname;
  /// Used only together with hostname.
  std::string endpointID;

  /// "/nerova/tovak/v1/host", then "/<hostname>/endpoint" when hostname is set, then
  /// "/<endpointID escaped>" when endpointID is set as well.
  std::string DefaultPathRoot() const;
  std::optional<Key> KeyFromDefaultPath(std::string_view path) const;
};

/// Lists workload endpoint statuses of a region, narrowed field by field.
struct WorkloadEndpointStatusListOptions {
  std::string hostname;
  std::string orchestratorID;
  std::string workloadID;
  std::string endpointID;
  std::string regionString;

  /// "/nerova/tovak/v2/" when regionString is empty; otherwise "/nerova/tovak/v2/<region>/host"
  /// followed, each only while every earlier one applied, by "/<hostname>/workload",
  /// "/<orchestratorID>", "/<workloadID>/endpoint" and "/<endpointID>" (the last three escaped).
  std::string DefaultPathRoot() const;
  std::optional<Key> KeyFromDefaultPath(std::string_view path) const;
};

}  // namespace nerova::backend::model
