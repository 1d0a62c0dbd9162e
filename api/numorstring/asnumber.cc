#include "api/numorstring/asnumber.h"

#include "lib/std/gofmt/excerpt.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/gofmt/strconv.h"
#include "lib/std/json/reader.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nerova::api::numorstring {

std::string ASNumber::String() const { return std::to_string(value_); }

Result<ASNumber> ASNumberFromString(std::string_view text) {
  if (Result<uint64_t> plain = stdx::gofmt::ParseUint(text, 10, 32)) {
    return ASNumber(static_cast<uint32_t>(*plain));
  }
  // The dotted form: exactly one "." between two 16-bit numbers.
  const size_t dot = text.find('.');
  if (dot != std::string_view::npos && text.find('.', dot + 1) == std::string_view::npos) {
    Result<uint64_t> high = stdx::gofmt::ParseUint(text.substr(0, dot), 10, 16);
    Result<uint64_t> low = stdx::gofmt::ParseUint(text.substr(dot + 1), 10, 16);
    if (high && low) {
      return ASNumber(static_cast<uint32_t>((*high << 16) | *low));
    }
  }
  return stdx::gofmt::Errorf("invalid AS Number format (%s)", stdx::gofmt::ExcerptOf{text});
}

void JsonEncode(stdx::json::Writer& w, const ASNumber& as) { w.Uint(as.Value()); }

bool JsonIsEmpty(const ASNumber& as) { return as.Value() == 0; }

Result<void> JsonDecode(const stdx::json::Value& node, ASNumber& as) {
  if (node.IsNull()) {
    return Ok();  // a null field keeps its value, as null does for every other field
  }
  uint32_t n = 0;
  if (stdx::json::DecodeValue(node, n)) {
    as = ASNumber(n);
    return Ok();
  }
  std::string text;
  NEROVA_CHECK(stdx::json::DecodeValue(node, text));
  NEROVA_TRY(as, ASNumberFromString(text));
  return Ok();
}

void FormatGo(stdx::gofmt::Printer& p, const ASNumber& as) {
  // Go calls String() for the string verbs only; %d and %#v see the number itself.
  const stdx::gofmt::FormatSpec& spec = p.Spec();
  const bool stringVerb =
      spec.verb == 'v' || spec.verb == 's' || spec.verb == 'q' || spec.verb == 'x' || spec.verb == 'X';
  if (stringVerb && !spec.sharpV) {
    p.String(as.String());
    return;
  }
  p.Uint(as.Value());
}

}  // namespace nerova::api::numorstring
