#pragma once
// api/numorstring/values_internal.h: helpers shared by the number-or-string types; included
// only by api/numorstring/*.cc.

#include "api/constants/constants.h"
#include "api/numorstring/uint8_or_string.h"
#include "lib/std/errors/errors.h"
#include "lib/std/json/document.h"
#include "lib/std/json/writer.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nerova::api::numorstring::internal {

// The operations of Uint8OrString over its three fields, which Protocol and DSCP share.
Result<uint8_t> NumValue(NumOrStringType type, uint8_t numVal, std::string_view strVal);
void EncodeNumOrString(stdx::json::Writer& w, NumOrStringType type, uint8_t numVal, std::string_view strVal);
Result<void> DecodeNumOrString(const stdx::json::Value& node, NumOrStringType& type, uint8_t& numVal,
                               std::string& strVal);
// strVal in the string form, numVal in decimal in the number form.
std::string Text(NumOrStringType type, uint8_t numVal, std::string_view strVal);

// What the OpenAPI schema hooks of Protocol, DSCP and Port report.
inline constexpr std::string_view kSchemaType = "string";
inline constexpr std::string_view kSchemaFormat = "int-or-string";

template <class T>
Result<uint8_t> NumValueOf(const T& value) {
  return NumValue(value.type, value.numVal, value.strVal);
}

// The OpenAPI model name of a number-or-string type, built at compile time: the values' own
// model-name prefix, a dot and the type's name. Ends with a NUL, which ModelNameView drops.
template <size_t M>
constexpr auto MakeModelName(const char (&name)[M]) {
  constexpr std::string_view prefix = constants::kNumOrStringOpenAPIModelPrefix;
  std::array<char, prefix.size() + M + 1> text{};
  size_t at = 0;
  for (char c : prefix) {
    text[at++] = c;
  }
  text[at++] = '.';
  for (size_t i = 0; i + 1 < M; ++i) {
    text[at++] = name[i];
  }
  return text;
}

template <size_t N>
constexpr std::string_view ModelNameView(const std::array<char, N>& text) {
  return {text.data(), N - 1};
}

}  // namespace nerova::api::numorstring::internal
