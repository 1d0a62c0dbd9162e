#pragma once
// lumivale/pkg/types/intern.h: handles of interned values.
//
//   Handle<T, Tag>::Make(v)   the handle of the one shared, immutable copy of v in the
//                             process-wide table of (T, Tag), storing v when it is new
//   handle.Value()            that copy
//   a == b                    compares the copies' addresses, never the values
//   Handle<T, Tag>::Stats()   how many values handles hold, how many slots the table keeps
//
// Two handles are equal exactly when their values are equal, since a table never holds two
// equal values at once; hashing a handle hashes the address. A default handle is the handle of
// T{}. A value that no handle holds any more is destroyed with its last handle; its slot in the
// table is dropped lazily, when its hash is next looked up or when the table sweeps (which it
// does once it has grown to twice the slots it kept after the last sweep).
//
// Each table is split into shards, each behind its own mutex, and is safe from any number of
// threads; handles are immutable values that may be copied and dropped on any thread. The
// tables live for the process. A value type needs == and an AbslHashValue; Handle is
// instantiated once for each, in the .cc file of the records that use it (flow.cc).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace nerova::lumivale::types {

/// The size of an intern table.
struct InternStats {
  int64_t values = 0;  // values some handle holds
  size_t slots = 0;    // entries the table keeps, those of dropped values included
};

template <class T, class Tag = T>
class Handle {
 public:
  /// The handle of T{}.
  Handle();
  /// The handle of value, which is stored when no equal value is.
  static Handle Make(const T& value);

  const T& Value() const { return *value_; }
  const T* operator->() const { return value_.get(); }

  friend bool operator==(const Handle& a, const Handle& b) { return a.value_ == b.value_; }
  template <class H>
  friend H AbslHashValue(H h, const Handle& x) {
    return H::combine(std::move(h), x.value_.get());
  }
  size_t Hash() const { return std::hash<const T*>{}(value_.get()); }

  /// The table's size now.
  static InternStats Stats();
  /// Drops the slots of values no handle holds, now (tests and diagnostics).
  static void DropUnused();

 private:
  explicit Handle(std::shared_ptr<const T> value) : value_(std::move(value)) {}
  std::shared_ptr<const T> value_;
};

}  // namespace nerova::lumivale::types

template <class T, class Tag> struct std::hash<nerova::lumivale::types::Handle<T, Tag>> {
  size_t operator()(const nerova::lumivale::types::Handle<T, Tag>& h) const { return h.Hash(); }
};
