/*
 * Treats addresses as 128-bit unsigned numbers, so that adding and removing prefixes becomes
 * arithmetic on inclusive ranges. RangesOf picks the family's list or records the error that later
 * stops Build; AddPrefix and RemovePrefix then edit that list, and Build has AppendPrefixes cut it
 * back into prefixes. Ranges in a list stay sorted with a gap between neighbours, which the binary
 * search and the minimal result both rely on.
 */
#include "lib/net/ip_set.h"

#include <algorithm>
#include <array>

namespace nerova::net {

namespace {

Uint128 ToNumber(const Addr& address) {
  Uint128 n = 0;
  for (uint8_t b : address.Bytes()) {
    n = (n << 8) | b;
  }
  return n;
}

Addr FromNumber(Uint128 n, bool v4) {
  if (v4) {
    std::array<uint8_t, 4> bytes{};
    for (int i = 3; i >= 0; --i, n >>= 8) {
      bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(n);
    }
    return Addr::V4(bytes);
  }
  std::array<uint8_t, 16> bytes{};
  for (int i = 15; i >= 0; --i, n >>= 8) {
    bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(n);
  }
  return Addr::V6(bytes);
}

// The ones below bit `hostBits`: the offset of a prefix's last address from its first.
Uint128 HostMask(int hostBits) { return hostBits >= 128 ? ~Uint128{0} : (Uint128{1} << hostBits) - 1; }

// Appends the fewest prefixes covering [first, last] of a family of width bits.
void AppendPrefixes(Uint128 first, Uint128 last, int width, std::vector<Prefix>& out) {
  const bool v4 = width == 32;
  while (true) {
    int hostBits = width;
    while (hostBits > 0 && ((first & HostMask(hostBits)) != 0 || HostMask(hostBits) > last - first)) {
      --hostBits;
    }
    out.emplace_back(FromNumber(first, v4), width - hostBits);
    const Uint128 end = first + HostMask(hostBits);
    // Tested before adding 1: at the top of the IPv6 space end + 1 would wrap to 0 and the loop
    // would start over.
    if (end >= last) {
      return;
    }
    first = end + 1;
  }
}

}  // namespace

std::vector<IPSetBuilder::Range>* IPSetBuilder::RangesOf(const Prefix& prefix) {
  if (!prefix.IsValid()) {
    if (!invalid_) {
      invalid_ = "invalid prefix " + prefix.String();
    }
    return nullptr;
  }
  return prefix.GetAddr().Is4() ? &v4_ : &v6_;
}

void IPSetBuilder::AddPrefix(const Prefix& prefix) {
  std::vector<Range>* ranges = RangesOf(prefix);
  if (ranges == nullptr) {
    return;
  }
  const Prefix masked = prefix.Masked();
  Range added{.first = ToNumber(masked.GetAddr()), .last = 0};
  added.last = added.first + HostMask(masked.GetAddr().BitLen() - masked.Bits());
  // Ranges that overlap or touch the new one merge with it.
  auto from = std::lower_bound(ranges->begin(), ranges->end(), added.first,
                               [](const Range& r, Uint128 first) { return r.last < first && r.last + 1 < first; });
  auto to = from;
  // The subtraction runs only when to->first is above added.last, so it cannot wrap below zero.
  while (to != ranges->end() && (to->first <= added.last || to->first - 1 == added.last)) {
    added.first = std::min(added.first, to->first);
    added.last = std::max(added.last, to->last);
    ++to;
  }
  ranges->insert(ranges->erase(from, to), added);
}

void IPSetBuilder::RemovePrefix(const Prefix& prefix) {
  std::vector<Range>* ranges = RangesOf(prefix);
  if (ranges == nullptr) {
    return;
  }
  const Prefix masked = prefix.Masked();
  const Uint128 first = ToNumber(masked.GetAddr());
  const Uint128 last = first + HostMask(masked.GetAddr().BitLen() - masked.Bits());
  std::vector<Range> kept;
  kept.reserve(ranges->size() + 1);
  for (const Range& r : *ranges) {
    if (r.last < first || r.first > last) {
      kept.push_back(r);
      continue;
    }
    // Both cuts apply when r reaches past the removed range on both sides: 0-255 less 64-127
    // leaves 0-63 and 128-255. The comparisons also keep first - 1 and last + 1 from wrapping.
    if (r.first < first) {
      kept.push_back({.first = r.first, .last = first - 1});
    }
    if (r.last > last) {
      kept.push_back({.first = last + 1, .last = r.last});
    }
  }
  *ranges = std::move(kept);
}

Result<IPSet> IPSetBuilder::Build() const {
  if (invalid_) {
    return Error::New(*invalid_);
  }
  IPSet set;
  for (const Range& r : v4_) {
    AppendPrefixes(r.first, r.last, 32, set.prefixes_);
  }
  for (const Range& r : v6_) {
    AppendPrefixes(r.first, r.last, 128, set.prefixes_);
  }
  return set;
}

}  // namespace nerova::net
