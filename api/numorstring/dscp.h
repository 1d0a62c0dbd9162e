#pragma once
// api/numorstring/dscp.h: a differentiated-services code point, as a number or a class name.
//
//   DSCP   the fields of Uint8OrString, with the code point (ToUint8) and its check (Validate)
//
//   DSCP af11 = DSCP::FromName(" af11 ");
//   af11.Validate();             // ok: names are trimmed and upper-cased before the look-up
//   af11.ToUint8();              // 10
//   DSCP::FromNumber(64).Validate();   // "DSCP must be between 0 and 63"
//
// The class names are DF 0, EF 46, AF11 10, AF12 12, AF13 14, AF21 18, AF22 20, AF23 22,
// AF31 26, AF32 28, AF33 30, AF41 34, AF42 36, AF43 38 and CS0 to CS6 (0, 8, ... 48).
// JSON as Uint8OrString (uint8_or_string.h).

#include "api/numorstring/uint8_or_string.h"
#include "lib/std/errors/errors.h"
#include "lib/std/json/document.h"
#include "lib/std/json/writer.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerova::stdx::gofmt {
class Printer;
}  // namespace nerova::stdx::gofmt

namespace nerova::api::numorstring {

/// A DSCP value: a number (0 to 63 when valid) or a class name.
struct DSCP {
  NumOrStringType type = NumOrStringType::kNum;
  uint8_t numVal = 0;
  std::string strVal;

  static constexpr std::string_view kJsonTypeName = "DSCP";

  /// The number form holding n.
  static DSCP FromNumber(uint8_t n) { return {NumOrStringType::kNum, n, {}}; }
  /// The string form holding name as given (no trimming, no case change).
  static DSCP FromName(std::string name) { return {NumOrStringType::kString, 0, std::move(name)}; }

  /// strVal unchanged in the string form, numVal in decimal in the number form.
  std::string String() const;
  /// The code point: the number when the value reads as one (as Uint8OrString::NumValue, with
  /// no range check); otherwise the class of strVal with white space trimmed and upper-cased,
  /// or 0 for a name that is no class.
  uint8_t ToUint8() const;
  /// Ok for a number below 64 and for a class name (trimmed, upper-cased); otherwise
  /// "DSCP must be between 0 and 63" for a larger number, or "<strVal> is not a valid DSCP
  /// value" with strVal as stored.
  Result<void> Validate() const;

  // OpenAPI schema hooks of the resource definitions.
  /// {"string"}.
  static std::vector<std::string> OpenAPISchemaType();
  /// "int-or-string".
  static std::string_view OpenAPISchemaFormat();
  /// The number-or-string model-name prefix followed by ".DSCP".
  static std::string_view OpenAPIModelName();

  friend bool operator==(const DSCP&, const DSCP&) = default;
};

/// The class name ("AF11", "CS0", ...) that equals text without regard to case, as Go's
/// strings.EqualFold compares (so the long s U+017F stands for an s), in the table's
/// spelling; nothing when text is no class name. Blanks are not trimmed.
std::optional<std::string_view> DSCPClassName(std::string_view text);

// JSON hooks (lib/std/json): as for Uint8OrString.
void JsonEncode(stdx::json::Writer& w, const DSCP& value);
Result<void> JsonDecode(const stdx::json::Value& node, DSCP& value);

// Go-style formatting hook (lib/std/gofmt): %v and %s print String().
void FormatGo(stdx::gofmt::Printer& p, const DSCP& value);

}  // namespace nerova::api::numorstring
