#include "api/numorstring/dscp.h"

#include "api/numorstring/values_internal.h"
#include "lib/std/gofmt/excerpt.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/gofmt/quote.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::api::numorstring {
namespace {

constexpr auto kDSCPModelName = internal::MakeModelName("DSCP");

struct DSCPClass {
  std::string_view name;
  uint8_t value;
};

// The class table; a constant, so it is complete before any code runs.
constexpr std::array<DSCPClass, 21> kClasses = {{
    {"DF", 0},    {"EF", 46},   {"AF11", 10}, {"AF12", 12}, {"AF13", 14}, {"AF21", 18}, {"AF22", 20},
    {"AF23", 22}, {"AF31", 26}, {"AF32", 28}, {"AF33", 30}, {"AF41", 34}, {"AF42", 36}, {"AF43", 38},
    {"CS0", 0},   {"CS1", 8},   {"CS2", 16},  {"CS3", 24},  {"CS4", 32},  {"CS5", 40},  {"CS6", 48},
}};

// text upper-cased for a look-up among ASCII names: ASCII letters, and the two non-ASCII
// letters whose capital is an ASCII letter (dotless i and long s). Every other character's
// capital is not ASCII, so it is kept as it is and never matches.
std::string UpperForLookup(std::string_view text) {
  std::string upper;
  upper.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'a' && c <= 'z') {
      upper.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if (text.substr(i).starts_with("\u0131")) {
      upper.push_back('I');
      ++i;
    } else if (text.substr(i).starts_with("\u017f")) {
      upper.push_back('S');
      ++i;
    } else {
      upper.push_back(c);
    }
  }
  return upper;
}

std::optional<uint8_t> LookUpClass(std::string_view name) {
  const std::string key = UpperForLookup(stdx::gofmt::TrimSpace(name));
  for (const DSCPClass& c : kClasses) {
    if (c.name == key) {
      return c.value;
    }
  }
  return std::nullopt;
}

// Whether text equals the ASCII name under Go's simple case folding: ASCII letters in either
// case, and the only non-ASCII runes that fold to an ASCII letter, U+017F (s) and U+212A (k).
bool EqualFoldToAsciiName(std::string_view text, std::string_view name) {
  size_t i = 0;
  for (const char want : name) {
    if (i >= text.size()) {
      return false;
    }
    const char c = text[i];
    const char lowerWant = want >= 'A' && want <= 'Z' ? static_cast<char>(want - 'A' + 'a') : want;
    const char lowerGot = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lowerGot == lowerWant) {
      ++i;
    } else if (lowerWant == 's' && text.substr(i).starts_with("\u017F")) {
      i += 2;
    } else if (lowerWant == 'k' && text.substr(i).starts_with("\u212A")) {
      i += 3;
    } else {
      return false;
    }
  }
  return i == text.size();
}

}  // namespace

std::optional<std::string_view> DSCPClassName(std::string_view text) {
  for (const DSCPClass& c : kClasses) {
    if (EqualFoldToAsciiName(text, c.name)) {
      return c.name;
    }
  }
  return std::nullopt;
}

std::string DSCP::String() const { return internal::Text(type, numVal, strVal); }

uint8_t DSCP::ToUint8() const {
  if (Result<uint8_t> n = internal::NumValueOf(*this)) {
    return *n;
  }
  return LookUpClass(strVal).value_or(0);
}

Result<void> DSCP::Validate() const {
  if (Result<uint8_t> n = internal::NumValueOf(*this)) {
    if (*n < 64) {
      return Ok();
    }
    return Error::New("DSCP must be between 0 and 63");
  }
  if (LookUpClass(strVal)) {
    return Ok();
  }
  return stdx::gofmt::Errorf("%s is not a valid DSCP value", stdx::gofmt::ExcerptOf{strVal});
}

std::vector<std::string> DSCP::OpenAPISchemaType() { return {std::string(internal::kSchemaType)}; }

std::string_view DSCP::OpenAPISchemaFormat() { return internal::kSchemaFormat; }

std::string_view DSCP::OpenAPIModelName() { return internal::ModelNameView(kDSCPModelName); }

void JsonEncode(stdx::json::Writer& w, const DSCP& value) {
  internal::EncodeNumOrString(w, value.type, value.numVal, value.strVal);
}

Result<void> JsonDecode(const stdx::json::Value& node, DSCP& value) {
  return internal::DecodeNumOrString(node, value.type, value.numVal, value.strVal);
}

void FormatGo(stdx::gofmt::Printer& p, const DSCP& value) { p.String(value.String()); }

}  // namespace nerova::api::numorstring
