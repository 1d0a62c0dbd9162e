#pragma once
// tovak/config/list_params_internal.h: text helpers the list parameter types share. Included
// only by tovak/config/*.cc.

#include "lib/std/errors/errors.h"
#include "lib/std/gofmt/split.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace nerova::tovak::config::internal {

/// s cut at every occurrence of separator, as Go's strings.Split does.
using stdx::gofmt::Split;

/// s without the blanks (" " only) at either end.
std::string_view TrimBlanks(std::string_view s);

/// A decimal integer with an optional sign, as Go's strconv.Atoi reads it.
Result<int64_t> ReadDecimal(std::string_view s);

}  // namespace nerova::tovak::config::internal
