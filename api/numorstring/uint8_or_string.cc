#include "api/numorstring/uint8_or_string.h"

#include "api/numorstring/values_internal.h"
#include "lib/std/gofmt/strconv.h"
#include "lib/std/json/reader.h"

#include <optional>
#include <string>
#include <string_view>

namespace nerova::api::numorstring {

namespace internal {
namespace {

// What ParseUint(text, 10, 8) reads, without the error text it builds for the names ("tcp") that
// are most of what is read and written: a number when text is decimal digits of at most 255.
std::optional<uint8_t> DecimalUint8(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) {
      return std::nullopt;
    }
  }
  return static_cast<uint8_t>(value);
}

}  // namespace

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
  if (type != NumOrStringType::kString) {
    w.Uint(numVal);
  } else if (const std::optional<uint8_t> n = DecimalUint8(strVal)) {
    w.Uint(*n);
  } else {
    w.String(strVal);
  }
}

Result<void> DecodeNumOrString(const stdx::json::Value& node, NumOrStringType& type, uint8_t& numVal,
                               std::string& strVal) {
  if (node.IsNull()) {
    return Ok();  // a null field keeps its value, as null does for every other field
  }
  if (node.GetKind() == stdx::json::Kind::kString) {
    const std::string_view text = node.AsString();
    if (const std::optional<uint8_t> n = DecimalUint8(text)) {
      type = NumOrStringType::kNum;
      numVal = *n;
    } else {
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
