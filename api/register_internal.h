#pragma once
// api/register_internal.h: the once-only latch behind AddToGlobalScheme and the two halves of
// the known-type list. Included only by api/*.cc and the folder's tests.

#include "lib/std/errors/errors.h"
#include "platform/k8s/runtime/scheme.h"

#include <mutex>
#include <optional>
#include <vector>

namespace nerova::api::internal {

/// Runs AddToScheme on the first scheme it is given and hands every caller that result.
class SchemeLatch {
 public:
  /// The result of the first Register; only the first call registers anything.
  Result<void> Register(platform::k8s::runtime::Scheme& scheme);

 private:
  std::once_flag once_;
  std::optional<Result<void>> result_;  // set once, inside once_
};

/// The first 24 entries of KnownTypeList, in its order (register_types_leading.cc).
std::vector<platform::k8s::runtime::KnownType> LeadingKnownTypes();
/// The last 24 entries of KnownTypeList, in its order (register_types_trailing.cc).
std::vector<platform::k8s::runtime::KnownType> TrailingKnownTypes();

}  // namespace nerova::api::internal
