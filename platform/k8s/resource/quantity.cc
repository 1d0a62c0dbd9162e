/*
 * Reads quantity text into an exact big integer with a binary and a decimal exponent, and derives
 * the int64 value, ordering and canonical text from it. Value and String work on copies of the
 * limbs and multiply before they divide, so rounding waits until the last step. The helpers count
 * on trimmed limbs, where an empty vector is zero and a longer one is larger. JSON goes through
 * Parse and String, so it shares their grammar and rounding.
 */
#include "platform/k8s/resource/quantity.h"

#include "lib/std/gofmt/excerpt.h"
#include "lib/std/json/reader.h"

#include <absl/strings/ascii.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace nerova::platform::k8s::resource {
namespace {

// A limb times a factor up to 10^9 stays near 10^18 and fits uint64_t, and a limb is exactly nine
// decimal digits, which Decimal relies on.
constexpr uint32_t kLimbBase = 1000000000;
// The length limit alone would not bound the work: a text of a few characters can name a huge
// power of ten, which MulPow10 would have to build.
constexpr int32_t kMaxExponent = 1000;
// Longer texts are refused: the exact arithmetic costs time quadratic in the number of digits,
// and quantities come from annotations that anyone who may create a pod writes. Real
// quantities are a few dozen characters at most.
constexpr size_t kMaxTextLength = 1024;

// Unsigned big integers as base 10^9 limbs, least significant first, no leading zero limbs.
using Limbs = std::vector<uint32_t>;

void Trim(Limbs& n) {
  while (!n.empty() && n.back() == 0) {
    n.pop_back();
  }
}

// n = n * factor + addend, factor <= 10^9.
void MulAdd(Limbs& n, uint32_t factor, uint32_t addend) {
  uint64_t carry = addend;
  for (uint32_t& limb : n) {
    const uint64_t v = uint64_t{limb} * factor + carry;
    limb = static_cast<uint32_t>(v % kLimbBase);
    carry = v / kLimbBase;
  }
  // For an empty n the loop above does nothing and the addend alone becomes the number; this is
  // how zero rounds up to one.
  while (carry != 0) {
    n.push_back(static_cast<uint32_t>(carry % kLimbBase));
    carry /= kLimbBase;
  }
  Trim(n);
}

// Steps of 29 bits, because 2^29 is the largest power of two within MulAdd's factor limit of 10^9;
// 2^60 is applied as 29, 29 and 2.
void MulPow2(Limbs& n, int32_t twos) {
  for (; twos > 0; twos -= std::min(twos, 29)) {
    MulAdd(n, uint32_t{1} << std::min(twos, 29), 0);
  }
}

void MulPow10(Limbs& n, int32_t tens) {
  for (; tens >= 9; tens -= 9) {
    MulAdd(n, kLimbBase, 0);
  }
  uint32_t factor = 1;
  for (; tens > 0; --tens) {
    factor *= 10;
  }
  MulAdd(n, factor, 0);
}

// n = n / divisor (divisor <= 10^9); returns whether the remainder was non-zero.
bool DivSmall(Limbs& n, uint32_t divisor) {
  uint64_t rem = 0;
  for (size_t i = n.size(); i-- > 0;) {
    // rem is below divisor, so cur / divisor is below 10^9 and fits a limb again.
    const uint64_t cur = rem * kLimbBase + n[i];
    n[i] = static_cast<uint32_t>(cur / divisor);
    rem = cur % divisor;
  }
  Trim(n);
  return rem != 0;
}

// n = n / 10^tens; returns whether anything non-zero was dropped.
bool DivPow10(Limbs& n, int32_t tens) {
  // Collected over all steps, since a later exact step must not hide an earlier loss: 10000000001
  // / 10^10 first drops 1, then divides 10 by 10 evenly.
  bool inexact = false;
  for (; tens >= 9; tens -= 9) {
    inexact |= DivSmall(n, kLimbBase);
  }
  uint32_t divisor = 1;
  for (; tens > 0; --tens) {
    divisor *= 10;
  }
  if (divisor > 1) {
    inexact |= DivSmall(n, divisor);
  }
  return inexact;
}

// Both sides must be trimmed, or a leading zero limb would make the smaller number look larger.
std::strong_ordering Compare(const Limbs& a, const Limbs& b) {
  if (a.size() != b.size()) {
    return a.size() <=> b.size();
  }
  for (size_t i = a.size(); i-- > 0;) {
    if (a[i] != b[i]) {
      return a[i] <=> b[i];
    }
  }
  return std::strong_ordering::equal;
}

std::string Decimal(const Limbs& n) {
  if (n.empty()) {
    return "0";
  }
  std::string out = std::to_string(n.back());
  for (size_t i = n.size() - 1; i-- > 0;) {
    const std::string limb = std::to_string(n[i]);
    // Inner limbs need their leading zeros: the limbs {5, 1} print as 1000000005, not 15.
    out.append(9 - limb.size(), '0');
    out.append(limb);
  }
  return out;
}

struct Suffix {
  std::string_view text;
  Format format;
  int32_t tens;  // power of ten (decimal suffixes)
  int32_t twos;  // power of two (binary suffixes)
};

// Parse searches this by text and DecimalSuffix by power of ten. The row with empty text makes a
// plain number an ordinary match.
constexpr std::array<Suffix, 16> kSuffixes = {{
    {"Ki", Format::kBinarySI, 0, 10},
    {"Mi", Format::kBinarySI, 0, 20},
    {"Gi", Format::kBinarySI, 0, 30},
    {"Ti", Format::kBinarySI, 0, 40},
    {"Pi", Format::kBinarySI, 0, 50},
    {"Ei", Format::kBinarySI, 0, 60},
    {"n", Format::kDecimalSI, -9, 0},
    {"u", Format::kDecimalSI, -6, 0},
    {"m", Format::kDecimalSI, -3, 0},
    {"", Format::kDecimalSI, 0, 0},
    {"k", Format::kDecimalSI, 3, 0},
    {"M", Format::kDecimalSI, 6, 0},
    {"G", Format::kDecimalSI, 9, 0},
    {"T", Format::kDecimalSI, 12, 0},
    {"P", Format::kDecimalSI, 15, 0},
    {"E", Format::kDecimalSI, 18, 0},
}};

std::string_view DecimalSuffix(int32_t tens) {
  for (const Suffix& s : kSuffixes) {
    // The binary rows also have tens 0, so without the format test an exponent of 0 would print as
    // "Ki".
    if (s.format == Format::kDecimalSI && s.tens == tens) {
      return s.text;
    }
  }
  return {};
}

Error Invalid(std::string_view text, std::string_view reason) {
  return Error::New("quantity " + stdx::gofmt::QuoteExcerpt(text) + " is invalid: " + std::string(reason));
}

// The exponent digits after "e"/"E" and an optional sign; nullopt when there are none or a
// non-digit follows. Values beyond the cap are reported as the cap plus one.
std::optional<int64_t> ParseExponent(std::string_view rest) {
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty()) {
    return std::nullopt;
  }
  int64_t value = 0;
  for (char c : rest) {
    if (!absl::ascii_isdigit(c)) {
      return std::nullopt;
    }
    // Clamping at each digit keeps a long run of digits from overflowing, and the clamped 10000
    // still lies outside the range Parse accepts.
    value = std::min<int64_t>(value * 10 + (c - '0'), int64_t{kMaxExponent} * 10);
  }
  return negative ? -value : value;
}

}  // namespace

