#pragma once
// tovak/labelindex/id_text.h: the text of an index's ID for its log lines.

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace nerova::tovak::labelindex::internal {

// The text of an ID for log lines: its String(), the text itself, or a variant's alternative.
template <class T>
std::string IDText(const T& id) {
  if constexpr (requires { { id.String() } -> std::convertible_to<std::string>; }) {
    return std::string(id.String());
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(id));
  } else if constexpr (requires { std::visit([](const auto&) {}, id); }) {
    return std::visit([](const auto& alt) { return IDText(alt); }, id);
  } else {
    return "?";
  }
}

}  // namespace nerova::tovak::labelindex::internal
