#pragma once
// lib/selector/string_set.h: the sorted set of interned values held by "in" and "not in".
//
//   StringSet set({uniquestr::Make("y"), uniquestr::Make("x")});   // holds x, y
//   set.Contains(uniquestr::Make("x"));                             // true
//
// An absent set (default-constructed, what the parser makes of "{}") differs from an empty
// one; label restrictions give the difference meaning.

#include "lib/std/uniquestr/uniquestr.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nerova::selector {

using Handle = stdx::uniquestr::Handle;

/// Sorts handles in place by the bytes of their texts (ascending) and removes duplicates,
/// shrinking the list. Lists of fewer than two elements are left as they are.
void ConvertToStringSetInPlace(std::vector<Handle>& handles);

/// Whether sorted (as ConvertToStringSetInPlace leaves a list) holds handle: a binary search by
/// text, then an identity test.
bool SortedContains(std::span<const Handle> sorted, Handle handle);

/// A list of interned texts, sorted by their bytes and free of duplicates, or absent.
class StringSet {
 public:
  /// The absent set.
  StringSet() = default;
  /// The set of handles (sorted and deduplicated here).
  explicit StringSet(std::vector<Handle> handles);

  bool IsAbsent() const { return !handles_.has_value(); }
  /// The handles in set order; empty for the absent set.
  std::span<const Handle> Handles() const {
    return handles_ ? std::span<const Handle>(*handles_) : std::span<const Handle>();
  }
  /// Whether handle is in the set (never for the absent set).
  bool Contains(Handle handle) const { return SortedContains(Handles(), handle); }
  /// A new list of the same handles; nullopt for the absent set.
  std::optional<std::vector<Handle>> SliceCopy() const { return handles_; }
  /// The texts in set order; nullopt for the absent set.
  std::optional<std::vector<std::string>> StringSlice() const;

 private:
  std::optional<std::vector<Handle>> handles_;
};

}  // namespace nerova::selector
