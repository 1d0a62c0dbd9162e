#pragma once
// tovak/collector/types/tuple.h: the flow 5-tuple that keys the collector's records.
//
//   Tuple   source and destination addresses (16 bytes, IPv4 in IPv4-mapped form), protocol
//           and the two ports; a value, compared and hashed over every field
//   Set     tuples with a signed value each
//
//   Tuple t = MakeTuple(src, dst, 6, 1234, 80);
//   t.Reverse().String();   // "src=10.0.0.2 dst=10.0.0.1 proto=6 sport=80 dport=1234"
//
// Every operation works on a copy; none changes the tuple it is called on.

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace nerova::tovak::collector::types {

using Address16 = std::array<uint8_t, 16>;

struct Tuple {
  Address16 Src{};
  Address16 Dst{};
  int Proto = 0;
  int L4Src = 0;
  int L4Dst = 0;

  /// "src=%v dst=%v proto=%v sport=%v dport=%v", IPv4-mapped addresses dotted.
  std::string String() const;
  int GetSourcePort() const { return L4Src; }
  int GetDestPort() const { return L4Dst; }
  Tuple WithSourcePort(int port) const {
    Tuple t = *this;
    t.L4Src = port;
    return t;
  }
  Address16 SourceNet() const { return Src; }
  Address16 DestNet() const { return Dst; }
  /// Addresses and ports swapped, protocol kept.
  Tuple Reverse() const { return Tuple{Dst, Src, Proto, L4Dst, L4Src}; }

  friend bool operator==(const Tuple&, const Tuple&) = default;
  template <class H>
  friend H AbslHashValue(H h, const Tuple& t) {
    return H::combine(std::move(h), t.Src, t.Dst, t.Proto, t.L4Src, t.L4Dst);
  }
};

inline Tuple MakeTuple(const Address16& src, const Address16& dst, int proto, int l4Src, int l4Dst) {
  return Tuple{src, dst, proto, l4Src, l4Dst};
}

/// Tuples with a value each.
class Set {
 public:
  /// Stores t with value 0, replacing any value.
  void Add(const Tuple& t) { entries_[t] = 0; }
  /// Stores value only while t's value is 0 (an absent tuple counts as 0).
  void AddWithValue(const Tuple& t, int value);
  void Discard(const Tuple& t) { entries_.erase(t); }
  bool Contains(const Tuple& t) const { return entries_.contains(t); }
  size_t Len() const { return entries_.size(); }
  /// The value held for t, 0 when absent.
  int Value(const Tuple& t) const;
  /// A new set with every entry added by the AddWithValue rule.
  Set Copy() const;
  const absl::flat_hash_map<Tuple, int>& Entries() const { return entries_; }

 private:
  absl::flat_hash_map<Tuple, int> entries_;
};

}  // namespace nerova::tovak::collector::types
