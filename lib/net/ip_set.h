#pragma once
// lib/net/ip_set.h: sets of addresses built from prefixes, and their minimal prefixes.
//
//   IPSetBuilder   adds and removes prefixes of either family, in any order
//   IPSet          the addresses the builder held when built: its minimal prefixes, in order
//
//   IPSetBuilder b;
//   b.AddPrefix(pool);                                    // 10.0.0.0/24
//   b.RemovePrefix(reserved);                             // 10.0.0.0/30
//   NEROVA_TRY(IPSet set, b.Build());
//   set.Prefixes();   // 10.0.0.4/30 10.0.0.8/29 10.0.0.16/28 10.0.0.32/27 10.0.0.64/26 10.0.0.128/25
//
// The builder keeps, per family, a sorted list of disjoint address ranges: an addition merges
// with its neighbours, a removal cuts and splits them, so the work and the size grow with the
// number of prefixes given, never with the number of addresses. A copy of a builder is
// independent of it. Neither type is safe for use by several tasks at once.

#include "lib/net/big_int.h"
#include "lib/net/prefix.h"
#include "lib/std/errors/errors.h"

#include <optional>
#include <string>
#include <vector>

namespace nerova::net {

/// A set of addresses as its minimal prefixes.
class IPSet {
 public:
  /// The fewest prefixes holding exactly the set's addresses: IPv4 before IPv6, each family in
  /// address order.
  const std::vector<Prefix>& Prefixes() const { return prefixes_; }

 private:
  friend class IPSetBuilder;
  std::vector<Prefix> prefixes_;
};

class IPSetBuilder {
 public:
  /// Adds prefix's addresses (its address is masked first). An invalid prefix makes Build fail.
  void AddPrefix(const Prefix& prefix);
  /// Removes prefix's addresses; those not in the set are passed over. An invalid prefix makes
  /// Build fail.
  void RemovePrefix(const Prefix& prefix);
  /// The set held now, or an error naming the first invalid prefix given.
  Result<IPSet> Build() const;

 private:
  // A range of addresses [first, last] of one family, as unsigned numbers.
  struct Range {
    Uint128 first;
    Uint128 last;
  };
  std::vector<Range>* RangesOf(const Prefix& prefix);

  std::vector<Range> v4_;
  std::vector<Range> v6_;
  std::optional<std::string> invalid_;
};

}  // namespace nerova::net
