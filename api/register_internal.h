#pragma once
// api/register_internal.h: the once-only latch behind AddToGlobalScheme. Included only by
// api/*.cc and the folder's tests.

#include "lib/std/errors/errors.h"
#include "platform/k8s/runtime/scheme.h"

#include <mutex>
#include <optional>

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

}  // namespace nerova::api::internal
