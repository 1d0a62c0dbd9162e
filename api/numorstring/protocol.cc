#include "api/numorstring/protocol.h"

#include "api/numorstring/values_internal.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/gofmt/quote.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::api::numorstring {
namespace {

constexpr auto kModelName = internal::MakeModelName("Protocol");

// The names whose protocols carry ports; only these exact spellings count.
constexpr std::array<std::string_view, 6> kPortProtocolNames = {"TCP", "UDP", "SCTP", "tcp", "udp", "sctp"};

// The runes that change under lower-casing, in runs; generated from Go's unicode.ToLower.
struct LowerRun {
  char32_t lo;
  char32_t hi;
  char32_t stride;  // 1, or 2 when the runes in between stay as they are
  int32_t delta;    // the lower-case rune minus the rune
};

constexpr LowerRun kLowerRuns[] = {
#include "api/numorstring/lower_table.inc"
};

char32_t LowerRune(char32_t r) {
  const LowerRun* run = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), r,
                                         [](char32_t rune, const LowerRun& x) { return rune < x.lo; });
  if (run == std::begin(kLowerRuns)) {
    return r;
  }
  --run;
  if (r > run->hi || (r - run->lo) % run->stride != 0) {
    return r;
  }
  return static_cast<char32_t>(static_cast<int32_t>(r) + run->delta);
}

// text lower-cased as Go's strings.ToLower does: every rune by its Unicode lower case (so
// U+0130 and U+212A become the ASCII letters i and k), and, in a text that is not all ASCII,
// each byte of invalid UTF-8 replaced by U+FFFD.
std::string Lower(std::string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string lower;
  lower.reserve(text.size());
  if (ascii) {
    for (char c : text) {
      lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return lower;
  }
  while (!text.empty()) {
    const stdx::gofmt::DecodedRune decoded = stdx::gofmt::DecodeRune(text);
    stdx::gofmt::AppendRune(lower, LowerRune(decoded.rune));
    text.remove_prefix(decoded.size);
  }
  return lower;
}

}  // namespace

Result<uint8_t> Protocol::NumValue() const { return internal::NumValueOf(*this); }

std::string Protocol::String() const { return internal::Text(type, numVal, strVal); }

bool Protocol::SupportsPorts() const {
  if (Result<uint8_t> n = NumValue()) {
    return *n == 6 || *n == 17 || *n == 132;
  }
  for (std::string_view name : kPortProtocolNames) {
    if (strVal == name) {
      return true;
    }
  }
  return false;
}

Protocol Protocol::ToV1() const {
  if (type == NumOrStringType::kNum) {
    return *this;
  }
  return FromName(Lower(strVal));
}

std::vector<std::string> Protocol::OpenAPISchemaType() { return {std::string(internal::kSchemaType)}; }

std::string_view Protocol::OpenAPISchemaFormat() { return internal::kSchemaFormat; }

std::string_view Protocol::OpenAPIModelName() { return internal::ModelNameView(kModelName); }

void JsonEncode(stdx::json::Writer& w, const Protocol& value) {
  internal::EncodeNumOrString(w, value.type, value.numVal, value.strVal);
}

Result<void> JsonDecode(const stdx::json::Value& node, Protocol& value) {
  return internal::DecodeNumOrString(node, value.type, value.numVal, value.strVal);
}

void FormatGo(stdx::gofmt::Printer& p, const Protocol& value) { p.String(value.String()); }

}  // namespace nerova::api::numorstring
