/*
 * Answers whether addresses and prefixes fall under a list of reserved ones, and whether a pool's
 * selectors pick a node or a namespace. The constructor turns each prefix into integers once, at
 * the same index as the prefix itself, and the matching methods bring a query into the same form
 * and compare by masking. For whole coverage and for the count of addresses, repeated and nested
 * entries are dropped first, so that the sizes left can be added. The selector functions share no
 * state with the filter.
 */
#include "lib/ipam/addr_filter.h"

#include "lib/selector/selector.h"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <string>
#include <utility>

namespace nerova::ipam {
namespace {

using net::Uint128;

using Masked = internal::MaskedPrefix;

Uint128 ValueOf(std::span<const uint8_t> bytes) {
  Uint128 v = 0;
  for (uint8_t b : bytes) {
    v = (v << 8) | b;
  }
  return v;
}

// The address's family and value; family 0 for an address of neither length.
std::pair<int, Uint128> AddressValue(const net::IP& address) {
  const net::IP four = address.To4();
  if (!four.IsEmpty()) {
    return {4, ValueOf(four.Bytes())};
  }
  if (address.Size() == net::kIPv6Len) {
    return {6, ValueOf(address.Bytes())};
  }
  return {0, 0};
}

Masked MaskedOf(const net::IPNet& network) {
  const auto [family, value] = AddressValue(network.ip);
  const auto [ones, bits] = network.mask.PrefixSize();
  Masked out{.ones = ones, .exponent = bits - ones, .firstFamily = family, .first = value};
  std::span<const uint8_t> mask = network.mask.Bytes();
  if (family == 4 && mask.size() == net::kIPv6Len) {
    mask = mask.subspan(12);  // a 16-byte mask applies to a 4-byte address by its last bytes
  }
  const size_t width = family == 4 ? net::kIPv4Len : net::kIPv6Len;
  if (family != 0 && mask.size() == width) {
    out.family = family;
    out.mask = ValueOf(mask);
    out.value = value & out.mask;
  }
  return out;
}

// Whether network contains the address of that family and value, as IPNet::Contains decides
// byte by byte.
bool Contains(const Masked& network, int family, Uint128 value) {
  return network.family != 0 && network.family == family && (value & network.mask) == network.value;
}

struct MaskedKey {
  int family;
  uint64_t maskHigh, maskLow, valueHigh, valueLow;

