#pragma once
// lib/std/json/boxed.h: the codec's reading of the kit's out-of-line optional
// (lib/std/boxed/optional.h), as a std::optional: null or absent, or the JSON of its value.
// Records that hold one include this next to their descriptor; it stands apart from the
// codec's own traits so that only those records' users read it.

#include "lib/std/boxed/optional.h"
#include "lib/std/json/traits_internal.h"

#include <type_traits>

namespace nerova::stdx::json::internal {

template <class T>
struct OptionalOf<boxed::Optional<T>> : std::true_type {
  using Element = T;
};

}  // namespace nerova::stdx::json::internal
