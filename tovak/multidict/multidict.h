#pragma once
// tovak/multidict/multidict.h: a map from each key to the set of values filed under it.
//
//   Multidict<K, V>   key -> set::Typed<V>; a key is present exactly while it has a value
//
//   multidict::Multidict<PolicyKey, EndpointKey> endpointsByPolicy;
//   endpointsByPolicy.Put(policy, endpoint);
//   endpointsByPolicy.Iter(policy, [&](const EndpointKey& ep) { ... });
//   endpointsByPolicy.Discard(policy, endpoint);   // drops the policy with its last endpoint
//
// The walks (Iter, IterKeys) run over the live tables, and their callbacks may change the
// same Multidict: a key or value removed before the walk reaches it is not visited, the
// current one may be removed, one added during the walk may or may not be visited, and every
// key or value present throughout the walk is visited exactly once. There is no order among
// keys or values. No lock is taken: one task uses a Multidict at a time.

#include "lib/set/stable_hash_map.h"
#include "lib/set/typed.h"

#include <cstddef>
#include <type_traits>
#include <utility>

namespace nerova::tovak::multidict {

/// Keys of type K to non-empty sets of values of type V. K and V need == and a hash that
/// absl::Hash understands, and must be nothrow movable.
template <class K, class V>
class Multidict {
 public:
  Multidict() = default;
  // A copy would share the value sets with the original (they are handles), so that a change
  // through one could empty a set the other still files under its key.
  Multidict(const Multidict&) = delete;
  Multidict& operator=(const Multidict&) = delete;
  Multidict(Multidict&&) noexcept = default;
  Multidict& operator=(Multidict&&) noexcept = default;

  /// Files value under key, making the key's set when the key is new; nothing when the pair is
  /// already there.
  void Put(const K& key, const V& value) {
    if (set::Typed<V>* values = m_.Find(key)) {
      values->Add(value);
      return;
    }
    set::Typed<V> values = set::New<V>();
    values.Add(value);
    m_.TryEmplace(key, std::move(values));
  }

  /// Removes value from key's set, and the key with its last value; nothing when either is
  /// absent.
  void Discard(const K& key, const V& value) {
    set::Typed<V>* values = m_.Find(key);
    if (values == nullptr) {
      return;
    }
    values->Discard(value);
    if (values->Len() == 0) {
      m_.Erase(key);
    }
  }

  /// Removes key with all its values; nothing when absent.
  void DiscardKey(const K& key) { m_.Erase(key); }

  /// True when value is filed under key.
  bool Contains(const K& key, const V& value) const {
    const set::Typed<V>* values = m_.Find(key);
    return values != nullptr && values->Contains(value);
  }

  /// True when key has at least one value.
  bool ContainsKey(const K& key) const { return m_.Contains(key); }

  /// Calls f(value) once for each value filed under key; no calls when the key is absent. The
  /// walk cannot be stopped by f. f may change this Multidict (see the walk rules above); once
  /// the key's last value is removed, values filed under the key afterwards go to a new set
  /// that this walk does not visit.
  template <class F>
    requires std::is_invocable_v<F&, const V&>
  void Iter(const K& key, F&& f) const {
    const set::Typed<V>* found = m_.Find(key);
    if (found == nullptr) {
      return;
    }
    // A handle of our own keeps the set alive should f remove the key from the map.
    const set::Typed<V> values = *found;
    values.All([&](const V& value) {
      f(value);
      return true;
    });
  }

  /// Calls f(key) once for each key. The walk cannot be stopped by f; f may change this
  /// Multidict (see the walk rules above).
  template <class F>
    requires std::is_invocable_v<F&, const K&>
  void IterKeys(F&& f) const {
    m_.ForEach([&](const K& key, const set::Typed<V>&) {
      f(key);
      return true;
    });
  }

  /// The number of keys (not of key/value pairs).
  size_t Len() const { return m_.Size(); }

 private:
  set::StableHashMap<K, set::Typed<V>> m_;
};

}  // namespace nerova::tovak::multidict
