/*
 * Turns nanosecond counts into Go-style duration text and back. Formatting works on the unsigned
 * magnitude, picks either a sub-second unit or hours, minutes and seconds, and leaves the decimals
 * to one shared helper. Parsing reads one sign, then takes number-and-unit groups off the front of
 * the text and adds each to an unsigned total, which gets its sign at the end. Range checks sit
 * between these steps, and a failure returns an error quoting the input.
 */
#include "lib/std/gofmt/duration.h"

#include "lib/std/gofmt/excerpt.h"

#include <absl/strings/ascii.h>

#include <cstdint>
#include <limits>


namespace nerova::stdx::gofmt {
namespace {

constexpr uint64_t kMicrosecond = 1000;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;

// Appends whole.fraction where fraction has `digits` decimal places, trailing zeros (and a
// bare point) left out.
void AppendDecimal(std::string& out, uint64_t value, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) {
    scale *= 10;
  }
  out += std::to_string(value / scale);
  uint64_t fraction = value % scale;
  if (fraction == 0) {
    return;
  }
  // Filled from the right so that leading zeros survive: 1001000 with 6 digits leaves fraction
  // 1000, stored as "001000", trimmed to "001" and printed as 1.001.
  std::string frac(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    frac[static_cast<size_t>(i)] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  frac.erase(frac.find_last_not_of('0') + 1);
  out += '.';
  out += frac;
}

// The duration errors quote the input as Go's time package does: '"' and '\\' get a
// backslash, control and non-ASCII bytes are written as \xNN. A long input is cut.
std::string QuoteForTime(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : ExcerptHead(s)) {
    // Unsigned, because a negative char would fail the range test and index kHex out of bounds.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x80) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  out += '"';
  out += ExcerptMark(s);
  return out;
}

Error Invalid(std::string_view original) { return Error::New("time: invalid duration " + QuoteForTime(original)); }

// Returns the unit's length in nanoseconds. Zero means unknown, which the caller must rule out
// before dividing by the result.
uint64_t UnitValue(std::string_view unit) {
  if (unit == "ns") {
    return 1;
  }
  if (unit == "us" || unit == "\u00B5s" || unit == "\u03BCs") {
    return kMicrosecond;
  }
  if (unit == "ms") {
    return kMillisecond;
  }
  if (unit == "s") {
    return kSecond;
  }
  if (unit == "m") {
    return kMinute;
  }
  if (unit == "h") {
    return kHour;
  }
  return 0;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t count = d.count();
  // The magnitude as unsigned, so the most negative value has one too.
  const uint64_t u = count < 0 ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  std::string out = count < 0 ? "-" : "";
  if (u < kSecond) {
    if (u == 0) {
      return "0s";
    }
    if (u < kMicrosecond) {
      AppendDecimal(out, u, 0);
      out += "ns";
    } else if (u < kMillisecond) {
      AppendDecimal(out, u, 3);
      out += "\u00B5s";
    } else {
      AppendDecimal(out, u, 6);
      out += "ms";
    }
    return out;
  }
  const uint64_t hours = u / kHour;
  const uint64_t minutes = u % kHour / kMinute;
  if (hours > 0) {
    out += std::to_string(hours) + "h";
  }
  // Once hours are printed, minutes are too, even when zero: one hour reads "1h0m0s".
  if (hours > 0 || minutes > 0) {
    out += std::to_string(minutes) + "m";
  }
  AppendDecimal(out, u % kMinute, 9);
  out += 's';
  return out;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view original = text;
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Zero needs no unit, and the sign is already gone, so "-0" and "+0" end here as well. "00" does
  // not match and still needs a unit.
  if (text == "0") {
    return std::chrono::nanoseconds(0);
  }
  if (text.empty()) {
    return Invalid(original);
  }
  // Sums in nanoseconds; the most negative duration is 2^63, one past the positive range.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!text.empty()) {
    if (!(text[0] == '.' || absl::ascii_isdigit(text[0]))) {
      return Invalid(original);
    }
    // The integer part.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < text.size() && absl::ascii_isdigit(text[i]); ++i) {
      // Checked before multiplying, so that whole * 10 + 9 cannot wrap. The test after it still
      // lets 2^63 itself through, since a minus sign makes that value valid.
      if (whole > (kLimit - 1) / 10) {
        return Invalid(original);
      }
      whole = whole * 10 + static_cast<uint64_t>(text[i] - '0');
      if (whole > kLimit) {
        return Invalid(original);
      }
    }
    const bool hasWhole = i > 0;
    text.remove_prefix(i);
    // The fraction: digits past what 63 bits hold are read but add nothing.
    uint64_t fraction = 0;
    double scale = 1;
    bool hasFraction = false;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      bool overflowed = false;
      for (i = 0; i < text.size() && absl::ascii_isdigit(text[i]); ++i) {
        // A dropped digit leaves scale alone too, so fraction / scale keeps its magnitude.
        if (overflowed) {
          continue;
        }
        if (fraction > (kLimit - 1) / 10) {
          overflowed = true;
          continue;
        }
        const uint64_t next = fraction * 10 + static_cast<uint64_t>(text[i] - '0');
        if (next > kLimit) {
          overflowed = true;
          continue;
        }
        fraction = next;
        scale *= 10;
      }
      hasFraction = i > 0;
      text.remove_prefix(i);
    }
    // At least one digit is needed on either side of the point: "1.s" and ".5s" pass, ".s" does
    // not.
    if (!hasWhole && !hasFraction) {
      return Invalid(original);
    }
    // The unit runs to the next digit or point.
    i = 0;
    // A sign or space inside the text lands in the unit: "1h-1m" yields the unit "h-", which is
    // unknown.
    while (i < text.size() && text[i] != '.' && !absl::ascii_isdigit(text[i])) {
      ++i;
    }
    const std::string_view unitText = text.substr(0, i);
    text.remove_prefix(i);
    if (unitText.empty()) {
      return Error::New("time: missing unit in duration " + QuoteForTime(original));
    }
    const uint64_t unit = UnitValue(unitText);
    if (unit == 0) {
      return Error::New("time: unknown unit " + QuoteForTime(unitText) + " in duration " + QuoteForTime(original));
    }
    // Dividing the limit avoids a wrapped product. For hours the quotient is 2562047, so 2562048h
    // is refused here.
    if (whole > kLimit / unit) {
      return Invalid(original);
    }
    uint64_t value = whole * unit;
    // For "1.5h", fraction is 5 and scale 10, so 5 * (3600000000000 / 10) adds 1800000000000 ns,
    // half an hour.
    if (fraction > 0) {
      // The fraction is scaled in floating point, as Go does, so that results agree.
      value += static_cast<uint64_t>(static_cast<double>(fraction) * (static_cast<double>(unit) / scale));
      if (value > kLimit) {
        return Invalid(original);
      }
    }
    total += value;
    if (total > kLimit) {
      return Invalid(original);
    }
  }
  // Handled before the positive limit because a total of 2^63 fits only when negative; the
  // unsigned subtraction then gives the bit pattern of the smallest int64.
  if (negative) {
    return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  }
  if (total > kLimit - 1) {
    return Invalid(original);
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace nerova::stdx::gofmt
