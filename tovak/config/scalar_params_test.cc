/*
 * Checks how scalar configuration parameters turn raw text into typed values or error messages,
 * and how they describe themselves in a schema. Tests build parameters through Named or
 * FromKeyword, set fields such as ranges, flags or bounds where needed, then pass a table of rows
 * to ExpectParses. In a row, a second text starting with "=" is the formatted value wanted, and
 * other text is the failure message. Formatted text can hide the type held, so some tests also
 * look into the returned variant.
 */
#include "tovak/config/scalar_params.h"

#include "platform/log/faulty_writer.h"
#include "tovak/config/keywords.h"
#include "tovak/config/param_testing.h"

#include <gtest/gtest.h>

#include <string>

namespace nerova::tovak::config {
namespace {

using testing::ExpectParses;
using testing::Failures;
using testing::FromKeyword;
using testing::Named;
using testing::ParseRow;

// The keyword's parameter, named P.

TEST(BoolParam, WordsInAnyCase) {
  // The word list is closed: "OFF" is no boolean although "no" and "F" are. Blanks are not
  // trimmed, and empty text is an error, not false.
  const ParseRow rows[] = {{"Yes", "=true"},
                           {"T", "=true"},
                           {"1", "=true"},
                           {"no", "=false"},
                           {"F", "=false"},
                           {"0", "=false"},
                           {"OFF", "invalid boolean"},
                           {" true", "invalid boolean"},
                           {"", "invalid boolean"}};
  ExpectParses(Named<BoolParam>("P"), rows);
  ExpectParses(Named<BoolPtrParam>("P"), rows);
  // The rows above expect the same text from both parameter types, so only reading the variant
  // shows that BoolPtrParam yields an optional. A set false must stay distinct from an unset
  // value.
  auto present = Named<BoolPtrParam>("P").Parse("n");
  ASSERT_TRUE(present);
  EXPECT_EQ(std::get<std::optional<bool>>(*present), std::optional<bool>(false)) << "a present optional";
  EXPECT_EQ(Named<BoolParam>("P").SchemaDescription(),
            "Boolean: `true`, `1`, `yes`, `y`, `t` accepted as True; `false`, `0`, `no`, `n`, `f` accepted (case "
            "insensitively) as False.");
}

TEST(IntParam, BasesRangesAndDescriptions) {
  auto port = Named<IntParam>("P");
  port.ranges = {{0, 65535}};
  // The prefix picks the base: "0x1F" is 16 + 15 = 31, "010" is octal 8 and "0b11" is 3. Text that
  // is no integer gives "invalid int", while an integer outside the range gives a message naming
  // the bound it broke.
  const ParseRow portRows[] = {{"0x1F", "=31"},
                               {"010", "=8"},
                               {"1_000", "=1000"},
                               {"0b11", "=3"},
                               {"65536", "value must be at most 65535"},
                               {"-1", "value must be at least 0"},
                               {"1.5", "invalid int"},
                               {" 1", "invalid int"},
                               {"", "invalid int"}};
  ExpectParses(port, portRows);
  EXPECT_EQ(port.SchemaDescription(), "Integer: [0,65535]");

  auto any = Named<IntParam>("P");
  // With no ranges set, both ends of int64 are accepted. One past the top is a parse failure and
  // is not clamped.
  const ParseRow anyRows[] = {{"9223372036854775807", "=9223372036854775807"},
                              {"-9223372036854775808", "=-9223372036854775808"},
                              {"9223372036854775808", "invalid int"}};
  ExpectParses(any, anyRows);
  EXPECT_EQ(any.SchemaDescription(), "Integer");

  // "int(0,9999)": two open-ended ranges.
  auto several = Named<IntParam>("P");
  // A value needs to lie in just one range: 5 passes through the first though it is below 9999.
  // With several ranges the failure lists them all instead of naming one bound. The message prints
  // the int64 maximum in digits, while the description writes it as 2^63-1.
  several.ranges = {{0, kMaxInt64}, {9999, kMaxInt64}};
  const ParseRow severalRows[] = {{"5", "=5"},
                                  {"-5", "value must be one of 0-9223372036854775807 9999-9223372036854775807"}};
  ExpectParses(several, severalRows);
  EXPECT_EQ(several.SchemaDescription(), "Integer: [0,2^63-1], [9999,2^63-1]");
  // A range with equal ends is printed as one number, so {-1, -1} appears as "-1". The value 3
  // falls in the gap between the two ranges and is refused.
  several.ranges = {{-1, -1}, {5, 10}};
  const ParseRow singleRows[] = {{"-1", "=-1"}, {"3", "value must be one of -1 5-10"}};
  ExpectParses(several, singleRows);

  auto negative = Named<IntParam>("P");
  // The power notation is kept for the int64 limits; other bounds, such as -1 and 5, are printed
  // as plain numbers.
  negative.ranges = {{-1, kMaxInt64}};
  EXPECT_EQ(negative.SchemaDescription(), "Integer: [-1,2^63-1]");
  negative.ranges = {{kMinInt64, 5}};
  EXPECT_EQ(negative.SchemaDescription(), "Integer: [-2^63,5]");
}

TEST(Int32Param, ThirtyTwoBits) {
  // The sign comes before the base prefix, so "-0x80000000" is -2^31, the lowest value allowed.
  // 2147483648 is 2^31, one past the top, and gets the same message as text that is no number.
  const ParseRow rows[] = {{"-0x80000000", "=-2147483648"},
                           {"2147483647", "=2147483647"},
                           {"2147483648", "invalid 32-bit int"},
                           {"x", "invalid 32-bit int"}};
  auto p = Named<Int32Param>("P");
  ExpectParses(p, rows);
  // The variant must hold int32_t itself: std::get with another integer type would throw, and the
  // formatted text cannot show the difference.
  EXPECT_TRUE(std::holds_alternative<int32_t>(*p.Parse("7")));
  EXPECT_EQ(p.SchemaDescription(), "Integer: [-2147483648,2147483647]");
}

TEST(FloatParam, GoFloatTexts) {
  // "0x1p-2" is a hexadecimal float, 1 * 2^-2 = 0.25. Infinity may be written out, but "1e400",
  // too large for a double, fails instead of turning into infinity.
  const ParseRow rows[] = {{"1.5", "=1.5"},
                           {"-2", "=-2"},
                           {"3e2", "=300"},
                           {"0x1p-2", "=0.25"},
                           {"Inf", "=+Inf"},
                           {"nan", "=NaN"},
                           {"1e400", "invalid float"},
                           {" 1", "invalid float"},
                           {"1,5", "invalid float"}};
  auto p = Named<FloatParam>("P");
  ExpectParses(p, rows);
  EXPECT_EQ(p.SchemaDescription(), "Floating point number");
}

// Seconds become nanoseconds truncated toward zero; bounds apply to the whole seconds; NaN
// fails, and values whose nanoseconds overflow saturate instead of wrapping.
TEST(SecondsParam, DurationsAndBounds) {
  auto free = Named<SecondsParam>("P");
  // "0.0000000019" is 1.9ns and truncates to 1ns. "1e10" seconds fits the default int64 bounds,
  // but its 1e19ns exceeds 2^63-1, so the duration saturates. "1e300" and the infinities already
  // break the bounds on whole seconds and therefore fail.
  const ParseRow freeRows[] = {
      {"1.5", "=1.5s"},
      {"-3", "=-3s"},
      {"1e2", "=1m40s"},
      {"0.0000000019", "=1ns"},
      {"abc", "invalid float"},
      {"NaN", "invalid float"},
      {"1e10", "=2562047h47m16.854775807s"},
      {"-1e10", "=-2562047h47m16.854775808s"},
      {"Inf", "value must be at most 9223372036854775807"},
      {"-Inf", "value must be at least -9223372036854775808"},
      {"1e300", "value must be at most 9223372036854775807"},
  };
  ExpectParses(free, freeRows);
  EXPECT_EQ(free.SchemaDescription(), "Seconds (floating point)");

  auto bounded = Named<SecondsParam>("P");
  // Equal bounds show that the check uses truncated seconds: 0.9 counts as 0 and is too small, 1.9
  // counts as 1 and passes, 2 is too large. The accepted value keeps its fraction, 1.9s.
  bounded.min = 1;
  bounded.max = 1;
  const ParseRow boundedRows[] = {
      {"0.9", "value must be at least 1"}, {"1.9", "=1.9s"}, {"2", "value must be at most 1"}};
  ExpectParses(bounded, boundedRows);
  EXPECT_EQ(bounded.SchemaDescription(), "Seconds (floating point) between 1 and 1");
}

TEST(MillisParam, Milliseconds) {
  // Infinity and "-1e300" saturate here, whereas SecondsParam refuses them through its bounds. NaN
  // still fails.
  const ParseRow rows[] = {{"0.5", "=500µs"},
                           {"1500", "=1.5s"},
                           {"nan", "invalid float"},
                           {"inf", "=2562047h47m16.854775807s"},
                           {"-1e300", "=-2562047h47m16.854775808s"}};
  auto p = Named<MillisParam>("P");
  ExpectParses(p, rows);
  EXPECT_EQ(p.SchemaDescription(), "Milliseconds (floating point)");
}

// The text keywords check the whole text against their fixed patterns.
TEST(RegexpParam, FixedPatterns) {
  // One text keyword with its rows and its expected schema description; an empty description means
  // that it is not compared.
  struct Keyword {
    std::string_view keyword;
    std::vector<ParseRow> rows;
    std::string_view description;
  };
  // The log-rate pattern wants a first digit of 1 to 9 and at most three more, so "0/day" and the
  // five digits of "10000/hour" fail, while the optional group lets empty text through.
  // "0123456789abcdef" has 16 characters, one more than a Linux interface name can hold.
  const Keyword keywords[] = {
      {"string", {{"any text", "=any text"}, {"", "="}, {"a\nb", "invalid string"}}, "String"},
      {"hostname",
       {{"node-1.example_x", "=node-1.example_x"}, {"a b", "invalid hostname"}, {"", "invalid hostname"}},
       "String matching regex `^[a-zA-Z0-9_.-]+$`"},
      {"log-rate",
       {{"", "="},
        {"10/second", "=10/second"},
        {"0/day", "invalid log rate limit"},
        {"10000/hour", "invalid log rate limit"}},
       "String matching regex `^([1-9]\\d{0,3}/(?:second|minute|hour|day))?$`"},
      {"authority", {{"host:9091", "=host:9091"}, {"http://h:1", "invalid URL authority"}}, ""},
      {"iface-list", {{"eth0,eth1", "=eth0,eth1"}, {"eth0,", "invalid Linux interface name"}}, ""},
      {"log-prefix", {{"", "="}, {"nerova-drop: %k", "=nerova-drop: %k"}, {"a;b", "invalid log prefix"}}, ""},
      {"iface-param", {{"eth0.100", "=eth0.100"}, {"0123456789abcdef", "invalid Linux interface parameter"}}, ""},
      {"host-address", {{"::1", "=::1"}, {"", "invalid host address"}}, ""},
  };
  for (const Keyword& k : keywords) {
    // Names the keyword in failures, since the assertions in this loop are shared by all of them.
    SCOPED_TRACE(k.keyword);
    const auto p = FromKeyword<RegexpParam>(k.keyword);
    ExpectParses(p, k.rows);
    if (!k.description.empty()) {
      EXPECT_EQ(p.SchemaDescription(), k.description);
    }
  }
  EXPECT_EQ(FromKeyword<RegexpParam>("string").regexp, FromKeyword<RegexpParam>("string").regexp)
      << "every string parameter shares one pattern";
}

TEST(RegexpPatternParam, PatternsAndAbsence) {
  auto nilOnEmpty = Named<RegexpPatternParam>("P");
  // With this flag, empty text means that no pattern is set; without it, as in the second half of
  // the test, it is compiled like other text.
  nilOnEmpty.flags = {"nil-on-empty"};
  const ParseRow rows[] = {{"", "=<nil>"}, {"^veth.*", "=^veth.*"}, {"(", "invalid regexp"}, {"\\C", "invalid regexp"}};
  ExpectParses(nilOnEmpty, rows);
  EXPECT_TRUE(nilOnEmpty.Parse("")->IsAbsent());

  auto plain = Named<RegexpPatternParam>("P");
  auto everything = plain.Parse("");
  ASSERT_TRUE(everything);
  // This reference points into `everything`, which has to outlive it. An empty pattern matches at
  // the start of any text, hence the match below.
  const Regexp& re = std::get<Regexp>(*everything);
  ASSERT_NE(re, nullptr) << "without the flag the empty text is a pattern";
  EXPECT_TRUE(stdx::regexp::Matches(re, "anything"));
  EXPECT_EQ(plain.SchemaDescription(), "Regular expression");
}

TEST(IpParams, FamiliesAndForms) {
  // An IPv4-mapped address counts as IPv4 and prints in dotted form. A valid address of the other
  // family gets its own message, while octets with leading zeros, octets above 255 and trailing
  // blanks are "invalid IP".
  const ParseRow v4[] = {{"10.0.0.1", "=10.0.0.1"},          {"::ffff:10.0.0.1", "=10.0.0.1"},
                         {"fd00::1", "not an IPv4 address"}, {"10.0.0.256", "invalid IP"},
                         {"010.0.0.1", "invalid IP"},        {"abc", "invalid IP"},
                         {"10.0.0.1 ", "invalid IP"}};
  ExpectParses(Named<Ipv4Param>("P"), v4);
  // The mapped form is refused here, so no text in these tables is accepted by both families. An
  // address with a zone, such as "%eth0", does not parse.
  const ParseRow v6[] = {{"fd00::1", "=fd00::1"},
                         {"10.0.0.1", "not an IPv6 address"},
                         {"::ffff:10.0.0.1", "not an IPv6 address"},
                         {"fe80::1%eth0", "invalid IP"}};
  ExpectParses(Named<Ipv6Param>("P"), v6);

  // Two spellings of one address must give equal values, so a changed spelling alone does not look
  // like a changed setting.
  auto mapped = Named<Ipv4Param>("P").Parse("::ffff:10.0.0.1");
  auto plain = Named<Ipv4Param>("P").Parse("10.0.0.1");
  ASSERT_TRUE(mapped && plain);
  EXPECT_EQ(std::get<net::IP>(*plain).Size(), 16u) << "held in the IPv4-mapped form";
  EXPECT_EQ(*mapped, *plain);
  EXPECT_EQ(Named<Ipv4Param>("P").SchemaDescription(), "IPv4 address");
  EXPECT_EQ(Named<Ipv6Param>("P").SchemaDescription(), "IPv6 address");
}

TEST(MarkBitmaskParam, TwoBitsAtLeast) {
  platform::log::LogCapture capture;
  // "3" has exactly two bits set and is the smallest mark allowed, while "0x1" has one.
  // "0x100000000" is 2^32, one past 32 bits, and negative numbers are refused instead of being
  // wrapped into range.
  const ParseRow rows[] = {{"0xffff0000", "=4294901760"},
                           {"3", "=3"},
                           {"0x1", "invalid mark: needs to have 2 bits set"},
                           {"0x100000000", "invalid mark: should be 32-bit int"},
                           {"-3", "invalid mark: should be 32-bit int"}};
  auto p = Named<MarkBitmaskParam>("P");
  ExpectParses(p, rows);
  // The backslashes are part of the expected text, because the log line quotes its message and
  // escapes the quotes inside.
  EXPECT_NE(capture.Lines().find(R"(Failed to parse \"0x100000000\" as an int: )"), std::string::npos)
      << capture.Lines();
  EXPECT_EQ(p.SchemaDescription(),
            "32-bit bitmask (hex or deccimal allowed) with at least 2 bits set, example: `0xffff0000`");
}

TEST(OneofListParam, OptionsInAnyCase) {
  auto p = Named<OneofListParam>("P");
  p.lowerCaseOptionsToCanonical = {{"enabled", "Enabled"}, {"disabled", "Disabled"}};
  const ParseRow rows[] = {{"ENABLED", "=Enabled"},
                           {"D\u0130SABLED", "=Disabled"},
                           {"on", "unknown option"},
                           {" Enabled", "unknown option"}};
  ExpectParses(p, rows);
  EXPECT_EQ(p.SchemaDescription(), "One of: `Disabled`, `Enabled`");
}

TEST(RegionParam, DnsLabelsOf46BytesAtMost) {
  constexpr std::string_view kLabelMessage =
      "The value of OpenstackRegion must be a valid DNS label; a lowercase RFC 1123 label must consist of lower case "
      "alphanumeric characters or '-', and must start and end with an alphanumeric character (e.g. 'my-name',  or "
      "'123-abc', regex used for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?')";
  const std::string longest(46, 'a');
  const std::string longestWant = "=" + longest;
  const std::string tooLong(47, 'a');
  // 46 bytes pass and 47 get the length message. A dot has a message of its own, while capitals
  // and empty text fail the label pattern.
  const ParseRow rows[] = {
      {"region-one", "=region-one"},
      {longest, longestWant},
      {tooLong, "the value of OpenstackRegion must be 46 chars or fewer"},
      {"RegionOne", kLabelMessage},
      {"", kLabelMessage},
      {"a.b", "The value of OpenstackRegion must be a valid DNS label; must not contain dots"},
  };
  platform::log::LogCapture capture;
  auto p = Named<RegionParam>("P");
  ExpectParses(p, rows, Failures::kUnwrapped);
  EXPECT_NE(capture.Lines().find("Region"), std::string::npos);
  EXPECT_EQ(p.SchemaDescription(), "OpenStack region name (must be a valid DNS label)");
}

// Numbers of 0 to 63 are numeric DSCPs; names match in any case and take the table's spelling,
// except that a name with blanks around it is kept as written; validation errors are unwrapped.
TEST(DSCPParam, NumbersAndNames) {
  // Numbers are decimal even with a leading zero: "063" is 63, unlike the octal reading in
  // IntParam. U+017F, the long s, folds to "S", so that row finds CS1. Empty text is treated as a
  // name, which leaves the message starting with a blank.
  const ParseRow rows[] = {{"46", "=46"},
                           {"063", "=63"},
                           {"ef", "=EF"},
                           {"c\u017f1", "=CS1"},
                           {" af11 ", "= af11 "},
                           {"64", "DSCP must be between 0 and 63"},
                           {"255", "DSCP must be between 0 and 63"},
                           {"AF44", "AF44 is not a valid DSCP value"},
                           {"", " is not a valid DSCP value"}};
  auto p = Named<DSCPParam>("P");
  ExpectParses(p, rows, Failures::kUnwrapped);
  auto number = p.Parse("46");
  ASSERT_TRUE(number);
  // 46 and EF stand for the same code point, but the value records whether a number or a name was
  // written, so each is compared with its own factory.
  EXPECT_EQ(std::get<api::numorstring::DSCP>(*number), api::numorstring::DSCP::FromNumber(46));
  EXPECT_EQ(std::get<api::numorstring::DSCP>(*p.Parse("ef")), api::numorstring::DSCP::FromName("EF"));
  EXPECT_EQ(p.SchemaDescription(),
            "Numeric value: An integer from 0 to 63, representing the 6-bit DSCP code directly; Named value: A "
            "case-insensitive string corresponding to a standardized DSCP name (e.g., \"CS0\", \"AF11\", \"AF21\", "
            "\"EF\", etc.) as defined in the IANA registry for Differentiated Services Field Codepoints.");
}

}  // namespace
}  // namespace nerova::tovak::config
