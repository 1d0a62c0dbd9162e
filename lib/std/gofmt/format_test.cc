/*
 * Checks the formatter against Go's fmt in two ways. The first runs a table of calls both here and
 * in a Go program and compares the two outputs line by line, so the table holds no expected text.
 * Each call takes two paths from the same operands: Encode turns them into words for the Go
 * program, while RunCall erases them to FormatArg and formats them. Labels, results and Go's
 * output lines pair up by position, so they must stay in table order. The second way pins exact
 * strings for Errorf's wrapping of causes and for types that bring their own FormatGo.
 */
#include "lib/std/gofmt/format.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "lib/std/gofmt/quote.h"
#include "tests/support/reference_lines.h"
#include "tests/support/go_reference.h"

namespace nerova::stdx::gofmt {
namespace {

using tests::Hex;

// An operand of the reference table; each alternative has the Go type of the same name.
struct Rune {
  // May lie outside the valid characters: the table passes 0x110000 and the surrogate 0xD800 to
  // see what %c and %q make of them. As a struct it does not convert to the integer alternatives
  // of Operand, so a character keeps its own kind.
  char32_t value;
};
using Operand = std::variant<int, int64_t, unsigned, uint8_t, uint64_t, Rune, bool, double, float, std::string,
                             std::vector<std::string>, std::vector<int>, std::vector<uint8_t>, std::map<std::string, int>,
                             std::nullopt_t, std::chrono::nanoseconds, Error>;

// Writes one operand as a single word, the kind, a colon and the payload, for example "int:42".
// Words are separated by spaces and calls by newlines, so text payloads go through Hex: strings in
// the table contain spaces, newlines and a NUL byte that would otherwise break up the line.
std::string Encode(const Operand& operand) {
  struct Visitor {
    std::string operator()(int v) const { return fmt::format("int:{}", v); }
    std::string operator()(int64_t v) const { return fmt::format("int64:{}", v); }
    std::string operator()(unsigned v) const { return fmt::format("uint:{}", v); }
    // fmt prints a uint8_t as a number, not as a character, so 200 gives "uint8:200".
    std::string operator()(uint8_t v) const { return fmt::format("uint8:{}", v); }
    std::string operator()(uint64_t v) const { return fmt::format("uint64:{}", v); }
    // Go's rune is an int32, so the code point travels as a signed decimal: Rune{'x'} gives
    // "rune:120".
    std::string operator()(Rune v) const { return fmt::format("rune:{}", static_cast<int32_t>(v.value)); }
    std::string operator()(bool v) const { return v ? "bool:1" : "bool:0"; }
    // Sends the bits instead of decimal text, so both sides format the identical value, including
    // -0.0, NaN and 5e-324, whose word is "float64:1". Rounding rows depend on this: 2.675 is
    // stored slightly below that number, so %.2f gives 2.67 and not 2.68.
    std::string operator()(double v) const { return fmt::format("float64:{:x}", std::bit_cast<uint64_t>(v)); }
    // Kept at 32 bits, since the shortest text that identifies a float differs from that of the
    // same value widened to double: 0.1f prints as 0.1, while its double needs many more digits.
    std::string operator()(float v) const { return fmt::format("float32:{:x}", std::bit_cast<uint32_t>(v)); }
    std::string operator()(const std::string& v) const { return "string:" + Hex(v); }
    std::string operator()(const std::vector<std::string>& v) const {
      std::string out = "strings:";
      for (size_t i = 0; i < v.size(); ++i) {
        // The comma goes before each element except the first, which leaves none at the end.
        out += (i > 0 ? "," : "") + Hex(v[i]);
      }
      return out;
    }
    std::string operator()(const std::vector<int>& v) const { return fmt::format("ints:{}", fmt::join(v, ",")); }
    std::string operator()(const std::vector<uint8_t>& v) const {
      return "bytes:" + Hex(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
    }
    std::string operator()(const std::map<std::string, int>& v) const {
      std::string out = "map:";
      for (const auto& [key, value] : v) {
        // The prefix "map:" is four characters long, so a size above 4 means an entry has already
        // been written and a comma is due. Changing the prefix means changing this number. Entries
        // come out in key order, because std::map iterates that way.
        out += fmt::format("{}{}={}", out.size() > 4 ? "," : "", Hex(key), value);
      }
      return out;
    }
    // Has no payload but keeps the colon, so that this word has the same shape as the others.
    std::string operator()(std::nullopt_t) const { return "nil:"; }
    std::string operator()(std::chrono::nanoseconds v) const { return fmt::format("dur:{}", v.count()); }
    // Only the message crosses over to Go, so the table compares error text and says nothing about
    // wrapped causes.
    std::string operator()(const Error& v) const { return "error:" + Hex(v.Message()); }
  };
  return std::visit(Visitor{}, operand);
}

// Turns the operands into formatter arguments, in the same order. Each value is visited by
// reference inside the caller's vector and not as a temporary, so an argument that refers to its
// value stays valid as long as that vector lives.
std::vector<FormatArg> Erase(const std::vector<Operand>& operands) {
  std::vector<FormatArg> args;
  for (const Operand& operand : operands) {
    args.push_back(std::visit(
        [](const auto& v) {
          // Rune exists just for this table, so the formatter gets the char32_t inside it. The
          // check must be if constexpr because v.value does not compile for the other
          // alternatives, and the reference and const must be stripped first or the comparison
          // would never match.
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(v)>, Rune>) {
            return MakeFormatArg(v.value);
          } else {
            return MakeFormatArg(v);
          }
        },
        operand));
  }
  return args;
}

// The order matters: MatchesGoOnTable uses the numeric value as an index into its array of mode
// letters.
enum class Mode { kSprintf, kErrorf, kSprint, kSprintln };

struct Call {
  Mode mode;
  // Read by the kSprintf and kErrorf branches of RunCall. The two print modes ignore it, though it
  // is still written into the line for Go.
  std::string format;
  std::vector<Operand> operands;
};

// Builds the rows for MatchesGoOnTable. An operand gets its kind from its C++ type: 42 is an int,
// 1.5 a double, 0.1f a float and "x" a std::string, so uint8_t{200} must be spelled out to test
// that width. A bare 'x' would turn into an int, which is why characters are written as Rune.
std::vector<Call> ReferenceCalls() {
  // Go pads infinities and NaN with spaces even under the zero flag, so -kInf at %08v gives four
  // spaces followed by -Inf.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The quotes inside the message make %q differ from %v and %s by more than the outer quotes,
  // since they have to be escaped.
  const Error boom = Error::New("boom \"quoted\"");
  // Operands are used from left to right unless an index moves the position, and a '*' takes its
  // number before the value. For example, "%*d" with {3, 1, 2} reads 3 as the width, prints 1 with
  // two spaces before it, and reports 2 as EXTRA. A row with too few or too many operands is still
  // a valid row, but it then tests the misuse reports, so count each '*' as one operand when
  // adding one.
  std::vector<Call> calls = {
      // Integers: bases, flags, widths and precision.
      {Mode::kSprintf, "%d|%5d|%-5d|%05d|%+d|% d|%x|%X|%o|%O|%b", {42, 42, 42, -42, 42, 42, 255, 255, 8, 8, 5}},
      {Mode::kSprintf, "%#x|%#X|%#o|%#o|%#b|%08b|%#08x|%x|%#x", {255, 255, 8, 0, 5, 5, 255, -255, 0}},
      {Mode::kSprintf, "%#O|%#O|%#O|%#5O|%#x|%#o", {8, 0, -8, 1, -255, -8}},
      {Mode::kSprintf, "%.3d|%8.3d|%.0d|%+.0d|%5.0d|%-8.3x|%+05d|% 05d", {7, -7, 0, 0, 0, 10, 3, 3}},
      {Mode::kSprintf, "%d %d %d %x", {std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max(),
                                       int64_t{-1}, std::numeric_limits<int64_t>::min()}},
      {Mode::kSprintf, "%v %d %v %x %X", {uint8_t{200}, unsigned{7}, uint64_t{1} << 63, uint8_t{10}, uint64_t{0xabc}}},
      {Mode::kSprintf, "%c|%q|%U|%#U|%+q|%3c|%-4q|%q|%c|%q", {Rune{'x'}, Rune{'y'}, Rune{0x1F600}, Rune{'z'},
                                                          Rune{0xE9}, Rune{'a'}, Rune{'b'}, Rune{'\''},
                                                          Rune{0x110000}, Rune{0xD800}}},
      {Mode::kSprintf, "%.6U|%#U|%U", {Rune{0x41}, Rune{0x7F}, -1}},
      // Strings.
      {Mode::kSprintf, "%s|%v|%q|%x|%X|% x|%#x|%# X", {"h\u00e9", "h\u00e9", "h\u00e9", "h\u00e9", "hi", "abc", "abc", "abc"}},
      {Mode::kSprintf, "%5s|%-5s|%.2s|%05s|%5.1s|%.0s|%3.2s|%10x|%.2x", {"ab", "ab", "h\u00e9llo", "\u00e9", "h\u00e9llo",
                                                                       "abc", "abc", "ab", "abcdef"}},
      {Mode::kSprintf, "%q|%+q|%#q|%#q|%#q|%#+q|%5q|%.1q", {"a\"b\n\xff", "h\u00e9\x01", "a`b", "tab\there", "a\x7f",
                                                           "\u00e9`", "a", "h\u00e9llo"}},
      {Mode::kSprintf, "%s", {std::string("nul\0byte", 8)}},
      // Booleans.
      {Mode::kSprintf, "%t|%v|%5t|%-6v|%05t", {true, false, true, false, true}},
      // Floats.
      {Mode::kSprintf, "%v|%g|%G|%e|%E|%f|%F|%.2f|%8.3f|%-8g|%+g|%08.3f|% g", {1e6, 1e-7, 1e-7, 1234.5678, 1234.5678,
                                                                                 2.5, 2.5, 2.675, -3.14159, 1.5,
                                                                                 1.5, -1e-4, 2.0}},
      {Mode::kSprintf, "%.0f|%.0f|%.0f|%.1f|%.3g|%.10g|%10.4v|%.0e|%.0g|%.2v", {0.5, 1.5, 2.5, 0.25, 1234.5678, 1.0 / 3,
                                                                                 3.14159, 15.0, 15.0, 3.14159}},
      {Mode::kSprintf, "%v|%f|%+v|% v|%08v|%-8v|%+f|%5.1f|%e", {kInf, -kInf, std::nan(""), kInf, -kInf, std::nan(""),
                                                                 kInf, std::nan(""), -kInf}},
      {Mode::kSprintf, "%v|%v|%v|%g|%.3v|%v", {-0.0, 1e21, 1e20, 123456.0, 1e-5, 5e-324}},
      {Mode::kSprintf, "%v|%v|%v|%g|%.2f|%e", {16777216.0f, 1e-7f, 0.1f, 1.0f / 3, 0.1f, 0.1f}},
      // Lists, byte strings and maps: the verb applies to each element.
      {Mode::kSprintf, "%v|%q|%s|%x|%5v|%-3v|%d",
       {std::vector<std::string>{"a", "b"}, std::vector<std::string>{"a", "b c"}, std::vector<std::string>{},
        std::vector<std::string>{"ab", "c"}, std::vector<int>{1, 2}, std::vector<int>{1}, std::vector<int>{3, -4}}},
      {Mode::kSprintf, "%s|%v|%x|%X|%q|%d|% x",
       {std::vector<uint8_t>{'h', 'i'}, std::vector<uint8_t>{'h', 'i'}, std::vector<uint8_t>{1, 255},
        std::vector<uint8_t>{1, 255}, std::vector<uint8_t>{'h', '"'}, std::vector<uint8_t>{1, 2},
        std::vector<uint8_t>{1, 2}}},
      {Mode::kSprintf, "%v|%x|%d|%v|%q", {std::map<std::string, int>{{"b", 2}, {"a", 1}, {"c", 10}},
                                          std::map<std::string, int>{{"a", 255}}, std::map<std::string, int>{{"k", 3}},
                                          std::map<std::string, int>{}, std::map<std::string, int>{{"k", 3}}}},
      {Mode::kSprintf, "%s|%d|%t", {std::vector<int>{1}, std::vector<std::string>{"x"}, std::map<std::string, int>{{"a", 1}}}},
      // Absent values, durations, errors and type names.
      {Mode::kSprintf, "%v|%d|%s|%5v|%T", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {Mode::kSprintf, "%v|%s|%d|%q|%t|%8v|%x",
       {std::chrono::nanoseconds(1500000000), std::chrono::nanoseconds(-1), std::chrono::nanoseconds(1000000000),
        std::chrono::nanoseconds(90000000000), std::chrono::nanoseconds(5), std::chrono::nanoseconds(1000),
        std::chrono::nanoseconds(1)}},
      {Mode::kSprintf, "%v|%s|%q|%10v|%x", {boom, boom, boom, Error::New("e"), Error::New("e")}},
      {Mode::kSprintf, "%T %T %T %T %T %T %T %T %T %T %T",
       {1, int64_t{1}, uint8_t{1}, unsigned{1}, uint64_t{1}, "s", 1.5, 1.5f, std::vector<std::string>{},
        std::map<std::string, int>{}, std::chrono::nanoseconds(1)}},
      {Mode::kSprintf, "%T|%-8T|%.3T", {true, 1, "abc"}},
      // Misuse: bad verbs, missing and extra operands, broken directives.
      {Mode::kSprintf, "%d|%s|%t|%x|%z|%5t|%+t|%\u00e9", {"str", 5, 5, true, 3, 5, 5, 1}},
      {Mode::kSprintf, "%d %d %s", {1}},
      {Mode::kSprintf, "%d", {1, 2, "x", std::nullopt, 1.5}},
      {Mode::kSprintf, "no verbs", {true}},
      {Mode::kSprintf, "%!|100%%|%5%|%-%", {}},
      {Mode::kSprintf, "%", {}},
      {Mode::kSprintf, "%-", {1}},
      {Mode::kSprintf, "%.", {}},
      {Mode::kSprintf, "%5", {}},
      {Mode::kSprintf, "%.5", {1}},
      {Mode::kSprintf, "tail %", {1}},
      {Mode::kSprintf, "%1000001d|x", {1}},
      {Mode::kSprintf, "%100000000d|x", {1}},
      {Mode::kSprintf, "%.100000000d|x", {1}},
      {Mode::kSprintf, "%-05d|%0-5d|%+ d|% +d|%+-5d", {3, 7, 1, 1, 2}},
      // Argument indexes: an index before the verb or a '*' picks the operand, later
      // directives go on from it, and leftovers are then not EXTRA.
      {Mode::kSprintf, "%[2]d %[1]d", {11, 22}},
      {Mode::kSprintf, "%[3]*.[2]*[1]f", {12.0, 2, 6}},
      {Mode::kSprintf, "%d %d %#[1]x %#x", {16, 17}},
      {Mode::kSprintf, "%[1]d%[1]q|%[2]*[1]d|%[01]d|%5[1]d|%-[1]d|", {65, 3}},
      {Mode::kSprintf, "%[2]d %d %d", {1, 2, 3}},
      {Mode::kSprintf, "%[1]d %d", {2, 3, 4}},
      {Mode::kSprintf, "%[1]*.2d|%.[2]d|%.[2]*d", {2, 1}},
      // Bad indexes: out of range, not a number, unclosed, or followed by a width or a
      // precision; a bad index uses up no operand.
      {Mode::kSprintf, "%[d %d|%[]d|%[0]d|%[-1]d|%[x]d|%[+1]d|%[99]d", {1, 2}},
      {Mode::kSprintf, "%[5]d %d|%[2]2d %d|%[1].2d|%[1].*d %d|%.[1]3d", {1, 2, 3}},
      {Mode::kSprintf, "%[1]+d|%[1]%|%[x]%|%[5]*d", {3}},
      {Mode::kSprintf, "%[1]d %[2]*d", {1}},
      {Mode::kSprintf, "%[1]d", {}},
      {Mode::kSprintf, "%]d", {2, 1}},
      {Mode::kSprintf, "%[1]", {3}},
      {Mode::kSprintf, "%[1", {3}},
      {Mode::kSprintf, "%[1]*", {3}},
      {Mode::kSprintf, "%.[", {3}},
      // '*' widths and precisions: any integer operand; a negative width pads on the
      // right; a non-integer, a missing operand, a negative precision or a number above a
      // million is BADWIDTH or BADPREC.
      {Mode::kSprintf, "%*d|%-*d|%*d|%0*d|%.*f|%*.*f|%.*s|%*%|%*q",
       {5, 42, 4, 7, -4, 1, -4, 1, 2, 3.14159, 8, 3, 2.5, 2, "abcdef", 5, 3, "x"}},
      {Mode::kSprintf, "%*d|%*d|%*d|%*d|%*d", {uint8_t{3}, 1, int64_t{-2}, 1, uint64_t{4}, 1,
                                               std::chrono::nanoseconds(3), 1, 1000000, 0}},
      {Mode::kSprintf, "%*d|%*d|%*d|%*d|%*d|%*d|%*s|%.*s", {1000001, 1, uint64_t{1} << 63, 1, true, 1, std::nullopt, 1,
                                                            std::vector<int>{2}, 1, "3", 1, 4.5, "x", 4.5, "y"}},
      {Mode::kSprintf, "%.*d|%.*d|%.*d", {-3, 1, 1000001, 1, 1.5, 1}},
      {Mode::kSprintf, "%*s|", {4.5}},
      {Mode::kSprintf, "%*d|%.*d", {}},
      {Mode::kSprintf, "%*d", {3, 1, 2}},
      {Mode::kSprintf, "%*", {3}},
      {Mode::kSprintf, "%.*", {3}},
      // Floats in hex (%x %X) and as mantissa and power of two (%b).
      {Mode::kSprintf, "%x|%X|%.3x|%.0x|%x|%x|%10x|%010x|%+x|%-10X|", {1.0, -3.75, 1.0 / 3, 1.5, 0.0, 5e-324, 1.0,
                                                                      -1.0, 2.0, 0.1}},
      {Mode::kSprintf, "%x|%.1x|%x|%X|%.20x|%.13x|%.12x|%.1x|% x|%.0x|%.0x",
       {0.1f, 0.1f, 2.5, 1e300, 1.0, std::nextafter(1.0, 2.0), 1.0 + 0x1.8p-52, 1.96875, 2.0, 2.5, 3.5}},
      {Mode::kSprintf, "%x|%X|%x|%x|%.2x|%x|%.2x|%X", {-0.0, kInf, -kInf, std::nan(""), 1e-310, 1e-310, 0.0,
                                                       std::numeric_limits<double>::max()}},
      {Mode::kSprintf, "%b|%b|%b|%b|%+b|%10b|%b|%b|%.3b|%b|%b", {1.0, 1.0f, 0.0, 5e-324, -2.5, 1.0, 1e-40f, 0.0f, 0.1,
                                                                 kInf, std::nan("")}},
      // %#v: Go syntax for the basic kinds, lists and maps.
      {Mode::kSprintf, "%#v|%#v|%#v|%#v|%#v|%#v|%#v|%#v|%#v|%#v|%#v",
       {"a\"b", 42, uint8_t{200}, unsigned{7}, true, std::nullopt, Rune{'x'}, std::chrono::nanoseconds(5),
        uint64_t{0}, int64_t{-5}, std::string("\xff\t")}},
      {Mode::kSprintf, "%#v|%#v|%#v|%#v|%#v|%#v|%#v|%#v", {1.0, 1e6, 0.5, 0.1f, 1e21, -3.5, 123456789.0, -kInf}},
      {Mode::kSprintf, "%#v|%#v|%#v|%#v|%#v|%#v|%#v",
       {std::vector<std::string>{"a", "b"}, std::vector<int>{1, 2}, std::vector<uint8_t>{1, 2},
        std::map<std::string, int>{{"b", 2}, {"a", 1}}, std::vector<std::string>{}, std::vector<uint8_t>{},
        std::map<std::string, int>{}}},
      {Mode::kSprintf, "%#10v|%#-6v|%#.1v|%#+v|%#5v|%#05v|%#x|%#v|%#8v|",
       {"a", 1, "abc", "\u00e9", 1.5, 3, uint8_t{10}, std::vector<std::string>{"\n"}, uint8_t{10}}},
      // Errorf: %w prints the error like %v; a non-error %w is a bad verb.
      {Mode::kErrorf, "listing pools: %w", {boom}},
      {Mode::kErrorf, "%-12w|%q", {Error::New("e"), Error::New("e")}},
      {Mode::kErrorf, "no cause %w", {"x"}},
      {Mode::kErrorf, "%w", {std::nullopt}},
      {Mode::kErrorf, "plain %d", {1}},
      {Mode::kErrorf, "%[2]w: %[1]s", {"x", boom}},
      // Sprint puts a space between operands only when neither is a string; Sprintln always.
      {Mode::kSprint, "", {"a", 1, 2, "b", "c", 3.5, true, false, std::nullopt, std::nullopt}},
      {Mode::kSprint, "", {1, 2}},
      {Mode::kSprint, "", {"a", "b"}},
      {Mode::kSprint, "", {}},
      {Mode::kSprint, "", {std::vector<std::string>{"x"}, std::chrono::nanoseconds(1000), boom, 1}},
      {Mode::kSprintln, "", {"a", 1, "b", std::vector<int>{1}, std::nullopt}},
      {Mode::kSprintln, "", {}},
  };
  return calls;
}

// Formats one row the way the public functions would. The number and types of a row's operands are
// known only at run time, so it passes a vector of erased arguments instead of calling the
// variadic Errorf or Sprint.
std::string RunCall(const Call& call) {
  const std::vector<FormatArg> args = Erase(call.operands);
  switch (call.mode) {
    case Mode::kSprintf:
      return VSprintf(call.format, args);
    case Mode::kErrorf: {
      // Format receives this list for the errors given to %w, which kSprintf has no use for. Here
      // only the message is kept; ErrorfExposesWrappedErrors checks the causes themselves.
      std::vector<Error> causes;
      return internal::MakeFormattedError(internal::Format(call.format, args, &causes), causes).Message();
    }
    case Mode::kSprint:
      // The flag is the one difference between the two print modes: false for Sprint, true for
      // Sprintln.
      return internal::Print(args, false);
    case Mode::kSprintln:
      return internal::Print(args, true);
  }
  // Reached only by a value that is not one of the enumerators, since each case above returns.
  return {};
}

// Every verb, flag, width and precision in the table prints exactly as Go's fmt prints it,
// misuse included.
TEST(GofmtFormat, MatchesGoOnTable) {
  // The expected output is produced by running a Go program further down, so the test depends on
  // Go being available.
  NEROVA_REQUIRE_GO();
  // inputs[i] and ours[i] belong to the same call; both are appended once per row so that they
  // line up with the lines Go prints.
  std::vector<std::string> inputs;
  std::vector<std::string> ours;
  for (const Call& call : ReferenceCalls()) {
    // Indexed by the value of Mode, so kErrorf, which is 1, gives 'e'. A new mode needs a letter
    // at the matching position, and the Go program has to understand it.
    static constexpr char kModes[] = {'f', 'e', 'p', 'l'};
    // The line starts with the mode letter and the encoded format, then has one word per operand,
    // each after a space.
    std::string line = fmt::format("{} {}", kModes[static_cast<int>(call.mode)], Hex(call.format));
    for (const Operand& operand : call.operands) {
      line += " " + Encode(operand);
    }
    // The label shows the readable format next to the encoded line, which makes a mismatch easy to
    // trace to its row.
    inputs.push_back(call.format + "  <- " + line);
    // A result can itself contain a newline, as Sprintln's does, so it is quoted before being
    // compared line by line.
    ours.push_back(Quote(RunCall(call)));
  }
  std::string stdinText;
  for (const std::string& input : inputs) {
    // Drops the readable part of the label and sends the rest. The separator is five characters
    // long, hence the 5. The search stops at the first match, so a format in the table must not
    // contain the separator itself.
    stdinText += input.substr(input.find("  <- ") + 5) + "\n";
  }
  auto goOut = tests::RunGoReferenceFile("lib/std/gofmt/testdata/sprintf.go", stdinText);
  // Must stop the test here on failure, because the next line dereferences the result.
  ASSERT_TRUE(goOut) << goOut.error();
  EXPECT_TRUE(tests::SameLines(inputs, ours, *goOut));
}

// An error with a type of its own, so that errors::As can look for it by type as well as by its
// text.
class NotFound : public errors::ErrorInfo {
 public:
  std::string Message() const override { return "resource does not exist"; }
};

// %w keeps each wrapped error reachable by type and identity; other verbs do not wrap.
TEST(GofmtFormat, ErrorfExposesWrappedErrors) {
  const Error notFound = Error::Make<NotFound>();
  // Made from text alone and so has no special type to search for; errors::Is finds it by
  // identity.
  const Error sentinel = Error::New("context canceled");

  // The string operand goes to %q and adds only text, so notFound is the single cause.
  const Error one = Errorf("getting %q: %w", "pool-a", notFound);
  EXPECT_EQ(one.Message(), R"(getting "pool-a": resource does not exist)");
  EXPECT_NE(errors::As<NotFound>(one), nullptr);
  EXPECT_TRUE(errors::Is(one, notFound));

  const Error two = Errorf("%w; then %w", notFound, sentinel);
  EXPECT_EQ(two.Message(), "resource does not exist; then context canceled");
  // With two %w verbs the result holds a list of causes instead of one. The checks below look for
  // the first cause by type and for the second by identity, so a search that followed only the
  // first branch would fail.
  ASSERT_NE(errors::As<WrappedErrors>(two), nullptr) << "several %w give one error exposing all";
  EXPECT_EQ(two.Unwrap().size(), 2u);
  EXPECT_TRUE(errors::Is(two, sentinel));
  EXPECT_NE(errors::As<NotFound>(two), nullptr);

  // The message is built from the same error, yet the type search finds nothing, which shows that
  // the verb and not the operand decides about wrapping.
  const Error printed = Errorf("only text: %v", notFound);
  EXPECT_EQ(printed.Message(), "only text: resource does not exist");
  EXPECT_EQ(errors::As<NotFound>(printed), nullptr) << "%v copies the text, it does not wrap";

  const std::optional<Error> maybe = sentinel;
  EXPECT_TRUE(errors::Is(Errorf("wrapped: %w", maybe), sentinel)) << "an optional holding an error wraps it";
  // An operand that is not an error is reported as a bad verb, with its Go type and value inside
  // the text.
  EXPECT_EQ(Errorf("%w", 5).Message(), "%!w(int=5)");
  EXPECT_EQ(Sprintf("%w", notFound), "%!w(error=resource does not exist)") << "Sprintf does not wrap";
}

}  // namespace
}  // namespace nerova::stdx::gofmt

namespace nerova::stdx::gofmt::fixture {

// A key with a String form, and a record printed field by field.
struct PoolKey {
  std::string name;
};
// Found by argument-dependent lookup, so it must stay in the namespace of PoolKey. Because the
// whole text goes through p.String, the verb and width apply to all of it: %q quotes "/pools/a"
// and %12v pads it.
void FormatGo(Printer& p, const PoolKey& key) { p.String("/pools/" + key.name); }

// Combines a string, a list and an optional of another custom type, so that one record shows how a
// verb passes down through nested values.
struct Rule {
  std::string action;
  std::vector<int> ports;
  std::optional<PoolKey> pool;
};
// Fields print in the order given here. The names appear under %+v and %#v, while plain %v shows
// the values alone.
void FormatGo(Printer& p, const Rule& rule) {
  p.Struct(Field("Action", rule.action), Field("Ports", rule.ports), Field("Pool", rule.pool));
}
// Takes a type tag instead of a Rule, so the name can be had without a value. It shows up in %T,
// in EXTRA reports and in %#v. PoolKey has no such overload, so its type name prints as "?".
std::string GoTypeName(std::type_identity<Rule>) { return "model.Rule"; }

// Has no FormatGo, so it prints as its underlying integer, 4.
enum class Level { kInfo = 4 };

}  // namespace nerova::stdx::gofmt::fixture

namespace nerova::stdx::gofmt {
namespace {

// Types of one's own plug in through FormatGo and GoTypeName, alone or inside lists,
// maps and optionals, and take part in bad verbs like built-in values.
TEST(GofmtFormat, OwnTypesPrintThroughFormatGo) {
  using fixture::PoolKey;
  using fixture::Rule;
  const Rule rule{"Allow", {80, 443}, PoolKey{"a"}};
  EXPECT_EQ(Sprintf("%v", rule), "{Allow [80 443] /pools/a}");
  EXPECT_EQ(Sprintf("%+v", rule), "{Action:Allow Ports:[80 443] Pool:/pools/a}");
  // An empty list keeps its brackets, while an empty optional prints as <nil>.
  EXPECT_EQ(Sprintf("%+v", Rule{"Deny", {}, std::nullopt}), "{Action:Deny Ports:[] Pool:<nil>}");
  // Under %q an integer is taken as a code point: 80 is 'P', and 443 is 0x1BB, the letter 'ƻ'.
  EXPECT_EQ(Sprintf("%q", rule), R"({"Allow" ['P' 'ƻ'] "/pools/a"})") << "the verb reaches every field";
  // The bad verb is reported field by field: the ports print normally, while the two text fields
  // each carry their own report.
  EXPECT_EQ(Sprintf("%d", rule), "{%!d(string=Allow) [80 443] %!d(?=/pools/a)}");
  EXPECT_EQ(Sprintf("%T %T", rule, PoolKey{"a"}), "model.Rule ?");
  // The text "/pools/a" is exactly eight characters, so a width of 8 adds nothing, while the width
  // of 12 below adds four spaces on the left.
  EXPECT_EQ(Sprintf("%-8v|", PoolKey{"a"}), "/pools/a|");
  EXPECT_EQ(Sprintf("%12v|", PoolKey{"a"}), "    /pools/a|");
  EXPECT_EQ(Sprintf("%v", std::vector<PoolKey>{{"a"}, {"b"}}), "[/pools/a /pools/b]");
  EXPECT_EQ(Sprintf("%v", std::map<std::string, PoolKey>{{"x", {"a"}}}), "map[x:/pools/a]");
  // The unused record is reported with its type name and its %v form, even though the directive
  // was %d.
  EXPECT_EQ(Sprintf("%d", 1, rule), "1%!(EXTRA model.Rule={Allow [80 443] /pools/a})");
  EXPECT_EQ(Sprintf("%v %d", fixture::Level::kInfo, fixture::Level::kInfo), "4 4") << "enums print their value";
  // A space appears because neither operand is a string, although both print through p.String.
  EXPECT_EQ(Sprint(PoolKey{"a"}, PoolKey{"b"}), "/pools/a /pools/b");
  EXPECT_EQ(Sprintf("%#v", Rule{"Deny", {80}, std::nullopt}), R"(model.Rule{Action:"Deny", Ports:[]int{80}, Pool:<nil>})")
      << "Go syntax names the record's type and fields";
  // The enum's value 4 becomes the width, giving three spaces and 1. PoolKey prints as text, so it
  // is a BADWIDTH; it is still used up, and 2 then prints without padding.
  EXPECT_EQ(Sprintf("%*d|%*d", fixture::Level::kInfo, 1, PoolKey{"a"}, 2), "   1|%!(BADWIDTH)2")
      << "a '*' takes an operand that prints as one integer";
}

}  // namespace
}  // namespace nerova::stdx::gofmt
