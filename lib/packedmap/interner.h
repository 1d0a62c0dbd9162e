#pragma once
// lib/packedmap/interner.h: string interning for the de-duplicated packed maps.
//
//   Interner        a pool in which equal strings share one stored copy; copies of an Interner
//                   share the pool. Safe from several tasks at once.
//   InternedString  a handle to one pooled string; handles of equal strings from one pool are
//                   equal, compared by identity in constant time.
//
//   packedmap::Interner pool;
//   packedmap::InternedString a = pool.Intern("rules");
//   packedmap::InternedString b = pool.Intern(std::string("ru") + "les");
//   assert(a == b && pool.Len() == 1);
//
// A pooled string is released when its last handle goes; the pool itself lives as long as any
// Interner copy or any handle refers to it.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace nerova::packedmap {

namespace internal {
struct InternPool;
}  // namespace internal

/// A handle to one interned string. Cheap to copy; the string never changes.
class InternedString {
 public:
  /// The interned text; valid as long as this handle (or an equal one) lives.
  const std::string& Value() const { return *text_; }

  friend bool operator==(const InternedString& a, const InternedString& b) { return a.text_ == b.text_; }

  template <class H>
  friend H AbslHashValue(H h, const InternedString& s) {
    return H::combine(std::move(h), s.text_.get());
  }

 private:
  friend class Interner;
  explicit InternedString(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}

  std::shared_ptr<const std::string> text_;
};

/// A pool of interned strings.
class Interner {
 public:
  Interner();

  /// The handle of text in this pool, stored once for all equal texts alive at the same time.
  InternedString Intern(std::string text) const;
  /// The number of distinct strings held (strings some handle still refers to).
  size_t Len() const;

 private:
  std::shared_ptr<internal::InternPool> pool_;
};

}  // namespace nerova::packedmap
