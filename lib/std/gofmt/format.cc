#include "lib/std/gofmt/format.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "lib/std/gofmt/duration.h"
#include "lib/std/gofmt/quote.h"
#include "lib/std/gofmt/strconv.h"
#include "lib/std/gofmt/utf8.h"

namespace nerova::stdx::gofmt {
namespace {

constexpr char32_t kMaxRune = 0x10FFFF;
// Go refuses widths and precisions above this and ends the directive there.
constexpr int kMaxNumber = 1'000'000;
constexpr int kTooLarge = -2;

bool IsStringVerb(char32_t verb) { return verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X'; }

// The first n runes of s.
std::string_view TruncateRunes(std::string_view s, int n) {
  size_t pos = 0;
  for (int i = 0; i < n && pos < s.size(); ++i) {
    pos += DecodeRune(s.substr(pos)).size;
  }
  return s.substr(0, pos);
}

char32_t RuneOf(uint64_t magnitude, bool negative) {
  return negative || magnitude > kMaxRune ? kRuneError : static_cast<char32_t>(magnitude);
}

void AppendHex(std::string& out, std::string_view bytes, const FormatSpec& spec) {
  const char* digits = spec.verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  const char* prefix = spec.verb == 'X' ? "0X" : "0x";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (spec.space && i > 0) {
      out += ' ';
    }
    // With '#', every byte has the prefix when they are spaced, else only the first.
    if (spec.sharp && (spec.space || i == 0)) {
      out += prefix;
    }
    const auto b = static_cast<unsigned char>(bytes[i]);
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
}

// Reads a decimal number at format[i]; -1 when there are no digits, kTooLarge when it is
// too large. As in Go, the limit is checked before each digit is added.
int ParseNumber(std::string_view format, size_t& i) {
  if (i >= format.size() || format[i] < '0' || format[i] > '9') {
    return -1;
  }
  int value = 0;
  for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
    if (value > kMaxNumber) {
      return kTooLarge;
    }
    value = value * 10 + (format[i] - '0');
  }
  return value;
}

// Go's %b for floats: the integer mantissa, 'p', and the power of two it is scaled by.
std::string BinaryExponentForm(double magnitude, int bitSize) {
  uint64_t mantissa = 0;
  int exponent = 0;
  if (bitSize == 32) {
    const auto bits = std::bit_cast<uint32_t>(static_cast<float>(magnitude));
    mantissa = bits & 0x7FFFFF;
    exponent = static_cast<int>((bits >> 23) & 0xFF);
    // A subnormal has the smallest normal exponent and no implicit leading bit.
    if (exponent == 0) {
      exponent = 1;
    } else {
      mantissa |= uint64_t{1} << 23;
    }
    exponent -= 127 + 23;
  } else {
    const auto bits = std::bit_cast<uint64_t>(magnitude);
    mantissa = bits & ((uint64_t{1} << 52) - 1);
    exponent = static_cast<int>((bits >> 52) & 0x7FF);
    if (exponent == 0) {
      exponent = 1;
    } else {
      mantissa |= uint64_t{1} << 52;
    }
    exponent -= 1023 + 52;
  }
  return fmt::format("{}p{}{}", mantissa, exponent < 0 ? '-' : '+', std::abs(exponent));
}

// Go's %x for floats: 0x1.8p+01, one leading hex digit, the fraction in hex, and a binary
// exponent of at least two digits. Without a precision the fraction has as many digits as
// needed to be exact; with one it is rounded half to even.
std::string HexFloatForm(double magnitude, int precision, bool upper) {
  constexpr int kFractionDigits = 13;  // 52 bits
  const auto bits = std::bit_cast<uint64_t>(magnitude);
  uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  int exponent = static_cast<int>((bits >> 52) & 0x7FF);
  uint64_t lead = 1;
  if (exponent == 0 && fraction == 0) {
    lead = 0;
  } else if (exponent == 0) {
    // A subnormal: shift it up until its leading bit is the one before the point.
    exponent = -1022;
    while ((fraction & (uint64_t{1} << 52)) == 0) {
      fraction <<= 1;
      --exponent;
    }
    fraction &= (uint64_t{1} << 52) - 1;
  } else {
    exponent -= 1023;
  }
  // lead and fraction as one number with `digits` hex digits after the point.
  uint64_t value = (lead << 52) | fraction;
  int digits = kFractionDigits;
  if (precision >= 0 && precision < kFractionDigits) {
    const int drop = (kFractionDigits - precision) * 4;
    const uint64_t rest = value & ((uint64_t{1} << drop) - 1);
    const uint64_t half = uint64_t{1} << (drop - 1);
    value >>= drop;
    if (rest > half || (rest == half && (value & 1) != 0)) {
      ++value;
    }
    digits = precision;
    if (value >> (digits * 4) == 2) {
      // Rounded up to 0x2.000: that is 0x1.000 times two.
      value >>= 1;
      ++exponent;
    }
  }
  const uint64_t leadDigit = value >> (digits * 4);
  std::string fractionText;
  if (digits > 0) {
    fractionText = fmt::format("{:0{}x}", value & ((uint64_t{1} << (digits * 4)) - 1), digits);
  }
  if (precision < 0) {
    while (!fractionText.empty() && fractionText.back() == '0') {
      fractionText.pop_back();
    }
  } else if (precision > kFractionDigits) {
    fractionText.append(static_cast<size_t>(precision - kFractionDigits), '0');
  }
  std::string text = fmt::format("0x{}{}{}p{}{:02d}", leadDigit, fractionText.empty() ? "" : ".", fractionText,
                                 exponent < 0 ? '-' : '+', std::abs(exponent));
  if (upper) {
    for (char& c : text) {
      if (c >= 'a' && c <= 'z') {
        c = static_cast<char>(c - 'a' + 'A');
      }
    }
  }
  return text;
}

}  // namespace

void Printer::Print(const FormatSpec& spec, const FormatArg& arg) {
  const FormatSpec saved = spec_;
  spec_ = spec;
  PrintArg(arg);
  spec_ = saved;
}

void Printer::PrintArg(const FormatArg& arg) {
  const FormatArg* saved = current_;
  current_ = &arg;
  arg.print(*this, arg.value);
  current_ = saved;
}

void Printer::Pad(std::string_view body, bool zeroAllowed) {
  if (spec_.width <= 0) {
    out_ += body;
    return;
  }
  const size_t runes = RuneCount(body);
  const size_t width = static_cast<size_t>(spec_.width);
  if (runes >= width) {
    out_ += body;
    return;
  }
  const size_t fill = width - runes;
  if (spec_.minus) {
    out_ += body;
    out_.append(fill, ' ');
  } else {
    out_.append(fill, spec_.zero && zeroAllowed ? '0' : ' ');
    out_ += body;
  }
}

void Printer::String(std::string_view s) {
  switch (spec_.verb) {
    case 'v':
      if (spec_.sharpV) {
        Pad(Quote(spec_.precision >= 0 ? TruncateRunes(s, spec_.precision) : s), true);
        return;
      }
      [[fallthrough]];
    case 's':
      Pad(spec_.precision >= 0 ? TruncateRunes(s, spec_.precision) : s, true);
      return;
    case 'q': {
      const std::string_view text = spec_.precision >= 0 ? TruncateRunes(s, spec_.precision) : s;
      if (spec_.sharp && CanBackquote(text)) {
        Pad("`" + std::string(text) + "`", true);
      } else {
        Pad(spec_.plus ? QuoteToASCII(text) : Quote(text), true);
      }
      return;
    }
    case 'x':
    case 'X': {
      const std::string_view bytes =
          spec_.precision >= 0 && static_cast<size_t>(spec_.precision) < s.size() ? s.substr(0, spec_.precision) : s;
      std::string hex;
      AppendHex(hex, bytes, spec_);
      Pad(hex, true);
      return;
    }
    default:
      BadVerb();
  }
}

void Printer::Bytes(std::span<const uint8_t> bytes) {
  const char32_t verb = spec_.verb;
  if (verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
    String(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return;
  }
  // %#v: []byte{0x1, 0x2}.
  Write(spec_.sharpV ? "[]byte{" : "[");
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) {
      Write(spec_.sharpV ? ", " : " ");
    }
    Value(bytes[i]);
  }
  Write(spec_.sharpV ? "}" : "]");
}