  friend bool operator==(const MaskedKey&, const MaskedKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const MaskedKey& k) {
    return H::combine(std::move(h), k.family, k.maskHigh, k.maskLow, k.valueHigh, k.valueLow);
  }
};

MaskedKey KeyOf(int family, Uint128 mask, Uint128 value) {
  return {family, static_cast<uint64_t>(mask >> 64), static_cast<uint64_t>(mask), static_cast<uint64_t>(value >> 64),
          static_cast<uint64_t>(value)};
}

// Of the entries picked (indexes into masked), those that no later entry contains the first
// address of, once stably sorted by size, smallest first; in that order. Each entry is tested
// against every mask a later entry has, through a set of the later entries' masked forms.
std::vector<size_t> FilterOutDuplicatesOf(std::span<const Masked> masked, std::vector<size_t> picked) {
  // After the sort a larger container can only stand later, so one walk from the end meets it
  // before what it holds. Of equal entries the last is met first and stays.
  std::stable_sort(picked.begin(), picked.end(),
                   [&](size_t a, size_t b) { return masked[a].exponent < masked[b].exponent; });
  absl::flat_hash_set<MaskedKey> later;
  later.reserve(picked.size());
  std::vector<std::pair<int, Uint128>> laterMasks;  // distinct (family, mask) among later entries
  std::vector<bool> keep(picked.size());
  for (size_t k = picked.size(); k-- > 0;) {
    const Masked& entry = masked[picked[k]];
    bool contained = false;
    // One lookup per distinct mask replaces a comparison with each later entry; there are at most
    // 33 prefix masks for IPv4 and 129 for IPv6.
    for (const auto& [family, mask] : laterMasks) {
      if (family == entry.firstFamily && later.contains(KeyOf(family, mask, entry.first & mask))) {
        contained = true;
        break;
      }
    }
    keep[k] = !contained;
    if (entry.family == 0) {
      continue;  // contains nothing
    }
    // A dropped entry is added too. With prefix masks this changes no result, as its container
    // holds whatever it holds.
    later.insert(KeyOf(entry.family, entry.mask, entry.value));
    const std::pair<int, Uint128> familyMask{entry.family, entry.mask};
    if (std::find(laterMasks.begin(), laterMasks.end(), familyMask) == laterMasks.end()) {
      laterMasks.push_back(familyMask);
    }
  }
  std::vector<size_t> out;
  for (size_t k = 0; k < picked.size(); ++k) {
    if (keep[k]) {
      out.push_back(picked[k]);
    }
  }
  return out;
}

// Counts each address once only if the kept entries do not overlap; FilterOutDuplicatesOf sees to
// that for prefixes, since two prefixes either nest or are disjoint. BigInt is needed because ::/0
// alone has 2^128 addresses, one more than the largest 128-bit value.
net::BigInt SumOfSizes(std::span<const Masked> masked, const std::vector<size_t>& kept) {
  net::BigInt sum;
  for (size_t i : kept) {
    sum = sum + net::BigInt::Pow2(static_cast<unsigned>(masked[i].exponent));
  }
  return sum;
}

std::vector<size_t> AllIndexes(size_t n) {
  std::vector<size_t> out(n);
  std::iota(out.begin(), out.end(), size_t{0});
  return out;
}

}  // namespace

CIDRSliceFilter::CIDRSliceFilter(std::vector<net::IPNet> cidrs) : cidrs_(std::move(cidrs)) {
  masked_.reserve(cidrs_.size());
  for (net::IPNet& cidr : cidrs_) {
    const net::IP masked = cidr.ip.Mask(cidr.mask);
    // When masking yields no address, the given one stays.
    if (!masked.IsEmpty()) {
      cidr.ip = masked;
    }
    // Done for every entry, usable or not, so that index i means the same prefix in both vectors.
    masked_.push_back(MaskedOf(cidr));
  }
}

bool CIDRSliceFilter::MatchesIP(const net::IP& address) const {
  const std::pair<int, Uint128> tested = AddressValue(address);
  return std::any_of(masked_.begin(), masked_.end(),
                     [&](const Masked& entry) { return Contains(entry, tested.first, tested.second); });
}

bool CIDRSliceFilter::MatchesSome(const net::IPNet& prefix) const {
  const Masked tested = MaskedOf(prefix);
  // Prefixes cannot overlap in part: one holds the other or they are disjoint, so these two tests
  // suffice.
  return std::any_of(masked_.begin(), masked_.end(), [&](const Masked& entry) {
    return Contains(entry, tested.firstFamily, tested.first) || Contains(tested, entry.firstFamily, entry.first);
  });
}

bool CIDRSliceFilter::MatchesWholeCIDR(const net::IPNet& prefix) const {
  const Masked tested = MaskedOf(prefix);
  std::vector<size_t> inside;
  for (size_t i = 0; i < masked_.size(); ++i) {
    const Masked& entry = masked_[i];
    if (Contains(entry, tested.firstFamily, tested.first) && tested.ones >= entry.ones) {
      return true;  // this entry covers the prefix
    }
    if (Contains(tested, entry.firstFamily, entry.first)) {
      inside.push_back(i);
    }
  }
  if (inside.empty()) {
    return false;
  }
  // No entry covers the prefix at this point, so those inside are smaller and lie wholly within
  // it. Two /25 halves give 128 + 128 = 256, the size of a /24; against a /23 they fall short of
  // 512.
  return SumOfSizes(masked_, FilterOutDuplicatesOf(masked_, std::move(inside))) == prefix.NumAddrs();
}

std::vector<net::IPNet> CIDRSliceFilter::FilterOutDuplicates() const {
  std::vector<net::IPNet> out;
  for (size_t i : FilterOutDuplicatesOf(masked_, AllIndexes(masked_.size()))) {
    out.push_back(cidrs_[i]);
  }
  return out;
}

std::pair<std::vector<net::IPNet>, net::BigInt> CIDRSliceFilter::FilterDupesAndGetNumCoveredIPs() const {
  const std::vector<size_t> kept = FilterOutDuplicatesOf(masked_, AllIndexes(masked_.size()));
  std::vector<net::IPNet> out;
  for (size_t i : kept) {
    out.push_back(cidrs_[i]);
  }
  return {std::move(out), SumOfSizes(masked_, kept)};
}

Result<bool> SelectsNode(const api::IPPool& pool, const apis::internalapi::Node& node) {
  if (pool.spec.nodeSelector.empty()) {
    return true;
  }
  NEROVA_TRY(selector::SelectorPtr sel, selector::Parse(pool.spec.nodeSelector));
  return sel->Evaluate(node.metadata.labels);
}

Result<bool> SelectsNamespace(const api::IPPool& pool, const std::optional<platform::k8s::core::Namespace>& ns) {
  if (pool.spec.namespaceSelector.empty()) {
    return true;
  }
  NEROVA_TRY(selector::SelectorPtr sel, selector::Parse(pool.spec.namespaceSelector));
  // The selector is parsed before this test, so a malformed one is an error even without a
  // namespace.
  if (!ns) {
    return sel->Evaluate({});
  }
  return sel->Evaluate(ns->metadata.labels);
}

}  // namespace nerova::ipam
