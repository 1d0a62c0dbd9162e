#pragma once
// lib/set/typed.h: Typed, the map-backed Set.
//
//   Typed<T>            a handle to a hash set of T; copies of the handle share the items
//   New, From, FromArray make one
//
//   auto ids = set::From<std::string>("a", "b");
//   set::Typed<std::string> alias = ids;  // the same set
//   alias.Add("c");                       // ids.Contains("c") is now true
//   set::SetPtr<std::string> own = ids.Copy();  // an independent set
//
// Walks (Iter, All) run over the live table: the current item or any other may be
// removed during a walk, an item removed before the walk reaches it is not visited,
// an item added during the walk may or may not be visited, and every item present
// throughout is visited exactly once.

#include "lib/set/set.h"
#include "lib/set/stable_hash_map.h"
#include "lib/std/errors/errors.h"
#include "lib/std/errors/panic.h"

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace nerova::set {

/// A map-backed set of T: a handle to a shared table. Items need == and a hash that
/// absl::Hash understands (an AbslHashValue overload or a std::hash specialisation).
/// A default-constructed handle was never created: it reads as an empty set, and adding
/// an item to it raises a Panic (make sets with New, From or FromArray).
template <class T>
class Typed final : public Set<T> {
 public:
  using value_type = T;
  using Table = StableHashSet<T>;

  Typed() = default;
  /// A handle to table; null gives a never-created handle.
  explicit Typed(std::shared_ptr<Table> table) : table_(std::move(table)) {}
  Typed(const Typed&) = default;
  Typed& operator=(const Typed&) = default;
  Typed(Typed&&) noexcept = default;
  Typed& operator=(Typed&&) noexcept = default;

  // Set<T>
  void Add(const T& item) override { MutableTable().Insert(item); }
  void AddAll(std::span<const T> items) override {
    if (items.empty()) {
      return;  // adds nothing, so a never-created handle is no fault here
    }
    Table& table = MutableTable();
    for (const T& item : items) {
      table.Insert(item);
    }
  }
  void AddSet(const Set<T>& other) override { AddSet<Set<T>>(other); }
  /// The walk function holds the table handle: it walks this table even when the
  /// consumer (or anything else) drops or reassigns this handle meanwhile.
  WalkFunc<T> All() const override {
    return [table = table_](Consumer<T> consumer) {
      if (table != nullptr) {
        table->ForEach(consumer);
      }
    };
  }
  void Clear() override {
    if (table_) {
      table_->Clear();
    }
  }
  bool Contains(const T& item) const override { return table_ && table_->Contains(item); }
  bool ContainsAll(const Set<T>& other) const override { return internal::ContainsAll(*this, other); }
  SetPtr<T> Copy() const override { return std::make_unique<Typed>(Clone()); }
  void Discard(const T& item) override {
    if (table_) {
      table_->Erase(item);
    }
  }
  bool Equals(const Set<T>& other) const override { return internal::Equals(*this, other); }
  /// IterStop ends the walk, IterRemove removes the item; any other error is a
  /// programming fault and raises a Panic ("Unexpected iteration error") that ends the
  /// walk and leaves the set usable.
  void Iter(IterFunc<T> callback) override {
    if (!table_) {
      return;
    }
    const std::shared_ptr<Table> keep = table_;  // the callback may reassign this handle
    Table& table = *keep;
    table.ForEach([&](const T& item) {
      Result<void> result = callback(item);
      if (result.ok()) {
        return true;
      }
      if (result.error().SameAs(IterStop())) {
        return false;
      }
      if (result.error().SameAs(IterRemove())) {
        table.Erase(item);  // the table keeps `item` alive until the walk ends
        return true;
      }
      internal::PanicUnexpectedIterationError(result.error());
    });
  }
  size_t Len() const override { return table_ ? table_->Size() : 0; }
  std::vector<T> Slice() const override {
    std::vector<T> items;
    if (table_) {
      items.reserve(table_->Size());
      table_->ForEach([&](const T& item) { items.push_back(item); });
    }
    return items;
  }
  std::string String() const override { return internal::Stringify(*this); }

  /// Walks the items with a consumer returning false to stop (no std::function).
  template <class F>
  void All(F&& consumer) const {
    if (table_) {
      const std::shared_ptr<Table> keep = table_;
      keep->ForEach(consumer);
    }
  }
  /// The set operations against any SetLike set (an Adaptive, another Typed).
  template <SetLike S>
  void AddSet(const S& other) {
    if (other.Len() == 0) {
      return;  // adds nothing, so a never-created handle is no fault here
    }
    Table& table = MutableTable();
    if constexpr (std::is_base_of_v<Set<T>, S>) {
      if (const auto* typed = dynamic_cast<const Typed*>(&other); typed != nullptr && typed->table_ == table_) {
        return;  // the same table: nothing to add
      }
    }
    other.All([&](const T& item) {
      table.Insert(item);
      return true;
    });
  }
  template <SetLike S>
  bool ContainsAll(const S& other) const {
    return internal::ContainsAll(*this, other);
  }
  template <SetLike S>
  bool Equals(const S& other) const {
    return internal::Equals(*this, other);
  }
  /// Copy as a Typed value: a new table holding the same items.
  Typed Clone() const {
    auto table = std::make_shared<Table>();
    if (table_) {
      table_->ForEach([&](const T& item) { table->Insert(item); });
    }
    return Typed(std::move(table));
  }

 private:
  Table& MutableTable() {
    if (!table_) {
      throw Panic("set.Typed: adding to a set that was never created (make it with New, From or FromArray)");
    }
    return *table_;
  }

  std::shared_ptr<Table> table_;
};

/// A new empty set.
template <class T>
Typed<T> New() {
  return Typed<T>(std::make_shared<StableHashSet<T>>());
}

/// A new set holding items (each converted to T), as New followed by AddAll.
template <class T, class... Items>
Typed<T> From(Items&&... items) {
  Typed<T> set = New<T>();
  (set.Add(T(std::forward<Items>(items))), ...);
  return set;
}

/// A new set holding the list's elements, as New followed by AddAll.
template <class T>
Typed<T> FromArray(std::span<const T> items) {
  Typed<T> set = New<T>();
  set.AddAll(items);
  return set;
}
template <class T>
Typed<T> FromArray(const std::vector<T>& items) {
  return FromArray(std::span<const T>(items));
}

}  // namespace nerova::set