void Printer::Int(int64_t v) {
  const bool negative = v < 0;
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  if (probe_ != nullptr) {
    *probe_ = IntProbe{probe_->calls + 1, negative, magnitude};
    return;
  }
  Integer(magnitude, negative);
}

void Printer::Uint(uint64_t v) {
  if (probe_ != nullptr) {
    *probe_ = IntProbe{probe_->calls + 1, false, v};
    return;
  }
  if (spec_.verb == 'v' && spec_.sharpV) {
    // Go syntax shows unsigned values in hex: 0xc8.
    const FormatSpec saved = spec_;
    spec_.verb = 'x';
    spec_.sharp = true;
    Integer(v, false);
    spec_ = saved;
    return;
  }
  Integer(v, false);
}

std::optional<int64_t> Printer::IntOperand(const FormatArg& arg) {
  if (arg.isNil) {
    return std::nullopt;
  }
  std::string scratch;
  Printer probe(scratch);
  IntProbe found;
  probe.probe_ = &found;
  probe.spec_.verb = 'd';
  probe.PrintArg(arg);
  // Anything else written means the operand is not a plain integer (a list, a record).
  if (found.calls != 1 || !scratch.empty() || found.magnitude > static_cast<uint64_t>(kMaxNumber)) {
    return std::nullopt;
  }
  const auto magnitude = static_cast<int64_t>(found.magnitude);
  return found.negative ? -magnitude : magnitude;
}

