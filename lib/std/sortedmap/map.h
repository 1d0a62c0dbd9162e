#pragma once
// lib/std/sortedmap/map.h: the compact string map of stored records.
//
//   Map<V>     text keys -> V in one sorted vector of pairs, with the look-up and update
//              members of std::map that records' users call.
//   StringMap  Map<compactstr::Text>: labels, annotations, owner attributes.
//
//   sortedmap::StringMap labels = {{"tier", "front"}, {"app", "web"}};
//   labels.find("app")->second;         // "web"
//   labels["zone"] = "a";               // inserted in order
//   for (const auto& [key, value] : labels) { ... }   // "app", "tier", "zone"
//
// Records hold thousands of small maps: a tree spends a node (and an allocation) per member,
// this map one array for all of them, its keys (and a StringMap's values) compact texts that
// read like const std::strings (lib/std/compactstr), and iterates in the same ascending byte order of the keys
// (the order Go writes map members in). Look-up is a binary search; inserting in key order (as
// a decoder does, reading what Go wrote) appends, inserting elsewhere moves the later members.
// Iterators, references and pointers to members are invalidated by every insertion and erasure.
// Keys must not be changed through an iterator. The json codec reads and writes it as a Go map.

#include "lib/std/compactstr/text.h"

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace nerova::stdx::sortedmap {

template <class V>
class Map {
 public:
  using key_type = compactstr::Text;
  using mapped_type = V;
  using value_type = std::pair<compactstr::Text, V>;
  /// The value type of the tree map ToStdMap gives: std::string for a text.
  using StdValue = std::conditional_t<std::is_same_v<V, compactstr::Text>, std::string, V>;
  using size_type = size_t;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  Map() = default;
  /// The pairs; of two with the same key the first is kept, as std::map keeps it.
  Map(std::initializer_list<value_type> pairs) { Assign(pairs.begin(), pairs.end()); }
  template <class It>
  Map(It first, It last) {
    Assign(first, last);
  }
  /// The members of a tree map, in its order.
  template <class W, class Compare, class Alloc>
    requires std::is_constructible_v<V, const W&>
  Map(const std::map<std::string, W, Compare, Alloc>& tree)  // NOLINT: implicit, as a copy of a map
  {
    pairs_.reserve(tree.size());
    for (const auto& [key, value] : tree) {
      pairs_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple(value));
    }
  }

  iterator begin() { return pairs_.begin(); }
  iterator end() { return pairs_.end(); }
  const_iterator begin() const { return pairs_.begin(); }
  const_iterator end() const { return pairs_.end(); }
  const_iterator cbegin() const { return pairs_.begin(); }
  const_iterator cend() const { return pairs_.end(); }

  bool empty() const { return pairs_.empty(); }
  size_t size() const { return pairs_.size(); }
  void reserve(size_t count) { pairs_.reserve(count); }
  void clear() { pairs_.clear(); }

  /// The first member whose key is not less than key.
  iterator lower_bound(std::string_view key) { return pairs_.begin() + Position(key); }
  const_iterator lower_bound(std::string_view key) const { return pairs_.begin() + Position(key); }

  /// The member of key, or end().
  iterator find(std::string_view key) {
    const size_t at = Position(key);
    return at < pairs_.size() && pairs_[at].first == key ? pairs_.begin() + at : pairs_.end();
  }
  const_iterator find(std::string_view key) const {
    const size_t at = Position(key);
    return at < pairs_.size() && pairs_[at].first == key ? pairs_.begin() + at : pairs_.end();
  }
  bool contains(std::string_view key) const { return find(key) != end(); }
  size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }

  /// The value of key; std::out_of_range when there is none, as std::map::at.
  V& at(std::string_view key) {
    const auto found = find(key);
    if (found == end()) {
      throw std::out_of_range("sortedmap::Map::at: no such key");
    }
    return found->second;
  }
  const V& at(std::string_view key) const {
    const auto found = find(key);
    if (found == end()) {
      throw std::out_of_range("sortedmap::Map::at: no such key");
    }
    return found->second;
  }

  /// The value of key, inserted value-initialised when there is none.
  V& operator[](std::string_view key) { return try_emplace(compactstr::Text(key)).first->second; }

  /// Inserts key with a value made from args unless key is there; the member and whether it
  /// was inserted.
  template <class... Args>
  std::pair<iterator, bool> try_emplace(compactstr::Text key, Args&&... args) {
    const size_t at = InsertPosition(key);
    if (at < pairs_.size() && pairs_[at].first == key) {
      return {pairs_.begin() + at, false};
    }
    const auto placed = pairs_.emplace(pairs_.begin() + at, std::piecewise_construct,
                                       std::forward_as_tuple(std::move(key)), std::forward_as_tuple(std::forward<Args>(args)...));
    return {placed, true};
  }
  template <class Value>
  std::pair<iterator, bool> emplace(compactstr::Text key, Value&& value) {
    return try_emplace(std::move(key), std::forward<Value>(value));
  }
  std::pair<iterator, bool> insert(value_type pair) { return try_emplace(std::move(pair.first), std::move(pair.second)); }
  /// Sets key's value, inserting it when key is not there.
  template <class Value>
  std::pair<iterator, bool> insert_or_assign(compactstr::Text key, Value&& value) {
    auto [member, inserted] = try_emplace(std::move(key));
    member->second = std::forward<Value>(value);
    return {member, inserted};
  }

  /// Removes key's member; the number removed (0 or 1).
  size_t erase(std::string_view key) {
    const auto found = find(key);
    if (found == end()) {
      return 0;
    }
    pairs_.erase(found);
    return 1;
  }
  iterator erase(const_iterator member) { return pairs_.erase(member); }

  /// The members as a tree map, for callers that need one.
  std::map<std::string, StdValue> ToStdMap() const {
    std::map<std::string, StdValue> tree;
    for (const auto& [key, value] : pairs_) {
      tree.emplace_hint(tree.end(), std::string(key), StdValue(value));
    }
    return tree;
  }

  bool operator==(const Map&) const = default;
  auto operator<=>(const Map&) const = default;

 private:
  template <class It>
  void Assign(It first, It last) {
    for (; first != last; ++first) {
      try_emplace(compactstr::Text(first->first), first->second);
    }
  }

  size_t Position(std::string_view key) const {
    const auto found = std::lower_bound(pairs_.begin(), pairs_.end(), key,
                                        [](const value_type& pair, std::string_view k) { return pair.first < k; });
    return static_cast<size_t>(found - pairs_.begin());
  }

  // Where key goes: past the end when it sorts after every key, the common case for input
  // written in key order, without a search.
  size_t InsertPosition(std::string_view key) const {
    if (pairs_.empty() || SortsBefore(pairs_.back().first, key)) {
      return pairs_.size();
    }
    return Position(key);
  }

  // Whether a sorts before b in ascending byte order. Most map keys are short (ordinals, label
  // and attribute names): those are compared here, byte by byte, rather than by a call.
  static bool SortsBefore(std::string_view a, std::string_view b) {
    constexpr size_t kInlineBytes = 16;
    const size_t common = a.size() < b.size() ? a.size() : b.size();
    if (common > kInlineBytes) {
      return a < b;
    }
    for (size_t i = 0; i < common; ++i) {
      if (a[i] != b[i]) {
        return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
      }
    }
    return a.size() < b.size();
  }

  std::vector<value_type> pairs_;
};

using StringMap = Map<compactstr::Text>;

}  // namespace nerova::stdx::sortedmap
