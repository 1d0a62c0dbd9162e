#pragma once
// lib/backend/model/path.h: stored paths read back into their keys.
//
//   KeyFromDefaultPath           any stored path to the key it names, or nothing
//   GlobalBGPConfigListOptions, NodeBGPConfigListOptions, IPPoolListOptions,
//   ActiveStatusReportListOptions, LastStatusReportListOptions
//                                path matchers of the kinds whose paths hold CIDRs or several
//                                free-form parts (they have no path root)
//   ListOptionsIsFullyQualified  whether list options name exactly one object
//   ParsePathCIDR                a CIDR segment of a path ("10.0.0.64-26") as a masked prefix
//
//   std::optional<Key> key = KeyFromDefaultPath("/nerova/v1/host/node1/workload/k8s/ns1%2fpod-a/endpoint/eth0");
//   key->Get<WorkloadEndpointKey>()->workloadID;   // "ns1/pod-a"
//   ListOptionsIsFullyQualified(HostEndpointStatusListOptions{.hostname = "n", .endpointID = "e"});  // true
//
// Paths come from peers and from the datastore, so nothing here fails or throws: a path that
// names no key gives nothing, with at most a debug line (warning for the resource paths whose
// kind is not registered or has the wrong scope, and for an IP pool path whose CIDR does not
// parse). Every function is pure and may be called from any number of threads.

#include "lib/backend/model/key.h"
#include "lib/net/prefix.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nerova::backend::model {

/// The key path names, for any stored path of the v1 keys, the policy keys (the older
/// tier-based form giving a LegacyPolicyKey) and the v3 resources; nothing otherwise. One
/// leading "/" is optional except for the ready flag and the v3 resources.
std::optional<Key> KeyFromDefaultPath(std::string_view path);

/// Matches "[/]nerova/bgp/v1/global/<name>" (the name may hold "/", so BGP peer paths read back
/// as GlobalBGPConfigKey), narrowed to one name when set.
struct GlobalBGPConfigListOptions {
  std::string name;

  std::optional<Key> KeyFromDefaultPath(std::string_view path) const;
};

/// Matches "[/]nerova/bgp/v1/host/<nodename>/<name>" (the name may hold "/"), narrowed to a node
/// and a name when set.
struct NodeBGPConfigListOptions {
  std::string nodename;
  std::string name;

  std::optional<Key> KeyFromDefaultPath(std::string_view path) const;
};

/// Matches "[/]nerova/v1/ipam/v<any character>/pool/<cidr>", narrowed to one pool (compared
/// masked) when cidr is valid.
struct IPPoolListOptions {
  net::Prefix cidr;

  std::optional<Key> KeyFromDefaultPath(std::string_view path) const;
};

/// Matches "[/]nerova/tovak/v2/<region>/host/<hostname>/status", narrowed by the fields set.
struct ActiveStatusReportListOptions {
  std::string hostname;
  std::string regionString;

  std::optional<Key> KeyFromDefaultPath(std::string_view path) const;
};

/// Matches paths that begin "[/]nerova/tovak/v2/<region>/host/<hostname>/last_reported_status"
/// (anything may follow), narrowed by the fields set.
struct LastStatusReportListOptions {
  std::string hostname;
  std::string regionString;

  std::optional<Key> KeyFromDefaultPath(std::string_view path) const;
};

/// True when options' path root parses, with options' own matcher, into a key: the options
/// then name exactly one object, which a backend can read instead of listing.
bool ListOptionsIsFullyQualified(const ListInterface& options);

/// A CIDR group of a path: its first "-" taken as the "/", then an IPv4 or IPv6 address (no
/// zone; an IPv4-mapped address counts as IPv6), "/" and a decimal length with no sign and no
/// leading zero that fits the family. The masked prefix, or an error naming the text.
Result<net::Prefix> ParsePathCIDR(std::string_view group);

namespace internal {

/// The fixed path expressions the list options match, by the options they belong to.
enum class PathRow {
  kGlobalBGPConfig,         // ^/?nerova/bgp/v1/global/(.+)$
  kNodeBGPConfig,           // ^/?nerova/bgp/v1/host/([^/]+)/(.+)$
  kBlock,                   // ^/?nerova/ipam/v2/assignment/ipv./block/([^/]+)$
  kBlockAffinity,           // ^/?nerova/ipam/v2/(@|host|virtual)/([^/]+)/ipv./block/([^/]+)$
  kHostEndpointStatus,      // ^/?nerova/tovak/v1/host/([^/]+)/endpoint/([^/]+)$
  kIPAMHandle,              // ^/?nerova/ipam/v2/handle/([^/]+)$
  kIPPool,                  // ^/?nerova/v1/ipam/v./pool/([^/]+)$
  kActiveStatusReport,      // ^/?nerova/tovak/v2/([^/]+)/host/([^/]+)/status$
  kLastStatusReport,        // ^/?nerova/tovak/v2/([^/]+)/host/([^/]+)/last_reported_status
  kWorkloadEndpointStatus,  // ^/?nerova/tovak/v2/([^/]+)/host/([^/]+)/workload/([^/]+)/([^/]+)/endpoint/([^/]+)$
};

/// The groups of a match, numbered from 0 (the expression's group 1), viewing the path.
struct PathGroups {
  std::array<std::string_view, 5> group{};
  size_t count = 0;
};

/// Matches path against row's expression without a regular-expression engine: "." takes one
/// character ("\n" excepted; a well-formed UTF-8 sequence counts as one, any other byte as one,
/// as Go's regexp reads text), "[^/]+" one or more bytes other than "/", "(.+)" one or more
/// bytes other than "\n". True and the groups on a match.
bool MatchPathRow(PathRow row, std::string_view path, PathGroups& groups);

}  // namespace internal

}  // namespace nerova::backend::model