void Printer::Integer(uint64_t magnitude, bool negative) {
  int base = 10;
  switch (spec_.verb) {
    case 'v':
    case 'd':
      break;
    case 'b':
      base = 2;
      break;
    case 'o':
    case 'O':
      base = 8;
      break;
    case 'x':
    case 'X':
      base = 16;
      break;
    case 'c': {
      std::string text;
      AppendRune(text, RuneOf(magnitude, negative));
      Pad(text, true);
      return;
    }
    case 'q': {
      const char32_t r = RuneOf(magnitude, negative);
      Pad(spec_.plus ? QuoteRuneToASCII(r) : QuoteRune(r), true);
      return;
    }
    case 'U': {
      // The value's bits, as Go takes them: a negative number prints its two's complement.
      const uint64_t bits = negative ? 0 - magnitude : magnitude;
      const int digits = std::max(4, spec_.precision);
      std::string text = fmt::format("U+{:0{}X}", bits, digits);
      if (spec_.sharp && bits <= kMaxRune && IsPrint(static_cast<char32_t>(bits))) {
        text += " '";
        AppendRune(text, static_cast<char32_t>(bits));
        text += "'";
      }
      Pad(text, false);
      return;
    }
    default:
      BadVerb();
      return;
  }
  std::string digits;
  if (spec_.precision == 0 && magnitude == 0) {
    // Go prints nothing but the padding for a zero with precision 0.
    Pad("", false);
    return;
  }
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, magnitude, base);
  (void)ec;  // 64 bytes hold any uint64_t in base 2
  digits.assign(buf, end);
  if (spec_.verb == 'X') {
    for (char& c : digits) {
      if (c >= 'a' && c <= 'f') {
        c = static_cast<char>(c - 'a' + 'A');
      }
    }
  }
  const bool hasSign = negative || spec_.plus || spec_.space;
  size_t minDigits = 0;
  if (spec_.precision > 0) {
    minDigits = static_cast<size_t>(spec_.precision);
  } else if (spec_.precision < 0 && spec_.zero && !spec_.minus && spec_.width > 0) {
    // Zero padding fills the width less the sign; a 0x prefix comes on top, as in Go.
    minDigits = static_cast<size_t>(spec_.width) - (hasSign ? 1 : 0);
  }
  if (digits.size() < minDigits) {
    digits.insert(0, minDigits - digits.size(), '0');
  }
  std::string body;
  if (negative) {
    body += '-';
  } else if (spec_.plus) {
    body += '+';
  } else if (spec_.space) {
    body += ' ';
  }
  if (spec_.verb == 'O') {
    body += "0o";
  }
  if (spec_.sharp) {
    switch (spec_.verb) {
      case 'b':
        body += "0b";
        break;
      case 'o':
      case 'O':
        // '#' also gives %O its leading octal 0, after the 0o: "0o010".
        if (digits[0] != '0') {
          body += '0';
        }
        break;
      case 'x':
        body += "0x";
        break;
      case 'X':
        body += "0X";
        break;
      default:
        break;
    }
  }
  body += digits;
  Pad(body, false);
}

