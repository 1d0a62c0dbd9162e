/*
 * Turns dotted version text into three numbers so that versions can be ordered, and builds the
 * JSON line that answers VERSION. A comparison parses both sides with ParseVersion, which splits
 * at the dots and converts each piece with ParsePart; the first error ends the work. No state is
 * kept between calls.
 */
#include "platform/cni/version.h"

#include "lib/std/gofmt/excerpt.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/json/json.h"
#include "platform/cni/result.h"

#include <charconv>
#include <tuple>

namespace nerova::platform::cni {
namespace {

// A decimal integer as Go's strconv.Atoi reads it: an optional sign, then digits.
Result<int64_t> ParsePart(std::string_view which, std::string_view part) {
  std::string_view digits = part;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // On overflow from_chars still moves end past all the digits, so an overlong number followed by
  // a letter is a syntax error, not a range error. A second sign, as in "+-5", fails because value
  // is unsigned.
  const bool syntaxOk = !digits.empty() && end == digits.data() + digits.size() && ec != std::errc::invalid_argument;
  const char* problem = nullptr;
  if (!syntaxOk) {
    problem = "invalid syntax";
  } else if (ec == std::errc::result_out_of_range || value > (negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1)) {
    problem = "value out of range";
  }
  if (problem != nullptr) {
    return Error::New(stdx::gofmt::Sprintf("failed to convert %s version part %q: strconv.Atoi: parsing %q: %s", which,
                                           stdx::gofmt::ExcerptOf{part}, stdx::gofmt::ExcerptOf{part}, problem));
  }
  // Subtracting in unsigned arithmetic lets the lowest value through: for 2^63 it wraps to 2^63,
  // which casts to INT64_MIN without signed overflow.
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

}  // namespace

std::string PluginInfo::Encode() const {
  // Texts and lists of texts always encode.
  return stdx::json::Encode(*this).value() + "\n";
}

PluginInfo PluginSupports(std::vector<std::string> versions) {
  return PluginInfo{std::string(kCurrentVersion), std::move(versions)};
}

Result<SpecVersion> ParseVersion(std::string_view version) {
  // A configuration or answer that names no version speaks the first one.
  if (version.empty()) {
    return SpecVersion{0, 1, 0};
  }
  // Empty pieces are kept, so "1." gives "1" and "", and the minor part then fails as invalid
  // syntax.
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = version.find('.', start);
    parts.push_back(version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) {
      break;
    }
    start = dot + 1;
  }
  if (parts.size() > 3) {
    return Error::New(stdx::gofmt::Sprintf("invalid version %q: too many parts", stdx::gofmt::ExcerptOf{version}));
  }
  SpecVersion out;
  NEROVA_TRY(out.major, ParsePart("major", parts[0]));
  if (parts.size() >= 2) {
    NEROVA_TRY(out.minor, ParsePart("minor", parts[1]));
  }
  if (parts.size() == 3) {
    NEROVA_TRY(out.micro, ParsePart("micro", parts[2]));
  }
  return out;
}

Result<bool> GreaterThanOrEqualTo(std::string_view version, std::string_view other) {
  NEROVA_TRY(const SpecVersion a, ParseVersion(version));
  NEROVA_TRY(const SpecVersion b, ParseVersion(other));
  // Compares numerically, major first: 0.10.0 is above 0.4.0, though as text it would sort below.
  return std::tie(a.major, a.minor, a.micro) >= std::tie(b.major, b.minor, b.micro);
}

}  // namespace nerova::platform::cni
