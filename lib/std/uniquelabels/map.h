#pragma once
// lib/std/uniquelabels/map.h: label sets of interned names and values, shared between holders.
//
//   Map                 an immutable label set: interned name -> interned value. A nil Map (no
//                       set at all) differs from an empty one in IsNil, EquivalentTo and JSON.
//   Make                a Map from an ordinary text map; equal sets made one after another come
//                       back as the same shared Map, through a small cache of recent maps.
//   IntersectAndFilter  the pairs two Maps share, optionally filtered.
//
//   uniquelabels::Map labels = uniquelabels::Make({{"app", "web"}, {"tier", "front"}});
//   labels.GetString("app");   // "web"
//   labels.String();           // "map[app:web tier:front]"
//   labels.MarshalJSON();      // {"app":"web","tier":"front"}
//
// A Map is never changed after it is made, so it may be shared and read from any number of
// threads; Make and IntersectAndFilter may be called from any number of threads too. Compare
// Maps with Equals or EquivalentTo (SameAs only tells whether two hold the same shared set).
// Names and values go into the process-wide intern table (uniquestr), which never releases them.
// The json codec (lib/std/json/json.h) writes and reads a Map through the hooks at the end.

#include "lib/std/errors/errors.h"
#include "lib/std/uniquestr/uniquestr.h"

#include <concepts>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nerova::stdx::json {
class Value;
class Writer;
}  // namespace nerova::stdx::json

namespace nerova::stdx::uniquelabels {

/// An ordinary label set: name -> value.
using StringMap = std::map<std::string, std::string>;
/// A predicate on one (name, value) pair, for IntersectAndFilter.
using Filter = std::function<bool(uniquestr::Handle name, uniquestr::Handle value)>;

namespace internal {
/// One (name, value) pair of a Map.
struct Pair {
  uniquestr::Handle name;
  uniquestr::Handle value;
};
struct MapAccess;
}  // namespace internal

/// An immutable, shared label set. Default-constructed, it is nil.
///
/// The pairs sit in one shared array, in ascending byte order of the names: lookups scan a
/// small set by handle identity and search a larger one by name; comparisons and the sorted
/// text and JSON forms walk the arrays in order. Copying a Map copies one shared pointer.
class Map {
 public:
  /// The nil Map.
  Map() = default;
  Map(const Map&) = default;
  Map& operator=(const Map&) = default;
  /// A moved-from Map is nil.
  Map(Map&& other) noexcept : pairs_(std::move(other.pairs_)), size_(std::exchange(other.size_, 0)) {}
  Map& operator=(Map&& other) noexcept {
    if (this != &other) {
      pairs_ = std::move(other.pairs_);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }

  /// Whether this is the nil Map (an empty Map is not nil).
  bool IsNil() const { return pairs_ == nullptr; }
  /// The number of pairs; 0 for nil and for empty.
  size_t Len() const { return size_; }

  /// Same number of pairs and every name here has the identical value handle in other. Nil and
  /// empty are equal.
  bool Equals(const Map& other) const;
  /// Both present (labels always is), same number of pairs, and every name here has an equal
  /// value text in labels. The nil Map is equivalent to no present map.
  bool EquivalentTo(const StringMap& labels) const;
  /// As above; nullopt stands for no map, which only the nil Map is equivalent to.
  bool EquivalentTo(const std::optional<StringMap>& labels) const;
  /// Whether both hold the very same shared set (or both are nil): an identity test, not a
  /// comparison of contents.
  bool SameAs(const Map& other) const { return pairs_ == other.pairs_; }

  /// The value of name, or nullopt when the Map has no such name.
  std::optional<std::string_view> GetString(std::string_view name) const;
  /// The value handle of name, or nullopt when the Map has no such name.
  std::optional<uniquestr::Handle> GetHandle(uniquestr::Handle name) const;

  /// Calls fn(name, value) with handles for each pair, in no particular order, until fn
  /// returns false.
  template <class Fn>
    requires std::predicate<Fn&, uniquestr::Handle, uniquestr::Handle>
  void AllHandles(Fn&& fn) const {
    for (size_t i = 0; i < size_; ++i) {
      if (!fn(pairs_[i].name, pairs_[i].value)) {
        return;
      }
    }
  }
  /// Calls fn(name, value) with texts for each pair, in no particular order, until fn returns
  /// false.
  template <class Fn>
    requires std::predicate<Fn&, std::string_view, std::string_view>
  void AllStrings(Fn&& fn) const {
    AllHandles([&fn](uniquestr::Handle name, uniquestr::Handle value) { return fn(name.Value(), value.Value()); });
  }

  /// An ordinary map with the same pairs; nullopt for the nil Map.
  std::optional<StringMap> RecomputeOriginalMap() const;

  /// "map[" + name:value pairs in ascending byte order of the names, separated by single
  /// blanks + "]"; "map[]" for nil and empty.
  std::string String() const;

  /// The JSON form: "null" for nil, "{}" for empty, otherwise an object with the names in
  /// ascending byte order, no blanks, strings escaped as Go's encoding/json escapes them.
  std::string MarshalJSON() const;
  /// Reads a JSON object of strings (names and values interned; the recent-map cache is not
  /// used); "null" makes the Map nil. On error the Map is left as it was.
  Result<void> UnmarshalJSON(std::string_view text);

 private:
  friend struct internal::MapAccess;
  Map(std::shared_ptr<const internal::Pair[]> pairs, size_t size) : pairs_(std::move(pairs)), size_(size) {}

  std::shared_ptr<const internal::Pair[]> pairs_;  // null for the nil Map
  size_t size_ = 0;
};

/// The Map of labels. An empty labels gives the process-wide empty Map. When the same set was
/// made recently (and no other set has since taken its cache slot), the Map made then is
/// returned again.
Map Make(const StringMap& labels);
/// As above; nullopt (no map) gives the nil Map.
Map Make(const std::optional<StringMap>& labels);

/// The pairs a and b share (same name, identical value) that filter accepts (a missing filter
/// accepts all). Nil when either is nil. When every pair of the smaller map (a on equal sizes)
/// qualifies, that map itself is returned, not a copy; when none does, the process-wide empty
/// Map. filter is called once per pair of the smaller map.
Map IntersectAndFilter(const Map& a, const Map& b, const Filter& filter = nullptr);

/// JSON hooks for the project's codec: written as MarshalJSON writes it.
void JsonEncode(json::Writer& w, const Map& labels);
/// JSON hooks: read as UnmarshalJSON reads (null makes the Map nil); on error the Map is left
/// as it was.
Result<void> JsonDecode(const json::Value& node, Map& labels);

}  // namespace nerova::stdx::uniquelabels
