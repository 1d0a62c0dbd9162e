#pragma once
// lib/clientv3/result.h: the answer of a write, which may carry an object and an error at once.
//
//   ObjectResult<T>   the stored (or deleted) object, an error, or both
//
//   auto stored = client->Profiles()->Update(ctx, profile, {});
//   if (!stored) {
//     if (errors::As<errors::ErrorResourceUpdateConflict>(*stored.error) && stored.object) {
//       // the object as the datastore holds it now, given back beside the conflict
//     }
//   }
//
// Create, Update, UpdateStatus and Delete hand back whatever the backend answered: a pair
// converted to the kind's record, the backend's error unchanged, or both when the backend
// returned the stored object beside its error.

#include "lib/std/errors/errors.h"

#include <optional>

namespace nerova::clientv3 {

template <class T>
struct [[nodiscard]] ObjectResult {
  std::optional<T> object{};
  std::optional<stdx::errors::Error> error{};

  /// True when there is no error.
  bool ok() const { return !error.has_value(); }
  explicit operator bool() const { return ok(); }
  /// The object; the caller has checked that there is one.
  T& operator*() { return *object; }
  const T& operator*() const { return *object; }
  T* operator->() { return &*object; }
  const T* operator->() const { return &*object; }
};

}  // namespace nerova::clientv3
