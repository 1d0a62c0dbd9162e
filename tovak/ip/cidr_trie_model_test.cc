// Model-based test of CIDRTrie: random updates and deletes are mirrored in a brute-force
// list of networks, and the trie's answers are compared with the list's after every step.

#include "tovak/ip/cidr_trie.h"

#include "tovak/ip/addr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace nerova::tovak::ip {
namespace {

// Networks as left-aligned 128-bit numbers and a prefix, computed without the code under test.
struct Bits {
  Uint128 value;
  unsigned prefix;
};

Bits BitsOf(const V4CIDR& c) { return {Uint128{c.Addr().AsUint32()} << 96, c.Prefix()}; }
Bits BitsOf(const V6CIDR& c) {
  auto [high, low] = c.Addr().AsUint64Pair();
  return {(Uint128{high} << 64) | low, c.Prefix()};
}

/// Whether the first prefix bits of x and y agree.
bool SamePrefix(Uint128 x, Uint128 y, unsigned prefix) { return prefix == 0 || ((x ^ y) >> (128 - prefix)) == 0; }

/// inner's first address lies in outer.
bool HoldsAddr(const Bits& outer, const Bits& inner) { return SamePrefix(outer.value, inner.value, outer.prefix); }
/// inner lies inside outer or equals it.
bool Inside(const Bits& inner, const Bits& outer) { return outer.prefix <= inner.prefix && HoldsAddr(outer, inner); }
bool StrictlyInside(const Bits& inner, const Bits& outer) { return outer.prefix < inner.prefix && HoldsAddr(outer, inner); }
/// The address bit of inner just after outer's prefix.
int BitAfter(const Bits& outer, const Bits& inner) { return static_cast<int>((inner.value >> (127 - outer.prefix)) & 1); }

/// The brute-force trie: the stored networks in walk order (address, then prefix).
template <class C>
class Model {
 public:
  void Update(const C& c, int v) {
    auto it = Find(c);
    if (it != entries_.end() && it->cidr == c) {
      it->value = v;
      return;
    }
    entries_.insert(it, Stored{c, BitsOf(c), v});
  }
  void Delete(const C& c) {
    auto it = Find(c);
    if (it != entries_.end() && it->cidr == c) {
      entries_.erase(it);
    }
  }

  const int* Get(const C& c) const {
    auto it = Find(c);
    return it != entries_.end() && it->cidr == c ? &it->value : nullptr;
  }
  /// Whether the trie has a node at c: an entry, or a branch where both halves hold entries.
  bool IsNode(const C& c) const {
    if (Get(c) != nullptr) {
      return true;
    }
    const Bits q = BitsOf(c);
    bool half[2] = {false, false};
    for (const Stored& e : entries_) {
      if (StrictlyInside(e.bits, q)) {
        half[BitAfter(q, e.bits)] = true;
      }
    }
    return half[0] && half[1];
  }
  std::pair<CIDR, const int*> LPM(const C& c) const {
    const Bits q = BitsOf(c);
    bool stopsAtC = IsNode(c);
    const Stored* best = nullptr;
    for (const Stored& e : entries_) {
      if (HoldsAddr(e.bits, q) && (!stopsAtC || e.bits.prefix <= q.prefix) &&
          (best == nullptr || e.bits.prefix > best->bits.prefix)) {
        best = &e;
      }
    }
    return best == nullptr ? std::pair<CIDR, const int*>{CIDR(C()), nullptr}
                           : std::pair<CIDR, const int*>{CIDR(best->cidr), &best->value};
  }
  bool Covers(const C& c) const {
    const Bits q = BitsOf(c);
    return std::any_of(entries_.begin(), entries_.end(), [&](const Stored& e) { return Inside(q, e.bits); });
  }
  bool Intersects(const C& c) const {
    const Bits q = BitsOf(c);
    return std::any_of(entries_.begin(), entries_.end(), [&](const Stored& e) { return Inside(e.bits, q); });
  }
  bool CoveredBy(const C& c) const {
    const Bits q = BitsOf(c);
    return std::all_of(entries_.begin(), entries_.end(), [&](const Stored& e) { return Inside(e.bits, q); });
  }
  std::vector<CIDRTrieEntry<int>> LookupPath(const C& c) const {
    std::vector<CIDRTrieEntry<int>> out;
    if (Get(c) == nullptr) {
      return out;
    }
    const Bits q = BitsOf(c);
    for (const Stored& e : entries_) {
      if (Inside(q, e.bits)) {
        out.push_back({CIDR(e.cidr), e.value});
      }
    }
    std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.cidr.Prefix() < y.cidr.Prefix(); });
    return out;
  }
  std::vector<CIDRTrieEntry<int>> VisitInside(const C& c) const {
    std::vector<CIDRTrieEntry<int>> out;
    const Bits q = BitsOf(c);
    for (const Stored& e : entries_) {
      if (Inside(e.bits, q)) {
        out.push_back({CIDR(e.cidr), e.value});
      }
    }
    return out;
  }
  std::vector<CIDR> ClosestDescendants(const C& c) const {
    std::vector<CIDR> out;
    if (!IsNode(c)) {
      return out;
    }
    // In walk order everything inside a network follows it directly, so a network strictly
    // inside c is hidden exactly when it lies inside the last one taken.
    const Bits q = BitsOf(c);
    const Stored* last = nullptr;
    for (const Stored& e : entries_) {
      if (StrictlyInside(e.bits, q) && (last == nullptr || !Inside(e.bits, last->bits))) {
        out.push_back(CIDR(e.cidr));
        last = &e;
      }
    }
    return out;
  }
  std::vector<CIDRTrieEntry<int>> ToSlice() const {
    std::vector<CIDRTrieEntry<int>> out;
    for (const Stored& e : entries_) {
      out.push_back({CIDR(e.cidr), e.value});
    }
    return out;
  }
  /// Entries plus branch nodes: one branch for each network where two entries part that is
  /// not itself stored.
  size_t NodeCount() const {
    std::vector<C> branches;
    for (size_t i = 0; i < entries_.size(); ++i) {
      for (size_t j = i + 1; j < entries_.size(); ++j) {
        const Bits& s = entries_[i].bits;
        const Bits& t = entries_[j].bits;
        if (Inside(s, t) || Inside(t, s)) {
          continue;
        }
        unsigned length = 0;
        while (SamePrefix(s.value, t.value, length + 1)) {
          ++length;
        }
        C parting(entries_[i].cidr.Addr(), static_cast<uint8_t>(length));
        if (Get(parting) == nullptr) {
          branches.push_back(parting);
        }
      }
    }
    std::sort(branches.begin(), branches.end());
    return entries_.size() + static_cast<size_t>(std::unique(branches.begin(), branches.end()) - branches.begin());
  }
  size_t Size() const { return entries_.size(); }

 private:
  struct Stored {
    C cidr;
    Bits bits;
    int value;
  };
  using Entries = std::vector<Stored>;
  typename Entries::const_iterator Find(const C& c) const {
    return std::lower_bound(entries_.begin(), entries_.end(), c, [](const Stored& e, const C& key) { return e.cidr < key; });
  }
  typename Entries::iterator Find(const C& c) {
    return std::lower_bound(entries_.begin(), entries_.end(), c, [](const Stored& e, const C& key) { return e.cidr < key; });
  }
  Entries entries_;
};

