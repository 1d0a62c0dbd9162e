#pragma once
// lib/std/json/go_syntax.h: the syntax check of Go's encoding/json, with its texts
// ("unexpected end of JSON input", "invalid character 'x' after object key:value pair", ...),
// for callers whose peers or users see Go's messages (a CNI plugin's standard input, the
// template functions that parse JSON).

#include <optional>
#include <string>
#include <string_view>

namespace nerova::stdx::json {

/// Nothing when text is one JSON value (blanks around it allowed); otherwise Go's text for the
/// first fault. Strings are not checked for valid UTF-8 (Go accepts any bytes there).
std::optional<std::string> JsonSyntaxFault(std::string_view text);

}  // namespace nerova::stdx::json
