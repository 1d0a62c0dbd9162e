#pragma once
// platform/cni/json_syntax_internal.h: the syntax check a plugin makes on its standard input,
// with the texts a Go plugin reports ("unexpected end of JSON input", "invalid character 'x'
// after object key:value pair", ...), so that runtimes see the same messages from both.
// Included only by platform/cni/*.cc.

#include <optional>
#include <string>
#include <string_view>

namespace nerova::platform::cni::internal {

/// Nothing when text is one JSON value (blanks around it allowed); otherwise Go's text for the
/// first fault. Strings are not checked for valid UTF-8 (Go accepts any bytes there).
std::optional<std::string> JsonSyntaxFault(std::string_view text);

}  // namespace nerova::platform::cni::internal
