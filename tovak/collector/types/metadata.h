#pragma once
// tovak/collector/types/metadata.h: what flow logs say about each end of a flow, and the small
// helpers of the collector.
//
//   Metadata                         type ("wep", "hep", "ns", "net"), namespace, name and
//                                    aggregated name of one end
//   GetMetadata                      the metadata of an endpoint, or of a bare address
//   GetLabels                        an endpoint's interned labels
//   FlattenLabels                    "key=value" texts
//   ExtractNamespaceFromNetworkSet   "ns/name" into its parts; "-" for a global set
//   ProtoToString                    "tcp", "udp", ... or the number
//   IntersectAndFilterLabels         the labels two maps share, system annotations dropped
//
//   NEROVA_TRY(Metadata m, GetMetadata(ep.get(), addr));   // {"wep", "ns1", "pod-1", "pod-*"}

#include "lib/std/errors/errors.h"
#include "lib/std/uniquelabels/map.h"
#include "tovak/calc/lookups/endpoint_lookups_cache.h"
#include "tovak/collector/types/tuple.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerova::tovak::collector::types {

inline constexpr std::string_view kEndpointTypeWep = "wep";
inline constexpr std::string_view kEndpointTypeHep = "hep";
inline constexpr std::string_view kEndpointTypeNs = "ns";
inline constexpr std::string_view kEndpointTypeNet = "net";

/// Written to JSON under "type", "namespace", "name" and "aggregated_name".
struct Metadata {
  std::string Type{};
  std::string Namespace{};
  std::string Name{};
  std::string AggregatedName{};

  friend bool operator==(const Metadata&, const Metadata&) = default;
};

/// ep may be null: then the address decides, "pvt" inside the private IPv4 ranges, else "pub".
Result<Metadata> GetMetadata(const calc::EndpointData* ep, const Address16& addr);

/// The endpoint's labels; an empty map when ep is null or has none.
stdx::uniquelabels::Map GetLabels(const calc::EndpointData* ep);

/// One "%v=%v" text per label, in no defined order.
std::vector<std::string> FlattenLabels(const stdx::uniquelabels::StringMap& labels);

/// {namespace, name}: the first two "/" parts, or {"-", the whole name} without a "/".
std::pair<std::string, std::string> ExtractNamespaceFromNetworkSet(std::string_view name);

/// "icmp", "ipip", "tcp", "udp", "esp", "icmp6", "sctp", else the number in decimal.
std::string ProtoToString(int proto);

/// The labels with equal values in both maps, without those under the system's annotation
/// domain ("nerova.dev/...").
stdx::uniquelabels::Map IntersectAndFilterLabels(const stdx::uniquelabels::Map& a, const stdx::uniquelabels::Map& b);

}  // namespace nerova::tovak::collector::types
