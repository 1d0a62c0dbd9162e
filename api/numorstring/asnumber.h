#pragma once
// api/numorstring/asnumber.h: a 32-bit BGP autonomous-system number.
//
//   ASNumber             the number; printed in plain decimal
//   ASNumberFromString   plain decimal ("65546") or the dotted form of two 16-bit halves
//                        ("1.10", high half first: 1 * 65536 + 10)
//
//   NEROVA_TRY(ASNumber as, ASNumberFromString("1.10"));
//   as.String();             // "65546"
//
// JSON: written as a plain JSON number (left out by omitempty when 0). Read from an unsigned
// 32-bit JSON number, or from a JSON string through ASNumberFromString; so 65000, "65000",
// "1.10" and "1.5" are accepted and the JSON number 1.5 is not (the JSON reader's error for a
// string). null leaves the value as it was.

#include "lib/std/errors/errors.h"
#include "lib/std/json/document.h"
#include "lib/std/json/writer.h"

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace nerova::stdx::gofmt {
class Printer;
}  // namespace nerova::stdx::gofmt

namespace nerova::api::numorstring {

/// An AS number: an unsigned 32-bit value.
class ASNumber {
 public:
  static constexpr std::string_view kJsonTypeName = "ASNumber";

  constexpr ASNumber() = default;
  constexpr explicit ASNumber(uint32_t value) : value_(value) {}

  constexpr uint32_t Value() const { return value_; }
  /// The number in plain decimal, also for one that was written dotted.
  std::string String() const;

  friend constexpr auto operator<=>(const ASNumber&, const ASNumber&) = default;

 private:
  uint32_t value_ = 0;
};

/// Plain decimal text of at most 32 bits, else two parts split at "." that are each decimal
/// numbers of at most 16 bits (first * 65536 + second); otherwise "invalid AS Number format
/// (<text>)". Digits are ASCII only, with no sign or blanks.
Result<ASNumber> ASNumberFromString(std::string_view text);

// JSON hooks (lib/std/json): see the file comment.
void JsonEncode(stdx::json::Writer& w, const ASNumber& as);
bool JsonIsEmpty(const ASNumber& as);
Result<void> JsonDecode(const stdx::json::Value& node, ASNumber& as);

// Go-style formatting hook (lib/std/gofmt): %v, %s and %q print String(); %d and %#v the number.
void FormatGo(stdx::gofmt::Printer& p, const ASNumber& as);

}  // namespace nerova::api::numorstring