std::vector<std::string> Describe(const std::vector<CIDRTrieEntry<int>>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    out.push_back(e.cidr.String() + "=" + std::to_string(e.data));
  }
  return out;
}

std::vector<std::string> Describe(const std::vector<CIDR>& cidrs) {
  std::vector<std::string> out;
  for (const CIDR& c : cidrs) {
    out.push_back(c.String());
  }
  return out;
}

/// The first query on q whose answers differ, or empty when all agree.
template <class C>
std::string Difference(const CIDRTrie<int>& trie, const Model<C>& model, const C& q) {
  const CIDR cq(q);
  const int* got = trie.Get(cq);
  const int* want = model.Get(q);
  if ((got == nullptr) != (want == nullptr) || (got != nullptr && *got != *want)) {
    return "Get";
  }
  CIDRTrieMatch<int> lpm = trie.LPM(cq);
  auto [wantCidr, wantData] = model.LPM(q);
  if (lpm.cidr != wantCidr || (lpm.data == nullptr ? -1 : *lpm.data) != (wantData == nullptr ? -1 : *wantData)) {
    return "LPM " + lpm.cidr.String() + ", want " + wantCidr.String();
  }
  const bool covers = model.Covers(q);
  const bool intersects = model.Intersects(q);
  if (trie.Covers(cq) != covers) {
    return "Covers";
  }
  if (trie.Intersects(cq) != intersects) {
    return "Intersects";
  }
  if (trie.CoveredBy(cq) != model.CoveredBy(q)) {
    return "CoveredBy";
  }
  if (trie.Overlaps(cq) != (covers || intersects)) {
    return "Overlaps";
  }
  if (std::vector<CIDRTrieEntry<int>> path = trie.LookupPath({}, cq); path != model.LookupPath(q)) {
    return "LookupPath " + ::testing::PrintToString(Describe(path)) + ", want " +
           ::testing::PrintToString(Describe(model.LookupPath(q)));
  }
  if (std::vector<CIDR> closest = trie.ClosestDescendants({}, cq); closest != model.ClosestDescendants(q)) {
    return "ClosestDescendants " + ::testing::PrintToString(Describe(closest)) + ", want " +
           ::testing::PrintToString(Describe(model.ClosestDescendants(q)));
  }
  std::vector<CIDRTrieEntry<int>> inside;
  trie.VisitInside(cq, [&](const CIDR& cidr, int value) {
    inside.push_back({cidr, value});
    return true;
  });
  if (inside != model.VisitInside(q)) {
    return "VisitInside " + ::testing::PrintToString(Describe(inside)) + ", want " +
           ::testing::PrintToString(Describe(model.VisitInside(q)));
  }
  return "";
}