void Printer::Float(double v, int bitSize) {
  char32_t verb = spec_.verb;
  switch (verb) {
    case 'v':
      verb = 'g';
      break;
    case 'g':
    case 'G':
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'x':
    case 'X':
    case 'b':
      break;
    default:
      BadVerb();
      return;
  }
  std::string sign;
  if (std::isnan(v)) {
    sign = spec_.plus ? "+" : spec_.space ? " " : "";
    Pad(sign + "NaN", false);
    return;
  }
  if (std::isinf(v)) {
    sign = v < 0 ? "-" : (spec_.space && !spec_.plus) ? " " : "+";
    Pad(sign + "Inf", false);
    return;
  }
  if (std::signbit(v)) {
    sign = "-";
  } else if (spec_.plus) {
    sign = "+";
  } else if (spec_.space) {
    sign = " ";
  }
  const double magnitude = std::fabs(v);
  const int precision = spec_.precision;
  std::string body;
  switch (verb) {
    case 'g':
    case 'G':
      if (precision < 0) {
        body = bitSize == 32 ? FormatG(static_cast<float>(magnitude)) : FormatG(magnitude);
      } else {
        body = fmt::format("{:.{}g}", magnitude, precision == 0 ? 1 : precision);
      }
      break;
    case 'e':
    case 'E':
      body = fmt::format("{:.{}e}", magnitude, precision < 0 ? 6 : precision);
      break;
    case 'x':
    case 'X':
      body = HexFloatForm(magnitude, precision, verb == 'X');
      break;
    case 'b':
      body = BinaryExponentForm(magnitude, bitSize);
      break;
    default:
      body = fmt::format("{:.{}f}", magnitude, precision < 0 ? 6 : precision);
      break;
  }
  if (verb == 'G' || verb == 'E') {
    for (char& c : body) {
      if (c == 'e') {
        c = 'E';
      }
    }
  }
  if (spec_.zero && !spec_.minus && spec_.width > 0) {
    // Zeros go between the sign and the digits.
    const size_t width = static_cast<size_t>(spec_.width);
    if (sign.size() + body.size() < width) {
      body.insert(0, width - sign.size() - body.size(), '0');
    }
  }
  Pad(sign + body, false);
}

void Printer::Bool(bool v) {
  if (spec_.verb == 'v' || spec_.verb == 't') {
    Pad(v ? "true" : "false", true);
    return;
  }
  BadVerb();
}

void Printer::Nil() {
  if (spec_.verb == 'v') {
    Pad("<nil>", true);
    return;
  }
  BadVerb();
}

void Printer::BadVerb() {
  if (erroring_ && spec_.verb == 'v') {
    // A FormatGo that refuses even %v: stop here rather than recurse.
    Write("?");
    return;
  }
  const bool wasErroring = erroring_;
  erroring_ = true;
  Write("%!");
  AppendRune(out_, spec_.verb);
  Write("(");
  if (current_ == nullptr) {
    Write("?");
  } else if (current_->isNil) {
    Write("<nil>");
  } else {
    Write(current_->typeName());
    Write("=");
    // Go keeps the flags, width and precision and prints the operand with %v.
    const FormatSpec saved = spec_;
    spec_.verb = 'v';
    current_->print(*this, current_->value);
    spec_ = saved;
  }
  Write(")");
  erroring_ = wasErroring;
}

