/*
 * Checks the parsers and formatters in two ways: small tables with the expected values written
 * out, and large corpora whose answers come from a Go program. A corpus test fills two vectors in
 * step, an input line for Go and the answer this code gives to the same case, so line n of one
 * must always belong to line n of the other. The first letter of an input line selects the
 * operation: b, i and u for the parsers of booleans and integers, f for ParseFloat, g and h for
 * formatting a double and a float. The random parts use fixed seeds, so a failing line comes back
 * on the next run.
 */
#include "lib/std/gofmt/strconv.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/std/gofmt/format.h"
#include "lib/std/gofmt/quote.h"
#include "tests/support/reference_lines.h"
#include "tests/support/go_reference.h"

namespace nerova::stdx::gofmt {
namespace {

using tests::Hex;

// Turns a result into the line that is compared with Go's answer, such as "ok 31" for a value, or
// "err " and the quoted message for a failure. The wording must stay equal to what the Go program
// prints.
template <class T>
std::string Answer(const Result<T>& r) {
  if (!r) {
    return "err " + Quote(r.error().Message());
  }
  // std::to_string would take a bool as an int and give "1", so booleans get words of their own.
  if constexpr (std::is_same_v<T, bool>) {
    return *r ? "ok true" : "ok false";
  } else {
    return "ok " + std::to_string(*r);
  }
}

// Failures carry their kind, function and input, so callers can test them by type.
TEST(GofmtStrconv, FailuresAreTypedNumErrors) {
  struct Case {
    Result<int64_t> result;
    std::string_view func;
    NumErrorKind kind;
    std::string_view message;
  };
  // Each row breaks a single rule: 'a' is no decimal digit, 999 is above the 8-bit maximum of 127,
  // base 1 is below 2, and 65 bits are more than 64.
  const Case cases[] = {
      {ParseInt("12a", 10, 64), "ParseInt", NumErrorKind::kSyntax, R"(strconv.ParseInt: parsing "12a": invalid syntax)"},
      {ParseInt("999", 10, 8), "ParseInt", NumErrorKind::kRange, R"(strconv.ParseInt: parsing "999": value out of range)"},
      {ParseInt("1", 1, 64), "ParseInt", NumErrorKind::kBase, R"(strconv.ParseInt: parsing "1": invalid base 1)"},
      {ParseInt("1", 10, 65), "ParseInt", NumErrorKind::kBitSize, R"(strconv.ParseInt: parsing "1": invalid bit size 65)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // These two assertions end the test early, because error() needs a failed result and the lines
    // after the cast dereference e.
    ASSERT_FALSE(c.result);
    const auto* e = errors::As<NumError>(c.result.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Func(), c.func);
    EXPECT_EQ(e->Kind(), c.kind);
    EXPECT_EQ(c.result.error().Message(), c.message);
  }
  // The number itself would fit, so the sign alone causes the refusal. ParseInt accepts the same
  // sign.
  auto unsignedSign = ParseUint("+1", 10, 64);
  ASSERT_FALSE(unsignedSign);
  EXPECT_EQ(errors::As<NumError>(unsignedSign.error())->Kind(), NumErrorKind::kSyntax) << "ParseUint takes no sign";
  auto badBool = ParseBool("yes");
  ASSERT_FALSE(badBool);
  EXPECT_EQ(badBool.error().Message(), R"(strconv.ParseBool: parsing "yes": invalid syntax)");
}

// The base-0 prefixes, underscores and limits, pinned without the Go oracle.
TEST(GofmtStrconv, ParseIntBaseZeroForms) {
  // value_or(0) turns a failure into 0. No row here expects 0, so a refused text cannot pass by
  // accident.
  EXPECT_EQ(ParseInt("0x_1F", 0, 64).value_or(0), 31);
  EXPECT_EQ(ParseInt("-0o17", 0, 64).value_or(0), -15);
  EXPECT_EQ(ParseInt("017", 0, 64).value_or(0), 15) << "a bare leading 0 is octal";
  EXPECT_EQ(ParseInt("0b1_01", 0, 64).value_or(0), 5);
  EXPECT_EQ(ParseInt("1_000", 0, 64).value_or(0), 1000);
  // The magnitude 2^63 is one more than the largest int64_t, so it fits only with the minus sign.
  // A parser that read the digits into a signed value first would fail here.
  EXPECT_EQ(ParseInt("-9223372036854775808", 0, 64).value_or(0), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(ParseUint("18446744073709551615", 0, 64).value_or(0), std::numeric_limits<uint64_t>::max());
  // An underscore needs a digit, or a base prefix, before it and a digit after it. "0x" has no
  // digits at all, and "08" is octal by its leading 0, where 8 is no digit.
  for (std::string_view bad : {"1__0", "_1", "1_", "0x", "0x_", "08", "1_000x"}) {
    EXPECT_FALSE(ParseInt(bad, 0, 64)) << bad;
  }
  EXPECT_FALSE(ParseInt("1_000", 10, 64)) << "underscores need base 0";
}

// Writes v in a base up to 16, the size of the digit table. std::to_string takes no 128-bit
// integer, and 2^64 + 1 fits in nothing smaller. The lowest digit comes first and each later one
// goes in front: 255 in base 16 gives "f", then "ff". The do loop runs once even for 0, which
// gives "0" and not an empty text.
std::string Decimal(unsigned __int128 v, unsigned base = 10) {
  std::string out;
  do {
    out.insert(out.begin(), "0123456789abcdef"[static_cast<unsigned>(v % base)]);
    v /= base;
  } while (v != 0);
  return out;
}

// The texts for both integer parsers: picked edge forms, numbers around the limits, overlong
// numbers, random mixes and plain random integers. Many are valid in one base or size and refused
// in another, so the caller tries each under all its modes.
std::vector<std::string> IntegerTexts() {
  std::vector<std::string> texts = {"",     "+",    "-",    "0",     "-0",    "+0",    "00",     "0x",   "0X1f",
                                    "0o",   "0O17", "0b",   "0B101", "0_1",   "0x_f",  "0_x1",   "_0",   "0_",
                                    "1__2", "1_2",  "08",   "0o8",   "0b2",   "z",     "Z",      "0xG",  "+-1",
                                    "--1",  " 1",   "1 ",   "1.0",   "1e3",   "\xff" "1", "0x1_f_", "0b_1", "0o_7"};
  // Around each bit size's limits: 2^(bits-1) and 2^bits, one either side.
  for (int bits : {8, 16, 32, 64}) {
    // For 8 bits half is 128, so the values are 127, 128, 129, 255, 256 and 257, the edges of the
    // signed and the unsigned range. The 128-bit type is needed because 2 * half is 2^64 for the
    // last size.
    const unsigned __int128 half = static_cast<unsigned __int128>(1) << (bits - 1);
    for (const unsigned __int128 v : {half - 1, half, half + 1, 2 * half - 1, 2 * half, 2 * half + 1}) {
      const std::string text = Decimal(v);
      texts.push_back(text);
      texts.push_back("-" + text);
      texts.push_back("+" + text);
      texts.push_back("0x" + Decimal(v, 16));
    }
  }
  texts.push_back("99999999999999999999999");
  // This text and the next both overflow (the second at small sizes) and end in a bad character,
  // so they show which of the two errors is reported.
  texts.push_back("99999999999999999999x");
  texts.push_back("999x");
  std::mt19937_64 rng(42);
  constexpr std::string_view kAlphabet = "0123456789abcdefxXoObBzZ_+-";
  for (int i = 0; i < 1500; ++i) {
    // Lengths run from 0 to 8, so the empty text turns up here too.
    std::string s(rng() % 9, '0');
    for (char& c : s) {
      // Digits more often than the rest, so that many texts are valid.
      c = rng() % 2 ? static_cast<char>('0' + rng() % 10) : kAlphabet[rng() % kAlphabet.size()];
    }
    texts.push_back(std::move(s));
  }
  for (int i = 0; i < 500; ++i) {
    // The shift by 0 to 63 bits spreads the sizes from full 64-bit numbers down to 0 and -1.
    // Shifting a signed value keeps its sign, so both signs appear at all sizes.
    texts.push_back(std::to_string(static_cast<int64_t>(rng()) >> (rng() % 64)));
  }
  return texts;
}

// ParseBool, ParseInt and ParseUint agree with Go on values and error texts, for bases 0,
// 2, 10, 16 and 36, bit sizes 0 to 64 (2 and 5 too, where one digit exceeds the limit) and a
// few invalid ones.
TEST(GofmtStrconv, ParsersMatchGoOnCorpus) {
  NEROVA_REQUIRE_GO();
  std::vector<std::string> inputs;
  std::vector<std::string> ours;
  for (std::string_view s : {"1", "t", "T", "TRUE", "true", "True", "0", "f", "F", "FALSE", "false", "False", "",
                             "tRUE", "yes", "2", " true", "true\n"}) {
    // Texts such as " true" and "true\n" hold spaces and line breaks, which would upset a
    // line-based input, so they go through Hex.
    inputs.push_back("b " + Hex(s));
    ours.push_back(Answer(ParseBool(s)));
  }
  const std::vector<std::string> texts = IntegerTexts();
  struct Mode {
    int base;
    int bits;
  };
  // Bit size 0 stands for 64. With 2 bits the limits are 1 signed and 3 unsigned, and with 5 bits
  // they are 15 and 31, so a lone "9" or "z" (35 in base 36) is already out of range.
  const Mode modes[] = {{0, 64}, {0, 32}, {0, 16}, {0, 8}, {0, 0}, {10, 64}, {10, 32}, {10, 8}, {16, 64}, {2, 16}, {36, 64}, {10, 2}, {36, 5}};
  for (const std::string& s : texts) {
    for (const Mode& m : modes) {
      inputs.push_back(fmt::format("i {} {} {}", m.base, m.bits, Hex(s)));
      ours.push_back(Answer(ParseInt(s, m.base, m.bits)));
      inputs.push_back(fmt::format("u {} {} {}", m.base, m.bits, Hex(s)));
      ours.push_back(Answer(ParseUint(s, m.base, m.bits)));
    }
  }
  // "12" is a valid number in an ordinary base, so here only the base or the bit size can be the
  // cause of the failure.
  for (const Mode m : {Mode{1, 64}, Mode{37, 64}, Mode{-1, 64}, Mode{10, 65}, Mode{10, -1}}) {
    inputs.push_back(fmt::format("i {} {} {}", m.base, m.bits, Hex("12")));
    ours.push_back(Answer(ParseInt("12", m.base, m.bits)));
    inputs.push_back(fmt::format("u {} {} {}", m.base, m.bits, Hex("12")));
    ours.push_back(Answer(ParseUint("12", m.base, m.bits)));
  }
  // The whole corpus goes to Go in one call, not one call for each text. The assertion below must
  // come before *goOut is read.
  auto goOut = tests::RunGoReferenceFiles({"lib/std/gofmt/testdata/strconv.go", "tests/support/testdata/excerpt.go"},
                                          tests::JoinLines(inputs));
  ASSERT_TRUE(goOut) << goOut.error();
  EXPECT_TRUE(tests::SameLines(inputs, ours, *goOut));
}

// Gives a double as its bits in hex, so that a difference in the last bit, or between 0 and -0,
// shows up: 0.25 becomes "ok 3fd0000000000000".
std::string FloatAnswer(const Result<double>& r) {
  if (!r) {
    return "err " + Quote(r.error().Message());
  }
  // Many bit patterns are NaN, and the two languages need not choose the same one, so they all
  // become one word.
  if (std::isnan(*r)) {
    return "ok NaN";
  }
  return fmt::format("ok {:x}", std::bit_cast<uint64_t>(*r));
}

// The forms ParseFloat reads and refuses, pinned without the oracle.
TEST(GofmtStrconv, ParseFloatForms) {
  struct Row {
    std::string_view text;
    double want;
  };
  // "010" is ten here, while ParseInt with base 0 reads a leading 0 as octal. "0X1.8P1" is 1.5 * 2
  // = 3, and the exponent of "0x1p1_0" is 10, which gives 1024. The texts with e-400 are too small
  // for a double and become zeros that keep their sign.
  const Row accepted[] = {
      {"1.5", 1.5},       {"-2", -2},         {"3e2", 300},       {".5", 0.5},          {"5.", 5},
      {"+1E-2", 0.01},    {"0x1p-2", 0.25},   {"0X1.8P1", 3},     {"0x_1_0p0", 16},     {"0x1p1_0", 1024},   {"1_000.5", 1000.5},
      {"1e-400", 0},      {"-1e-400", -0.0},  {"010", 10},        {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"Inf", std::numeric_limits<double>::infinity()},          {"-infinity", -std::numeric_limits<double>::infinity()},
  };
  for (const Row& row : accepted) {
    SCOPED_TRACE(row.text);
    auto got = ParseFloat(row.text);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, row.want);
    // -0.0 == 0.0 holds, so the comparison above cannot tell the two zeros apart.
    EXPECT_EQ(std::signbit(*got), std::signbit(row.want));
  }
  // NaN is not equal to itself, so it cannot be a row of the table above.
  auto nan = ParseFloat("nAn");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
  // A hexadecimal mantissa without a binary exponent ("0x1", "0x1.8") is refused, and so is a sign
  // before nan, although inf may have one.
  for (std::string_view bad : {"", "+", ".", "e5", "1e", "1e+", "1__0", "_1", "0x1", "0x1.8", "0xp1", "0x1_p0", "0x1p_1",
                               "+nan", "infin", "1.5 ", " 1.5", "1.2.3", "0x1p1_"}) {
    auto got = ParseFloat(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(errors::As<NumError>(got.error())->Kind(), NumErrorKind::kSyntax) << bad;
  }
  // A number beyond the largest double is a failure and is not returned as infinity. Only the text
  // "inf" in its spellings gives that.
  auto huge = ParseFloat("1e400");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().Message(), R"(strconv.ParseFloat: parsing "1e400": value out of range)");
}

// The texts for ParseFloat: hand-picked edges, random mixes of characters, and random doubles
// written in decimal and in hexadecimal form.
std::vector<std::string> FloatTexts() {
  // Many rows sit on rounding borders. Half the smallest subnormal, 2^-1075, lies between
  // 2.4703282292062327e-324 and 2.4703282292062328e-324, so the first rounds to 0 and the second
  // does not. 1.7976931348623158e308 still rounds down to the largest double, while
  // 1.7976931348623159e308 overflows. 0x1.fffffffffffff8p1023 is the exact tie between the largest
  // double and 2^1024.
  std::vector<std::string> texts = {
      "",       "0",       "-0",        "+0",        "00",       "1",        "1.",       ".1",       ".",
      "1e5",    "1E+5",    "1e-5",      "1e",        "e1",       "1e+",      "1.5e308",  "1.8e308",  "-1.8e308",
      "4.9e-324", "2.4703282292062327e-324", "2.4703282292062328e-324", "2e-324", "1e-400", "-1e-400",
      "1e99999999999999999999", "1e-99999999999999999999", "0e99999999999999999999",
      "1.7976931348623157e308", "1.7976931348623158e308", "1.7976931348623159e308",
      "179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207096330286416692887910946555547851940402630657488671505820681908902000708383676273854845817711531764475730270069855571366959622842914819860834936475292719074168444365510704342711559699508093042880177904174497792",
      "0x1p0",  "0x1P-2",  "0X1.8p1",   "0x.8p1",    "0x1.p1",   "0xp1",     "0x1",      "0x1.8",    "0x_1p0",
      "0x1_0p0", "0x1__0p0", "0x1_p0",   "0x1p_1",    "0x1p1_0",  "0x1p1_",   "0x1p+_1",  "0x1_.8p0", "0x1._8p0",
      "0x1p1024", "0x1p1023", "0x1.fffffffffffffp1023", "0x1.fffffffffffff8p1023", "0x1p-1074", "0x1p-1075",
      "0x1.8p-1075", "0x1p-2000", "0x0p99999", "0xg", "0x", "0x.p1", "-0x1p0", "+0x1p0",
      "1_0",    "1_0.5",   "_1",        "1_",        "1.5_",     "inf",      "+inf",     "-inf",     "Inf",
      "INFINITY", "infinity", "+Infinity", "infin",  "infinit",  "in",       "nan",      "NaN",      "+nan",
      "-nan",   "nanx",    "1.5 ",      " 1.5",      "1.5\n",   "1,5",      "1.2.3",    "0.000000000000000000000000000001e30",
      "123456789012345678901234567890", ".000000000000000000000000000000000001", "1e+0308", "1e-0308",
      "1\xff",  "\xef\xbc\x91",
  };
  std::mt19937_64 rng(7);
  // Besides digits, the mix holds exponent marks, the hex prefix letter, signs, underscores and
  // letters of inf and nan.
  constexpr std::string_view kAlphabet = "0123456789.eEpPxX_+-abcfinIN";
  for (int i = 0; i < 3000; ++i) {
    std::string s(1 + rng() % 10, '0');
    for (char& c : s) {
      c = rng() % 2 ? static_cast<char>('0' + rng() % 10) : kAlphabet[rng() % kAlphabet.size()];
    }
    texts.push_back(std::move(s));
  }
  for (int i = 0; i < 1000; ++i) {
    // Shortest forms of random doubles read back exactly.
    texts.push_back(FormatG(std::bit_cast<double>(rng())));
    // The hexadecimal form states the bits exactly, so this tests that path with full-length
    // mantissas and no decimal rounding.
    texts.push_back(fmt::format("{:a}", std::bit_cast<double>(rng())));
  }
  return texts;
}

// ParseFloat agrees with Go on the value's bits or the error text over edge texts and
// random mixes of digits, points, exponents, prefixes and underscores.
TEST(GofmtStrconv, ParseFloatMatchesGoOnCorpus) {
  NEROVA_REQUIRE_GO();
  std::vector<std::string> inputs;
  std::vector<std::string> ours;
  for (const std::string& s : FloatTexts()) {
    inputs.push_back("f " + Hex(s));
    ours.push_back(FloatAnswer(ParseFloat(s)));
  }
  auto goOut = tests::RunGoReferenceFiles({"lib/std/gofmt/testdata/strconv.go", "tests/support/testdata/excerpt.go"},
                                          tests::JoinLines(inputs));
  ASSERT_TRUE(goOut) << goOut.error();
  EXPECT_TRUE(tests::SameLines(inputs, ours, *goOut));
}

// FormatG pins Go's exponent switch points without the oracle.
TEST(GofmtStrconv, FormatGShortestForms) {
  // The decimal exponent decides the form, not the number of digits. 123456 has exponent 5 and
  // stays plain, 1234567 has exponent 6 and switches but keeps its seven digits. At the small end
  // 0.0001 has exponent -4 and stays plain, while 1.5e-5 has -5.
  EXPECT_EQ(FormatG(1e6), "1e+06");
  EXPECT_EQ(FormatG(123456.0), "123456");
  EXPECT_EQ(FormatG(1234567.0), "1.234567e+06");
  EXPECT_EQ(FormatG(0.0001), "0.0001");
  EXPECT_EQ(FormatG(1.5e-5), "1.5e-05");
  EXPECT_EQ(FormatG(-0.0), "-0");
  // Widened to double, 0.1f would print as 0.10000000149011612, so this fails if the float
  // overload merely forwards to the double one.
  EXPECT_EQ(FormatG(0.1f), "0.1") << "float32 has its own shortest digits";
  EXPECT_EQ(FormatG(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(FormatG(std::nan("")), "NaN");
}

// The doubles for the formatting test: special values, numbers near the switch to exponent form,
// powers of ten, random bit patterns and short decimals.
std::vector<double> FloatCorpus() {
  std::vector<double> values = {0.0,
                                -0.0,
                                1.0,
                                0.1,
                                0.5,
                                1.5,
                                2.5,
                                0.125,
                                1.0 / 3,
                                2.0 / 3,
                                123456.0,
                                1234567.0,
                                999999.0,
                                999999.5,
                                9999995.0,
                                std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::lowest(),
                                std::numeric_limits<double>::epsilon(),
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN()};
  // Powers of ten and their neighbours, over the whole exponent range.
  for (int e = -324; e <= 308; ++e) {
    // The ends of the range are included on purpose as they fall: 1e-324 reads as 0, whose upper
    // neighbour is the smallest subnormal, and at e = 308 the product -p * 5 overflows to minus
    // infinity.
    const double p = std::strtod(fmt::format("1e{}", e).c_str(), nullptr);
    values.push_back(p);
    // A value one step from a power of ten usually needs many digits where the power itself needs
    // one.
    values.push_back(std::nextafter(p, 0.0));
    values.push_back(std::nextafter(p, std::numeric_limits<double>::infinity()));
    values.push_back(-p * 5);
  }
  std::mt19937_64 rng(1);
  for (int i = 0; i < 3000; ++i) {
    values.push_back(std::bit_cast<double>(rng()));  // any bit pattern: subnormals, NaNs, huge
  }
  // The values run from -1000 to 999.999 in steps of 0.001. The remainder is cast to a signed type
  // before the subtraction, as an unsigned one would wrap below zero.
  for (int i = 0; i < 1000; ++i) {
    // Short decimals, where rounding ties and trailing zeros show.
    values.push_back(static_cast<double>(static_cast<int64_t>(rng() % 2000000) - 1000000) / 1000);
  }
  return values;
}

// FormatG, %v and the fixed-precision verbs agree with Go on random doubles (subnormals,
// NaN, infinities and -0 included) and on powers of ten around every exponent.
TEST(GofmtStrconv, FloatFormsMatchGoOnCorpus) {
  NEROVA_REQUIRE_GO();
  std::vector<std::string> inputs;
  std::vector<std::string> ours;
  for (const double x : FloatCorpus()) {
    // Go receives the bits and not a decimal text, so both sides format the very same number and
    // no parser has a part in the result.
    inputs.push_back(fmt::format("g {:x}", std::bit_cast<uint64_t>(x)));
    // The format has nine verbs and x is passed nine times. A change to this list needs the same
    // change in the Go program that answers the g lines.
    ours.push_back(FormatG(x) + " " + Sprint(x) + " " +
                   Sprintf("%.3e|%.2f|%.5g|%e|%G|%.0f|%.17g|%+.1g|%10.3v", x, x, x, x, x, x, x, x, x));
  }
  std::mt19937_64 rng(2);
  for (int i = 0; i < 2000; ++i) {
    // The cast keeps the low 32 bits of the draw, so subnormals, infinities and NaNs of the float
    // type can occur.
    const auto f = std::bit_cast<float>(static_cast<uint32_t>(rng()));
    inputs.push_back(fmt::format("h {:x}", std::bit_cast<uint32_t>(f)));
    ours.push_back(FormatG(f) + " " + Sprint(f));
  }
  auto goOut = tests::RunGoReferenceFiles({"lib/std/gofmt/testdata/strconv.go", "tests/support/testdata/excerpt.go"},
                                          tests::JoinLines(inputs));
  ASSERT_TRUE(goOut) << goOut.error();
  EXPECT_TRUE(tests::SameLines(inputs, ours, *goOut));
}

}  // namespace
}  // namespace nerova::stdx::gofmt
