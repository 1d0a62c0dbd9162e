#pragma once
// lib/names/names.h: workload-endpoint names, the resource name of a CIDR and the host's name.
//
//   WorkloadEndpointIdentifiers   node, orchestrator, endpoint, workload, pod, container ID
//     .CalculateWorkloadEndpointName(allowPrefix)   the name (or, allowPrefix, a prefix of it)
//     .NameMatches(name)                            whether a name fits the set identifiers
//   ParseWorkloadEndpointName      a name back into identifiers
//   ExtractDashSeparatedParms      a name's unescaped parts, when there are exactly n
//   ConvertWorkloadEndpointV3KeyToV1Key   a v3 workload-endpoint key into its v1 key
//   CIDRToName                     "10.0.0.0/26" as "10-0-0-0-26"
//   Hostname                       the host's name, trimmed and in lower case
//
//   WorkloadEndpointIdentifiers ids{.node = "n-1", .orchestrator = "k8s", .endpoint = "eth0", .pod = "a-b"};
//   auto name = ids.CalculateWorkloadEndpointName(false);   // "n--1-k8s-a--b-eth0"
//   auto back = ParseWorkloadEndpointName(*name);           // node "n-1", pod "a-b", ...
//
// A name is four segments chosen by the orchestrator (exact, case-sensitive):
//   "k8s"          node, orchestrator, pod,          endpoint
//   "cni"          node, orchestrator, containerID,  endpoint
//   "libnetwork"   node, orchestrator, orchestrator, endpoint
//   any other      node, orchestrator, workload,     endpoint
// Inside a segment every "-" is written twice; segments are joined by one "-". A segment may
// not begin or end with "-", so that the name splits back unambiguously.
//
// A prefix (allowPrefix) stops at the first empty segment: the node alone gives "<node>-",
// which also begins the names of a node called "<node>-x" ("<node>--x-..."), so callers that
// list by prefix must still check the node of what they find.
//
// Building and splitting each walk the name once and allocate only their results.

#include "lib/backend/model/endpoint_keys.h"
#include "lib/std/errors/errors.h"
#include "platform/os/hostname.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::net {
class IPNet;
}  // namespace nerova::net

namespace nerova::backend::model {
struct ResourceKey;
}  // namespace nerova::backend::model

namespace nerova::names {

/// The orchestrator of Kubernetes pods.
inline constexpr std::string_view kOrchestratorKubernetes = "k8s";
/// The orchestrator of workloads set up directly through the CNI plugin.
inline constexpr std::string_view kOrchestratorCNI = "cni";
/// The orchestrator of libnetwork containers; it names itself in the workload segment too.
inline constexpr std::string_view kOrchestratorLibnetwork = "libnetwork";

/// The identifying fields of a workload endpoint; each is empty when not set.
struct WorkloadEndpointIdentifiers {
  std::string node{};
  std::string orchestrator{};
  std::string endpoint{};
  std::string workload{};
  std::string pod{};
  std::string containerID{};

  /// The endpoint's name. An empty node fails, even with allowPrefix. Otherwise the segments
  /// are taken in order: an empty one ends the name there with a trailing "-" when
  /// allowPrefix, and fails when not; one that begins or ends with "-" fails. Failures are
  /// errors::ErrorValidation with one field (the segment's field name, its value, the reason;
  /// the node's has no value).
  Result<std::string> CalculateWorkloadEndpointName(bool allowPrefix) const;

  /// Whether name has exactly four parts and every set segment equals its part (empty ones
  /// match anything). An empty node is the same ErrorValidation as for naming.
  Result<bool> NameMatches(std::string_view name) const;

  friend bool operator==(const WorkloadEndpointIdentifiers&, const WorkloadEndpointIdentifiers&) = default;
};

/// The identifiers a name was built from: node, orchestrator, then the two fields the
/// orchestrator selects (a missing part leaves its field empty; for "libnetwork" the third
/// part is the orchestrator). Fails on an empty name ("Cannot parse empty string") and on a
/// name with more than four parts ("Error parsing <name>, verify that WorkloadEndpoint name
/// is correct").
Result<WorkloadEndpointIdentifiers> ParseWorkloadEndpointName(std::string_view name);

/// The unescaped parts of name when it has at least 2n - 1 bytes and splits into exactly n
/// parts; otherwise an empty list. A "-" in the first byte never separates; a "--" pair stays
/// in its part (and becomes one "-"); any other "-" ends a part, so a trailing "-" leaves an
/// empty last part: "-a-b" gives "-a", "b"; "a-" gives "a", ""; "a---b" gives "a-", "b".
std::vector<std::string> ExtractDashSeparatedParms(std::string_view name, size_t n);

/// The v1 key of the workload endpoint whose v3 key is key: node, orchestrator, "<namespace>/
/// <workload>" and endpoint from the four parts of its name. Fails with "not enough
/// information provided to create v1 Workload Endpoint Key" when the name has not four parts
/// or the namespace is empty. The key's kind is not checked.
Result<backend::model::WorkloadEndpointKey> ConvertWorkloadEndpointV3KeyToV1Key(const backend::model::ResourceKey& key);

/// The resource name of a network: its text ("address/prefix", IPv6 in the RFC 5952 form)
/// with the first three "." and the first seven ":" written as "-", then the "/" as "-":
/// 10.0.0.0/26 gives "10-0-0-0-26", fd00:1::/122 "fd00-1---122". Logged at debug level.
std::string CIDRToName(const net::IPNet& cidr);

/// The host's name from source without leading and trailing white space, in lower case; the
/// source's error when it has none.
Result<std::string> Hostname(const platform::os::HostNameSource& source = platform::os::SystemHostName());

}  // namespace nerova::names