namespace internal {

void PrintError(Printer& p, const Error& err) {
  if (IsStringVerb(p.Spec().verb)) {
    p.String(err.Message());
    return;
  }
  p.BadVerb();
}

void PrintDuration(Printer& p, std::chrono::nanoseconds d) {
  // Like a Go type with a String method: the text for the string verbs, the count otherwise
  // (and while a bad verb prints its operand, and in Go syntax).
  if (!p.Erroring() && !p.Spec().sharpV && IsStringVerb(p.Spec().verb)) {
    p.String(FormatDuration(d));
    return;
  }
  p.Int(d.count());
}

std::string Format(std::string_view format, std::span<const FormatArg> args, std::vector<Error>* causes) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  Printer printer(out);
  size_t argIndex = 0;
  // Once an argument index is used, operands left over are not reported as EXTRA.
  bool reordered = false;
  size_t i = 0;
  const size_t n = format.size();
  while (i < n) {
    const size_t percent = format.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, percent - i));
    i = percent + 1;

    FormatSpec spec;
    for (; i < n; ++i) {
      const char c = format[i];
      if (c == '#') {
        spec.sharp = true;
      } else if (c == '0') {
        spec.zero = !spec.minus;
      } else if (c == '+') {
        spec.plus = true;
      } else if (c == '-') {
        spec.minus = true;
        spec.zero = false;
      } else if (c == ' ') {
        spec.space = true;
      } else {
        break;
      }
    }
    // An argument index applies to the '*' or the verb after it; a width or a '.' right
    // after it makes it a bad index, as does a number out of range.
    bool goodIndex = true;
    bool afterIndex = false;
    const auto readIndex = [&] {
      afterIndex = false;
      if (i >= n || format[i] != '[') {
        return;
      }
      reordered = true;
      const size_t close = format.find(']', i + 1);
      if (close == std::string_view::npos) {
        goodIndex = false;
        ++i;
        return;
      }
      size_t end = i + 1;
      const int number = ParseNumber(format, end);
      i = close + 1;
      if (end != close || number < 1 || static_cast<size_t>(number) > args.size()) {
        goodIndex = false;
        return;
      }
      argIndex = static_cast<size_t>(number - 1);
      afterIndex = true;
    };
    // The operand for a '*', which it uses up even when it is not a usable integer.
    const auto takeStarOperand = [&]() -> std::optional<int64_t> {
      if (argIndex >= args.size()) {
        return std::nullopt;
      }
      return Printer::IntOperand(args[argIndex++]);
    };

    readIndex();
    if (i < n && format[i] == '*') {
      ++i;
      afterIndex = false;
      if (const std::optional<int64_t> width = takeStarOperand()) {
        spec.width = static_cast<int>(*width);
        if (spec.width < 0) {
          // A negative width pads on the right.
          spec.width = -spec.width;
          spec.minus = true;
          spec.zero = false;
        }
      } else {
        out += "%!(BADWIDTH)";
      }
    } else {
      spec.width = ParseNumber(format, i);
      if (spec.width == kTooLarge) {
        i = n;
      }
      if (afterIndex && spec.width != -1) {
        goodIndex = false;
      }
    }
    // A '.' ends the directive as its verb when nothing follows it.
    if (i + 1 < n && format[i] == '.') {
      ++i;
      if (afterIndex) {
        goodIndex = false;
      }
      readIndex();
      if (i < n && format[i] == '*') {
        ++i;
        afterIndex = false;
        const std::optional<int64_t> precision = takeStarOperand();
        if (precision && *precision >= 0) {
          spec.precision = static_cast<int>(*precision);
        } else {
          out += "%!(BADPREC)";
        }
      } else {
        spec.precision = ParseNumber(format, i);
        if (spec.precision == kTooLarge) {
          i = n;
        }
        // Unlike a width, a precision may follow an index that is meant for the verb.
        spec.precision = std::max(0, spec.precision);
      }
    }
    if (!afterIndex) {
      readIndex();
    }
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    const DecodedRune verb = DecodeRune(format.substr(i));
    i += verb.size;
    spec.verb = verb.rune;

    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    if (!goodIndex) {
      out += "%!";
      AppendRune(out, spec.verb);
      out += "(BADINDEX)";
      continue;
    }
    if (argIndex >= args.size()) {
      out += "%!";
      AppendRune(out, spec.verb);
      out += "(MISSING)";
      continue;
    }
    const FormatArg& arg = args[argIndex++];
    if (spec.verb == 'v') {
      // %+v asks records for their field names, it puts no sign on numbers; %#v asks for
      // Go syntax.
      spec.plusV = spec.plus;
      spec.plus = false;
      spec.sharpV = spec.sharp;
      spec.sharp = false;
    }
    if (spec.verb == 'T') {
      const std::string name = arg.isNil ? "<nil>" : arg.typeName();
      FormatSpec nameSpec = spec;
      nameSpec.verb = 's';
      printer.Print(nameSpec, MakeFormatArg(name));
      continue;
    }
    if (spec.verb == 'w' && causes != nullptr && arg.error != nullptr) {
      causes->push_back(*arg.error);
      spec.verb = 'v';
    }
    printer.Print(spec, arg);
  }
  if (!reordered && argIndex < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argIndex; k < args.size(); ++k) {
      if (k > argIndex) {
        out += ", ";
      }
      if (args[k].isNil) {
        out += "<nil>";
        continue;
      }
      out += args[k].typeName();
      out += '=';
      printer.Print(FormatSpec{}, args[k]);
    }
    out += ')';
  }
  return out;
}

std::string Print(std::span<const FormatArg> args, bool line) {
  std::string out;
  Printer printer(out);
  for (size_t k = 0; k < args.size(); ++k) {
    if (k > 0 && (line || (!args[k].isString && !args[k - 1].isString))) {
      out += ' ';
    }
    printer.Print(FormatSpec{}, args[k]);
  }
  if (line) {
    out += '\n';
  }
  return out;
}

Error MakeFormattedError(std::string message, std::vector<Error> causes) {
  if (causes.empty()) {
    return Error::New(std::move(message));
  }
  if (causes.size() == 1) {
    return Error::WithCause(std::move(message), std::move(causes[0]));
  }
  return Error::Make<WrappedErrors>(std::move(message), std::move(causes));
}

}  // namespace internal
}  // namespace nerova::stdx::gofmt
