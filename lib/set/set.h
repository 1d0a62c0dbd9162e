#pragma once
// lib/set/set.h: the generic set interface shared by every set implementation.
//
//   Set<T>               the interface: fourteen operations, see below
//   SetPtr<T>            owning pointer to a Set<T>
//   IterStop, IterRemove the two sentinel results of an Iter callback
//   SetLike              what IterUnion and friends need of a set (Set<T>, Typed, Adaptive)
//
//   void DropStale(set::Set<std::string>& ids) {
//     ids.Iter([&](const std::string& id) -> Result<void> {
//       if (Stale(id)) {
//         return set::IterRemove();
//       }
//       return Ok();
//     });
//   }
//
// Implementations: set::Typed (lib/set/typed.h, map-backed) and set::Adaptive
// (lib/set/adaptive.h, small-array first). No set takes a lock or keeps its items in
// any order. One task changes a set at a time; several may read and walk one set at once
// while none changes it (a holder's shared lock is enough for them).

#include "lib/std/errors/errors.h"
#include "lib/std/gofmt/format.h"

#include <absl/functional/function_ref.h>

#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace nerova::set {

/// An Iter callback's "stop iteration": ends the walk, the current item stays.
/// Recognised only as this very error (Error::SameAs), never through a wrap.
const Error& IterStop();
/// An Iter callback's "remove item": removes the current item and goes on.
/// Recognised only as this very error, never through a wrap.
const Error& IterRemove();

/// A consumer of a walk: gets each item, returns false to stop the walk.
template <class T>
using Consumer = absl::FunctionRef<bool(const T&)>;
/// A walk over a set's items, as returned by All: call it with a consumer. It refers
/// to the set, so call it while the set lives.
template <class T>
using WalkFunc = std::function<void(Consumer<T>)>;
/// An Iter callback: no error goes on; IterStop and IterRemove steer the walk.
template <class T>
using IterFunc = absl::FunctionRef<Result<void>(const T&)>;

/// What the generic set operations use: Len, Contains and an All walk with a consumer.
template <class S>
concept SetLike = requires(const S& set, const typename S::value_type& item,
                           bool (*consumer)(const typename S::value_type&)) {
  { set.Len() } -> std::convertible_to<size_t>;
  { set.Contains(item) } -> std::convertible_to<bool>;
  set.All(consumer);
};

namespace internal {

/// The ContainsAll algorithm shared by the implementations.
template <class Self, SetLike Other>
bool ContainsAll(const Self& self, const Other& other) {
  if (self.Len() < other.Len()) {
    return false;
  }
  bool all = true;
  other.All([&](const typename Other::value_type& item) {
    if (!self.Contains(item)) {
      all = false;
    }
    return all;
  });
  return all;
}

/// The Equals algorithm shared by the implementations: counts first, then every item of
/// self in other.
template <class Self, SetLike Other>
bool Equals(const Self& self, const Other& other) {
  if (self.Len() != other.Len()) {
    return false;
  }
  bool equal = true;
  self.All([&](const typename Self::value_type& item) {
    if (!other.Contains(item)) {
      equal = false;
    }
    return equal;
  });
  return equal;
}

}  // namespace internal

template <class T>
class Set;
template <class T>
using SetPtr = std::unique_ptr<Set<T>>;

/// A set of items of type T. The other operand of AddSet, ContainsAll and Equals may be
/// of any implementation. No operation reports an error.
template <class T>
class Set {
 public:
  using value_type = T;

  virtual ~Set() = default;

  /// The item is in the set afterwards; adding a present item changes nothing.
  virtual void Add(const T& item) = 0;
  /// Add of each element, in order.
  virtual void AddAll(std::span<const T> items) = 0;
  /// Add of each item of other, in the order of other's All walk.
  virtual void AddSet(const Set<T>& other) = 0;
  /// A walk offering each item once, stopping early when the consumer returns false.
  virtual WalkFunc<T> All() const = 0;
  /// Removes every item.
  virtual void Clear() = 0;
  virtual bool Contains(const T& item) const = 0;
  /// True when every item of other is in this set.
  virtual bool ContainsAll(const Set<T>& other) const = 0;
  /// A new, independent set of the same implementation holding the same items.
  virtual SetPtr<T> Copy() const = 0;
  /// The item is not in the set afterwards; discarding an absent item changes nothing.
  virtual void Discard(const T& item) = 0;
  /// True when both sets hold the same items.
  virtual bool Equals(const Set<T>& other) const = 0;
  /// Calls callback once per item; its result steers the walk (IterStop, IterRemove).
  virtual void Iter(IterFunc<T> callback) = 0;
  /// The number of items.
  virtual size_t Len() const = 0;
  /// A new list holding every item once.
  virtual std::vector<T> Slice() const = 0;
  /// "set.Set{a,b}": the items in walk order, in their default text form.
  virtual std::string String() const = 0;

  /// AddSet, ContainsAll and Equals against any SetLike set (an Adaptive record, for one).
  template <SetLike S>
  void AddSet(const S& other) {
    other.All([&](const T& item) {
      Add(item);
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

  /// Walks the items with consumer (a callable taking const T& and returning bool).
  template <class F>
  void All(F&& consumer) const {
    All()(Consumer<T>(consumer));
  }

 protected:
  Set() = default;
  Set(const Set&) = default;
  Set& operator=(const Set&) = default;
};

namespace internal {

template <class T>
concept HasStringMethod = requires(const T& value) {
  { value.String() } -> std::convertible_to<std::string>;
};
template <class T>
struct IsVariant : std::false_type {};
template <class... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};

/// An item's default text form: its String form where it has one, the held value for a
/// variant, else Go's %v of the value (which uses the type's FormatGo where it has one).
template <class T>
std::string ItemText(const T& item) {
  if constexpr (HasStringMethod<T>) {
    return std::string(item.String());
  } else if constexpr (IsVariant<T>::value) {
    return std::visit([](const auto& held) { return ItemText(held); }, item);
  } else {
    return stdx::gofmt::Sprint(item);
  }
}

/// The text form of every set: "set.Set{", the items in walk order separated by ",",
/// then "}".
template <SetLike S>
std::string Stringify(const S& set) {
  std::string out = "set.Set{";
  bool first = true;
  set.All([&](const typename S::value_type& item) {
    if (!first) {
      out += ',';
    }
    first = false;
    out += ItemText(item);
    return true;
  });
  out += '}';
  return out;
}

/// Raises the Panic of an Iter callback that returned an error other than the two
/// sentinels: a programming fault in the caller.
[[noreturn]] void PanicUnexpectedIterationError(const Error& err);

}  // namespace internal

}  // namespace nerova::set
