#pragma once
// platform/gotemplate/format_internal.h: Go's fmt forms of template values, through the
// kit's gofmt printer. Internal to platform/gotemplate.

#include "platform/gotemplate/value.h"

#include <span>
#include <string>
#include <string_view>

namespace nerova::platform::gotemplate::internal {

/// fmt.Sprint (line false) or fmt.Sprintln (line true) of the values.
std::string Sprint(std::span<const Value> args, bool line);
/// fmt.Sprintf of the values.
std::string Sprintf(std::string_view format, std::span<const Value> args);

}  // namespace nerova::platform::gotemplate::internal