Result<Quantity> Quantity::Parse(std::string_view text) {
  if (text.empty()) {
    return Invalid(text, "empty text");
  }
  if (text.size() > kMaxTextLength) {
    return Invalid(text, "longer than " + std::to_string(kMaxTextLength) + " characters");
  }
  std::string_view rest = text;
  bool negative = false;
  if (rest.front() == '+' || rest.front() == '-') {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  size_t i = 0;
  while (i < rest.size() && absl::ascii_isdigit(rest[i])) {
    ++i;
  }
  const std::string_view whole = rest.substr(0, i);
  std::string_view fraction;
  if (i < rest.size() && rest[i] == '.') {
    const size_t begin = ++i;
    while (i < rest.size() && absl::ascii_isdigit(rest[i])) {
      ++i;
    }
    fraction = rest.substr(begin, i - begin);
  }
  // One side of the point is enough: "5." and ".5" pass, while ".", "+" and "Gi" stop here.
  if (whole.empty() && fraction.empty()) {
    return Invalid(text, "expected a number");
  }
  // All that follows the number must match as one suffix, so "1Mi5", "1.2.3" and "1 Gi" need no
  // checks of their own.
  const std::string_view suffix = rest.substr(i);

  int32_t tens = 0;
  int32_t twos = 0;
  Format format = Format::kDecimalSI;
  const auto known =
      std::find_if(kSuffixes.begin(), kSuffixes.end(), [&](const Suffix& s) { return s.text == suffix; });
  // The table goes first, so a lone "E" means 10^18 and "1E3" falls through to the exponent
  // branch. An empty suffix matches here, so front() below has a character to read.
  if (known != kSuffixes.end()) {
    tens = known->tens;
    twos = known->twos;
    format = known->format;
  } else if (suffix.front() == 'e' || suffix.front() == 'E') {
    const std::optional<int64_t> exponent = ParseExponent(suffix.substr(1));
    if (!exponent) {
      return Invalid(text, "unknown suffix " + stdx::gofmt::QuoteExcerpt(suffix));
    }
    if (*exponent > kMaxExponent || *exponent < -kMaxExponent) {
      return Invalid(text, "exponent out of range");
    }
    tens = static_cast<int32_t>(*exponent);
    format = Format::kDecimalExponent;
  } else {
    return Invalid(text, "unknown suffix " + stdx::gofmt::QuoteExcerpt(suffix));
  }

  Quantity q;
  q.format_ = format;
  q.twos_ = twos;
  // All mantissa digits as one integer, in chunks of up to nine digits.
  std::string digits;
  digits.reserve(whole.size() + fraction.size());
  digits.append(whole).append(fraction);
  // Returning early for zero leaves the sign unset, so "-0" equals "0".
  const size_t firstNonZero = digits.find_first_not_of('0');
  if (firstNonZero == std::string::npos) {
    return q;  // zero, whatever its suffix
  }
  std::string_view significant = std::string_view(digits).substr(firstNonZero);
  // The short chunk goes first so that the others have nine digits: ten digits split into 1 and 9.
  size_t head = significant.size() % 9 == 0 ? 9 : significant.size() % 9;
  for (size_t at = 0; at < significant.size(); at += head, head = 9) {
    uint32_t chunk = 0;
    uint32_t factor = 1;
    for (char c : significant.substr(at, head)) {
      chunk = chunk * 10 + static_cast<uint32_t>(c - '0');
      factor *= 10;
    }
    MulAdd(q.magnitude_, factor, chunk);
  }
  int32_t scale = static_cast<int32_t>(std::min<size_t>(fraction.size(), std::numeric_limits<int32_t>::max() / 2));
  // "1.5k" has digits 15 and scale 1 - 3 = -2, so it becomes 1500 with scale 0; "1.5m" gets scale
  // 4.
  scale -= tens;
  if (scale < 0) {
    MulPow10(q.magnitude_, -scale);
    scale = 0;
  }
  // Drop trailing decimal zeros the scale can absorb, so equal values tend to equal forms.
  while (scale > 0) {
    // Works on a copy because a failed division has already changed its operand. "123.4500" goes
    // from 1234500 with scale 4 to 12345 with scale 2.
    Limbs copy = q.magnitude_;
    if (DivSmall(copy, 10)) {
      break;
    }
    q.magnitude_ = std::move(copy);
    --scale;
  }
  q.scale_ = scale;
  q.negative_ = negative;
  return q;
}

Result<Quantity> ParseQuantity(std::string_view text) { return Quantity::Parse(text); }

Quantity Quantity::FromInt(int64_t value, Format format) {
  Quantity q;
  q.format_ = format;
  q.negative_ = value < 0;
  // Negating in unsigned arithmetic also covers INT64_MIN, whose magnitude 2^63 does not fit
  // int64_t.
  uint64_t magnitude = q.negative_ ? ~static_cast<uint64_t>(value) + 1 : static_cast<uint64_t>(value);
  while (magnitude != 0) {
    q.magnitude_.push_back(static_cast<uint32_t>(magnitude % kLimbBase));
    magnitude /= kLimbBase;
  }
  return q;
}

int64_t Quantity::Value() const {
  if (IsZero()) {
    return 0;
  }
  Limbs n = magnitude_;
  // Multiplying first keeps "0.5Ki" exact: 5 * 1024 / 10 is 512, while 5 / 10 would already have
  // lost the half.
  MulPow2(n, twos_);
  const bool inexact = DivPow10(n, scale_);
  // The ceiling: a positive value with a dropped fraction goes up; a negative one truncates.
  if (inexact && !negative_) {
    MulAdd(n, 1, 1);
  }
  constexpr unsigned __int128 kLimit = static_cast<unsigned __int128>(1) << 63;  // |INT64_MIN|
  unsigned __int128 value = 0;
  for (size_t i = n.size(); i-- > 0;) {
    value = value * kLimbBase + n[i];
    // Leaving here keeps the next step within 128 bits: a value of at most 2^63 grows to less than
    // 2^93.
    if (value > kLimit) {
      break;
    }
  }
  if (negative_) {
    // At exactly 2^63 the minimum is the true result, and returning it directly avoids a cast that
    // int64_t cannot hold.
    return value >= kLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(value);
  }
  return value >= kLimit ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(value);
}

std::strong_ordering operator<=>(const Quantity& a, const Quantity& b) {
  if (a.Sign() != b.Sign()) {
    return a.Sign() <=> b.Sign();
  }
  if (a.IsZero()) {
    return std::strong_ordering::equal;
  }
  Limbs x = a.magnitude_;
  Limbs y = b.magnitude_;
  // Cross-multiplying by the other side's scale avoids division: 1.5 against 1.25 compares 15 *
  // 100 with 125 * 10. The shared power of two is left out, as it cannot change the order.
  const int32_t commonTwos = std::min(a.twos_, b.twos_);
  MulPow2(x, a.twos_ - commonTwos);
  MulPow2(y, b.twos_ - commonTwos);
  MulPow10(x, b.scale_);
  MulPow10(y, a.scale_);
  const std::strong_ordering magnitude = Compare(x, y);
  // For two negatives the larger magnitude is the smaller value: -2 against -1.5 compares 20 with
  // 15 and yields less.
  return a.negative_ ? 0 <=> magnitude : magnitude;
}

std::string Quantity::String() const {
  if (IsZero()) {
    return "0";
  }
  Limbs n = magnitude_;
  MulPow2(n, twos_);
  std::string out = negative_ ? "-" : "";

  if (format_ == Format::kBinarySI) {
    Limbs whole = n;
    const bool fractional = DivPow10(whole, scale_);
    const bool small = Compare(whole, Limbs{1024}) == std::strong_ordering::less;
    if (!fractional && !small) {
      static constexpr std::array<std::string_view, 7> kBinary = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
      size_t power = 0;
      // Divides by 1024 while nothing is lost: 1.5Gi is 1610612736, then 1572864, then 1536, which
      // gives 1536Mi. Ei is the last step, so 1024Ei stays as it is.
      while (power + 1 < kBinary.size()) {
        Limbs next = whole;
        if (DivSmall(next, 1024)) {
          break;
        }
        whole = std::move(next);
        ++power;
      }
      return out + Decimal(whole) + std::string(kBinary[power]);
    }
  }

  // Decimal forms: the value in units of 1n, rounded up to a whole number of them.
  if (scale_ <= 9) {
    MulPow10(n, 9 - scale_);
  } else if (DivPow10(n, scale_ - 9)) {
    // The sign is already in out, so this moves away from zero for both signs: -1.5n prints -2n,
    // unlike the ceiling in Value.
    MulAdd(n, 1, 1);
  }
  const std::string digits = Decimal(n);
  const int32_t zeros = static_cast<int32_t>(digits.size() - 1 - digits.find_last_not_of('0'));
  // The largest multiple of three not above the exponent the trailing zeros allow, from -9 up.
  int32_t exponent = zeros - 9;
  // Division truncates toward zero, so negatives need their own branch to round down. 1.5 is
  // 1500000000 units of 1n; its eight zeros give -1, rounded to -3, and cutting six zeros leaves
  // 1500m.
  exponent = exponent >= 0 ? exponent / 3 * 3 : -((-exponent + 2) / 3 * 3);
  if (format_ != Format::kDecimalExponent) {
    // No suffix exceeds E, so 1000E keeps its zeros, while the exponent form may go on to 1e21.
    exponent = std::min(exponent, 18);
  }
  out.append(std::string_view(digits).substr(0, digits.size() - static_cast<size_t>(exponent + 9)));
  if (format_ == Format::kDecimalExponent) {
    if (exponent != 0) {
      out.append("e").append(std::to_string(exponent));
    }
    return out;
  }
  return out.append(DecimalSuffix(exponent));
}

// A part below 1n is rounded by String, so such a value does not read back equal.
void JsonEncode(stdx::json::Writer& w, const Quantity& value) { w.String(value.String()); }

Result<void> JsonDecode(const stdx::json::Value& node, Quantity& value) {
  std::string_view text;
  switch (node.GetKind()) {
    case stdx::json::Kind::kNull:
      return Ok();  // null keeps the value
    case stdx::json::Kind::kString:
      text = node.AsString();
      break;
    case stdx::json::Kind::kNumber:
      // The literal's own text is parsed, with no detour through a double, so its digits stay
      // exact.
      text = node.Raw();
      break;
    case stdx::json::Kind::kBool:
    case stdx::json::Kind::kArray:
    case stdx::json::Kind::kObject:
      return Error::New("a quantity must be a JSON string or number, not " + std::string(node.Describe()));
  }
  // Parsing into a separate object leaves value untouched when the text is refused.
  NEROVA_TRY(Quantity parsed, Quantity::Parse(text));
  value = std::move(parsed);
  return Ok();
}

}  // namespace nerova::platform::k8s::resource
