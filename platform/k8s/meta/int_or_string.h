#pragma once
// platform/k8s/meta/int_or_string.h: a value that is a 32-bit number or a text, as the API
// writes ports and similar fields.
//
//   IntOrString port = IntOrString::FromInt(8080);     // JSON 8080
//   IntOrString name = IntOrString::FromString("http"); // JSON "http"
//   name.String();                                      // "http"
//
// JSON: a JSON number for the number form, a JSON string for the text form, never an object.
// Reading looks at the kind of the JSON value: a string gives the text form (even when it
// holds digits), anything else is read as a signed 32-bit JSON number (a fraction, a number out
// of range, a boolean, a list or an object fail with the JSON reader's error). null leaves the
// value as it was.

#include "lib/std/errors/errors.h"
#include "lib/std/json/document.h"
#include "lib/std/json/writer.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace nerova::platform::k8s::meta {

/// Which form an IntOrString holds.
enum class IntOrStringType : int {
  kInt = 0,     // intVal is meaningful
  kString = 1,  // strVal is meaningful
};

/// A signed 32-bit number or a text. A plain value: copies are independent.
struct IntOrString {
  IntOrStringType type = IntOrStringType::kInt;
  int32_t intVal = 0;
  std::string strVal{};

  static constexpr std::string_view kJsonTypeName = "IntOrString";

  static IntOrString FromInt(int32_t n) { return {IntOrStringType::kInt, n, {}}; }
  static IntOrString FromString(std::string text) { return {IntOrStringType::kString, 0, std::move(text)}; }

  /// strVal in the text form, intVal in decimal in the number form.
  std::string String() const;

  friend bool operator==(const IntOrString&, const IntOrString&) = default;
};

// JSON hooks (lib/std/json): see the file comment.
void JsonEncode(stdx::json::Writer& w, const IntOrString& value);
Result<void> JsonDecode(const stdx::json::Value& node, IntOrString& value);

}  // namespace nerova::platform::k8s::meta
