#pragma once
// lib/ipam/addr_filter.h: which addresses the cluster's IP reservations withhold from
// automatic assignment, and which pools may serve a node or a namespace.
//
//   AddrFilter        MatchesIP, MatchesSome, MatchesWholeCIDR
//   NilAddrFilter     matches nothing (no reservation exists)
//   CIDRSliceFilter   the reserved prefixes, each masked to its length
//   SelectsNode, SelectsNamespace   a pool's node and namespace selectors
//
//   ipam::CIDRSliceFilter reserved({net::MustParseCIDR("10.0.0.0/25"), net::MustParseCIDR("10.0.0.128/25")});
//   reserved.MatchesWholeCIDR(net::MustParseCIDR("10.0.0.0/24"));   // true
//   reserved.MatchesSome(net::MustParseCIDR("10.0.1.0/24"));        // false
//
// Reserved addresses stay free in their blocks; automatic assignment passes over them, a block
// wholly covered is passed over when a host looks for one, and the utilization report counts
// them as reserved. Sizes of prefixes reach 2^128 and are summed exactly. The filters are
// immutable and may be shared between tasks.

#include "api/ippool.h"
#include "lib/apis/internalapi/node.h"
#include "lib/net/big_int.h"
#include "lib/net/ip.h"
#include "lib/std/errors/errors.h"
#include "platform/k8s/core/namespace.h"

#include <memory>
#include <optional>
#include <vector>

namespace nerova::ipam {

/// The addresses covered by IP reservations.
class AddrFilter {
 public:
  virtual ~AddrFilter() = default;
  /// Whether a reserved prefix contains address.
  virtual bool MatchesIP(const net::IP& address) const = 0;
  /// Whether any reserved prefix overlaps prefix.
  virtual bool MatchesSome(const net::IPNet& prefix) const = 0;
  /// Whether the reserved prefixes together contain every address of prefix.
  virtual bool MatchesWholeCIDR(const net::IPNet& prefix) const = 0;
};
using AddrFilterPtr = std::shared_ptr<const AddrFilter>;

/// The filter when nothing is reserved: every operation is false.
class NilAddrFilter final : public AddrFilter {
 public:
  // AddrFilter
  bool MatchesIP(const net::IP&) const override { return false; }
  bool MatchesSome(const net::IPNet&) const override { return false; }
  bool MatchesWholeCIDR(const net::IPNet&) const override { return false; }
};

namespace internal {

// An entry as the containment test reads it: the family of the network (4 when its address
// has a 4-byte view, 0 for an unusable entry, which contains nothing), its mask as bits of
// that family's width, its address under the mask, its prefix length (0 when the mask is not
// a prefix) and the exponent of its size; and the family and value of its first address.
struct MaskedPrefix {
  int family = 0;
  net::Uint128 mask = 0;
  net::Uint128 value = 0;
  int ones = 0;
  int exponent = 0;
  int firstFamily = 0;
  net::Uint128 first = 0;
};

}  // namespace internal

/// The filter over a list of reserved prefixes, which may repeat, nest and mix IPv4 and IPv6.
/// Each operation is linear in the length of the list; MatchesWholeCIDR sorts only the entries
/// that start inside the tested prefix.
class CIDRSliceFilter final : public AddrFilter {
 public:
  /// The prefixes in the order given, each with its address masked to its prefix length.
  explicit CIDRSliceFilter(std::vector<net::IPNet> cidrs);

  /// The masked prefixes, in the order given.
  const std::vector<net::IPNet>& CIDRs() const { return cidrs_; }

  // AddrFilter
  /// An address of the other IP version is never contained.
  bool MatchesIP(const net::IP& address) const override;
  /// True when an entry contains prefix's first address or prefix contains the entry's.
  bool MatchesSome(const net::IPNet& prefix) const override;
  /// True when one entry covers prefix, or the distinct addresses of the entries that start
  /// inside prefix add up to its size.
  bool MatchesWholeCIDR(const net::IPNet& prefix) const override;

  /// The entries that lie inside no later entry once sorted by size, smallest first (a stable
  /// sort: equal sizes keep their order). Of two equal entries the later one stays.
  std::vector<net::IPNet> FilterOutDuplicates() const;
  /// FilterOutDuplicates and the sum of the sizes of its entries.
  std::pair<std::vector<net::IPNet>, net::BigInt> FilterDupesAndGetNumCoveredIPs() const;

 private:
  std::vector<net::IPNet> cidrs_;
  std::vector<internal::MaskedPrefix> masked_;
};

/// Whether pool's node selector selects node: true for an empty selector; false with the
/// parser's error for one that does not parse; else the selector on the node's labels.
Result<bool> SelectsNode(const api::IPPool& pool, const apis::internalapi::Node& node);
/// Whether pool's namespace selector selects ns: true for an empty selector (ns given or not);
/// false with the parser's error for one that does not parse; else the selector on the
/// namespace's labels, or on no labels when ns is absent.
Result<bool> SelectsNamespace(const api::IPPool& pool, const std::optional<platform::k8s::core::Namespace>& ns);

}  // namespace nerova::ipam
