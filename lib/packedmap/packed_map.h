#pragma once
// lib/packedmap/packed_map.h: maps that keep their values packed and rebuild one only when asked.
//
//   RawPackedMap<K, V, P, E>   keys to packed forms P, made and read by the encoder E
//   Map<K, V, E>               packed forms are strings (for instance Snappy-compressed JSON)
//   Deduped<K, V, E>           packed forms are interned strings: equal values are held once
//
//   using PolicyEncoder = SnappyEncoderWrapper<PolicyPtr, JSONEncoder<PolicyPtr>>;
//   packedmap::Map<PolicyKey, PolicyPtr, PolicyEncoder> policies;
//   NEROVA_CHECK(policies.Set(key, policy));
//   NEROVA_TRY(std::optional<PolicyPtr> stored, policies.Get(key));   // nullopt: no such key
//
// Every Get decodes afresh, so each call returns a new value: changing it never changes what is
// stored. The map has no lock; an owner that shares one between tasks serialises access itself.

#include "lib/packedmap/encoder.h"
#include "lib/packedmap/interner.h"
#include "lib/std/errors/errors.h"

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace nerova::packedmap {

/// Keys of type K to values of type V, held as packed forms of type P made by the encoder E.
/// K must be hashable by absl::Hash.
template <class K, class V, class P, class E>
  requires Encoder<E, V, P>
class RawPackedMap {
 public:
  explicit RawPackedMap(E encoder = E()) : encoder_(std::move(encoder)) {}

  /// Packs value and files it under key, replacing any earlier entry. When packing fails the
  /// error is returned and the key's earlier entry is left as it was.
  Result<void> Set(const K& key, const V& value) {
    NEROVA_TRY(P packed, encoder_.Pack(value));
    m_.insert_or_assign(key, std::move(packed));
    return Ok();
  }

  /// A new value unpacked from key's entry; nullopt, with nothing decoded, when the key is
  /// absent. An entry that does not unpack gives the encoder's error (for a Snappy wrapper,
  /// CorruptInputError).
  Result<std::optional<V>> Get(const K& key) const {
    auto it = m_.find(key);
    if (it == m_.end()) {
      return std::optional<V>();
    }
    NEROVA_TRY(V value, encoder_.Unpack(it->second));
    return std::optional<V>(std::move(value));
  }

  /// Removes key and its packed form; nothing when absent.
  void Delete(const K& key) { m_.erase(key); }

  /// The number of keys.
  size_t Len() const { return m_.size(); }

  /// The packed form filed under key, or null.
  const P* PackedForTest(const K& key) const {
    auto it = m_.find(key);
    return it == m_.end() ? nullptr : &it->second;
  }
  /// Files packed under key as it is, bypassing the encoder.
  void SetPackedForTest(const K& key, P packed) { m_.insert_or_assign(key, std::move(packed)); }

 private:
  E encoder_;
  absl::flat_hash_map<K, P> m_;
};

/// A packed map whose packed forms are strings.
template <class K, class V, class E>
using Map = RawPackedMap<K, V, std::string, E>;

/// A packed map whose packed forms are interned strings, so keys with equal values share one
/// stored copy. E is typically a DedupingEncoderWrapper.
template <class K, class V, class E>
using Deduped = RawPackedMap<K, V, InternedString, E>;

}  // namespace nerova::packedmap
