#pragma once
// api/numorstring/uint8_or_string.h: a field that holds either a small number or a name.
//
//   NumOrStringType  which form a number-or-string value has (0 number, 1 string)
//   Uint8OrString    an 8-bit number or a name; Protocol and DSCP have the same fields
//
//   auto value = Uint8OrString::FromName("17");
//   value.NumValue();        // 17: a name that is a decimal number reads as that number
//   json::Encode(value);     // "17" written as the JSON number 17
//
// JSON: always a JSON number or a JSON string, never an object. Reading looks only at the kind
// of the JSON value: a string becomes the number form when it is an unsigned decimal number of
// at most 8 bits, else the string form; anything else is read as an unsigned 8-bit JSON number
// (a fraction, a negative number, a number above 255, a boolean, a list or an object fail with
// the JSON reader's error). null leaves the value as it was.

#include "lib/std/errors/errors.h"
#include "lib/std/json/document.h"
#include "lib/std/json/writer.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace nerova::api::numorstring {

/// The form of a number-or-string value; no other value is ever stored.
enum class NumOrStringType : int {
  kNum = 0,     // the number in numVal is meaningful
  kString = 1,  // the name in strVal is meaningful
};

/// An unsigned 8-bit number or a name. A plain value: copies are independent.
struct Uint8OrString {
  NumOrStringType type = NumOrStringType::kNum;
  uint8_t numVal = 0;
  std::string strVal;

  static constexpr std::string_view kJsonTypeName = "Uint8OrString";

  /// The number form holding n.
  static Uint8OrString FromNumber(uint8_t n) { return {NumOrStringType::kNum, n, {}}; }
  /// The string form holding name as given (no case change, no number parsing).
  static Uint8OrString FromName(std::string name) { return {NumOrStringType::kString, 0, std::move(name)}; }

  /// The number: numVal in the number form; in the string form strVal read as an unsigned
  /// decimal number of at most 8 bits (ASCII digits only, leading zeros allowed, no sign or
  /// blanks), else the number parser's error (`strconv.ParseUint: parsing "x": invalid syntax`,
  /// or "value out of range" above 255).
  Result<uint8_t> NumValue() const;

  friend bool operator==(const Uint8OrString&, const Uint8OrString&) = default;
};

// JSON hooks (lib/std/json).
/// A JSON number when NumValue() succeeds, else the JSON string of strVal.
void JsonEncode(stdx::json::Writer& w, const Uint8OrString& value);
/// See the file comment; on a string that fails to decode nothing changes.
Result<void> JsonDecode(const stdx::json::Value& node, Uint8OrString& value);

}  // namespace nerova::api::numorstring
