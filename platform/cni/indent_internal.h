#pragma once
// platform/cni/indent_internal.h: compact JSON re-laid out as Go's json.MarshalIndent lays it
// out. Included only by platform/cni/*.cc.

#include "lib/std/errors/errors.h"

#include <ostream>
#include <string>
#include <string_view>

namespace nerova::platform::cni::internal {

/// compact (valid compact JSON, as the encoder writes it) with one member or element per line,
/// each level indented by indent, ": " after keys; empty objects and arrays stay "{}" and "[]".
std::string IndentJson(std::string_view compact, std::string_view indent);

/// Writes text to out and flushes; a failed write is an error naming what was written.
Result<void> WriteAll(std::ostream& out, std::string_view text, std::string_view what);

}  // namespace nerova::platform::cni::internal