/// The networks of a small address space: every network from /base to /base+depth inside
/// one /base network, and a few shorter ones above it.
template <class C>
struct KeySpace {
  std::vector<C> inner;  // the frequent keys
  std::vector<C> outer;  // rarer keys: shorter networks above, and neighbours
};

KeySpace<V4CIDR> V4Space() {
  KeySpace<V4CIDR> space;
  const uint32_t base = 0x0a000000;  // 10.0.0.0/25, 7 bits deep
  for (unsigned prefix = 25; prefix <= 32; ++prefix) {
    for (uint32_t i = 0; i < (1u << (prefix - 25)); ++i) {
      space.inner.emplace_back(V4Addr::FromUint32(base | (i << (32 - prefix))), static_cast<uint8_t>(prefix));
    }
  }
  for (const char* text : {"0.0.0.0/0", "10.0.0.0/8", "10.0.0.0/16", "10.0.0.0/24", "10.0.0.128/25", "10.0.1.0/26",
                           "11.0.0.0/8", "10.0.0.0/23"}) {
    space.outer.push_back(*MustParseCIDROrIP(text).V4());
  }
  return space;
}

KeySpace<V6CIDR> V6Space() {
  // Networks from /60 to /68 around the boundary of the two 64-bit halves, and a few hosts.
  KeySpace<V6CIDR> space;
  const Uint128 base = BitsOf(FromString("2001:db8::")->V6()->AsCIDR()).value;
  for (unsigned prefix = 60; prefix <= 68; ++prefix) {
    for (Uint128 i = 0; i < (Uint128{1} << (prefix - 60)); ++i) {
      space.inner.emplace_back(V6Addr::FromUint128(base | (i << (128 - prefix))), static_cast<uint8_t>(prefix));
    }
  }
  for (Uint128 i = 0; i < 16; ++i) {
    // Hosts with bits on both sides of the halves' boundary.
    Uint128 host = base | ((i & 3) << 64) | ((i >> 2) << 62) | (i & 1);
    space.inner.emplace_back(V6Addr::FromUint128(host), static_cast<uint8_t>(128));
  }
  for (const char* text : {"::/0", "2001:db8::/32", "2001:db8::/56", "2001:db8::/59", "2001:db8:0:10::/60",
                           "fd00::/8", "2001:db8::/64"}) {
    space.outer.push_back(*MustParseCIDROrIP(text).V6());
  }
  return space;
}

template <class C>
void RunModel(const KeySpace<C>& space, int steps, int fullCheckEvery, uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto pick = [&]() -> const C& {
    if (rng() % 16 == 0) {
      return space.outer[rng() % space.outer.size()];
    }
    return space.inner[rng() % space.inner.size()];
  };
  CIDRTrie<int> trie;
  Model<C> model;
  for (int step = 0; step < steps; ++step) {
    const C& key = pick();
    // Updates a little more often than deletes while small, fewer while large, so the trie
    // keeps wandering between sparse and dense.
    bool update = rng() % 100 < (model.Size() < space.inner.size() / 3 ? 60u : 40u);
    if (update) {
      trie.Update(CIDR(key), step);
      model.Update(key, step);
    } else {
      trie.Delete(CIDR(key));
      model.Delete(key);
    }
    auto where = [&] {
      return "step " + std::to_string(step) + (update ? " update " : " delete ") + key.String() + "\ntrie " +
             trie.ShapeForTest();
    };
    // Every step asks about the changed network; a random sample of other questions and the
    // structure are checked often, and everything at regular intervals (all of it every step
    // would be too slow under the sanitizers).
    ASSERT_EQ(Difference(trie, model, key), "") << "query " << key.String() << " at " << where();
    if (step % 4 == 0) {
      const C& sample = pick();
      ASSERT_EQ(Difference(trie, model, sample), "") << "query " << sample.String() << " at " << where();
    }
    if (step % 8 == 0) {
      ASSERT_EQ(trie.CheckInvariantsForTest(), "") << where();
    }
    if (step % fullCheckEvery == fullCheckEvery - 1) {
      ASSERT_EQ(trie.CheckInvariantsForTest(), "") << where();
      ASSERT_EQ(Describe(trie.ToSlice()), Describe(model.ToSlice())) << where();
      ASSERT_EQ(trie.NodeCountForTest(), model.NodeCount()) << where();
      for (const auto* keys : {&space.inner, &space.outer}) {
        for (const C& q : *keys) {
          ASSERT_EQ(Difference(trie, model, q), "") << "query " << q.String() << " at " << where();
        }
      }
    }
  }
}

// 100,000 random IPv4 updates and deletes in a 255-network space, checked against the model.
TEST(CIDRTrieModel, IPv4RandomUpdatesAndDeletes) { RunModel(V4Space(), 100000, 5000, 1); }

// The same for IPv6 networks that straddle the two 64-bit halves of the address.
TEST(CIDRTrieModel, IPv6RandomUpdatesAndDeletes) { RunModel(V6Space(), 20000, 5000, 2); }

}  // namespace
}  // namespace nerova::tovak::ip
