#pragma once
// lib/std/gofmt/split.h: texts cut at a separator by the rules of Go's strings.Split.
//
//   Split("a,b,,c", ",")  -> {"a", "b", "", "c"}
//   Split("", ",")        -> {""}
//   Split("añ", "")       -> {"a", "ñ"}

#include <string_view>
#include <vector>

namespace nerova::stdx::gofmt {

/// s cut at every occurrence of separator: n separators give n+1 pieces, empty ones included;
/// an empty separator gives each UTF-8 sequence (or invalid byte) of s. The pieces view s.
std::vector<std::string_view> Split(std::string_view s, std::string_view separator);

}  // namespace nerova::stdx::gofmt
