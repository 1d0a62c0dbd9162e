/*
 * Reads, writes and converts values that hold either an 8-bit number or a name. The helpers take
 * the three fields separately, which lets other types with the same fields share them. Decoding
 * settles the form, storing a string that parses as a number in the number form. Encoding tries
 * the number first, so a numeric name leaves as a JSON number.
 */
#include "api/numorstring/uint8_or_string.h"

#include "api/numorstring/values_internal.h"
#include "lib/std/gofmt/strconv.h"
#include "lib/std/json/reader.h"

#include <string>
#include <string_view>

namespace nerova::api::numorstring {

namespace internal {

Result<uint8_t> NumValue(NumOrStringType type, uint8_t numVal, std::string_view strVal) {
  if (type != NumOrStringType::kString) {
    return numVal;
  }
  // The 8 is a limit in bits, so "256" fails here instead of wrapping to 0, and the cast below
  // loses nothing.
  NEROVA_TRY(const uint64_t n, stdx::gofmt::ParseUint(strVal, 10, 8));
  return static_cast<uint8_t>(n);
}

void EncodeNumOrString(stdx::json::Writer& w, NumOrStringType type, uint8_t numVal, std::string_view strVal) {
  // The parse error only selects the string form and is then dropped.
  if (Result<uint8_t> n = NumValue(type, numVal, strVal)) {
    w.Uint(*n);
    return;
  }
  w.String(strVal);
}

Result<void> DecodeNumOrString(const stdx::json::Value& node, NumOrStringType& type, uint8_t& numVal,
                               std::string& strVal) {
  if (node.IsNull()) {
    return Ok();  // a null field keeps its value, as null does for every other field
  }
  if (node.GetKind() == stdx::json::Kind::kString) {
    const std::string_view text = node.AsString();
    if (Result<uint64_t> n = stdx::gofmt::ParseUint(text, 10, 8)) {
      type = NumOrStringType::kNum;
      numVal = static_cast<uint8_t>(*n);
    } else {
      // numVal keeps its old value and operator== compares it, so "udp" decoded over the number 6
      // differs from FromName("udp").
      type = NumOrStringType::kString;
      strVal.assign(text);
    }
    return Ok();
  }
  type = NumOrStringType::kNum;
  return stdx::json::DecodeValue(node, numVal);
}

std::string Text(NumOrStringType type, uint8_t numVal, std::string_view strVal) {
  if (type == NumOrStringType::kString) {
    return std::string(strVal);
  }
  return std::to_string(numVal);
}

}  // namespace internal

Result<uint8_t> Uint8OrString::NumValue() const { return internal::NumValueOf(*this); }

void JsonEncode(stdx::json::Writer& w, const Uint8OrString& value) {
  internal::EncodeNumOrString(w, value.type, value.numVal, value.strVal);
}

Result<void> JsonDecode(const stdx::json::Value& node, Uint8OrString& value) {
  return internal::DecodeNumOrString(node, value.type, value.numVal, value.strVal);
}

}  // namespace nerova::api::numorstring
