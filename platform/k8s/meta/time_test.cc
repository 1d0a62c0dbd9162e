/*
 * Covers the API time from four sides: its JSON form, its refusal of bad input, its construction
 * from clock times, and its agreement with Go. The fixed cases compare against known Unix seconds,
 * while the Go comparison feeds one list of inputs to both implementations and compares the
 * combined output as a single string.
 */
#include "platform/k8s/meta/time.h"

#include "lib/std/clock/fake_clock.h"
#include "lib/std/json/json.h"
#include "tests/support/go_reference.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace nerova::platform::k8s::meta {
namespace {

namespace json = stdx::json;
using namespace std::chrono_literals;

// Holds one plain and one optional time, both marked to be omitted when empty, to show which of
// them really is left out.
struct Stamped {
  Time at{};
  std::optional<Time> maybe{};
  static constexpr auto JsonFields() {
    return json::Fields("Stamped", json::Field("at", &Stamped::at, json::kOmitEmpty),
                        json::Field("maybe", &Stamped::maybe, json::kOmitEmpty));
  }
};

// The zero time is null even under omitempty (Time is a struct to Go); others are whole UTC seconds.
TEST(Time, JsonForm) {
  EXPECT_EQ(*json::Encode(Time{}), "null");
  EXPECT_EQ(*json::Encode(Time::FromUnix(1709296205)), R"("2024-03-01T12:30:05Z")");
  EXPECT_EQ(*json::Encode(Time::FromUnix(0)), R"("1970-01-01T00:00:00Z")") << "the epoch is not the zero time";
  EXPECT_EQ(*json::Encode(Time::FromUnix(-1)), R"("1969-12-31T23:59:59Z")");
  EXPECT_EQ(*json::Encode(Stamped{}), R"({"at":null})");
  // An optional that holds the zero time is written as null, but null decodes to an empty optional
  // below, so this state does not survive a round trip.
  EXPECT_EQ(*json::Encode(Stamped{.maybe = Time{}}), R"({"at":null,"maybe":null})");

  // Fraction and offset together: 14:30:05.75 at +02:00 drops the .75 and becomes 12:30:05 UTC.
  auto back = json::Decode<Stamped>(R"({"at":"2024-03-01T14:30:05.75+02:00","maybe":null})");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->at, Time::FromUnix(1709296205));
  EXPECT_FALSE(back->maybe.has_value());

  auto zero = json::Decode<Stamped>(R"({"at":null,"maybe":"1970-01-01T00:00:00Z"})");
  ASSERT_TRUE(zero) << zero.error();
  EXPECT_TRUE(zero->at.IsZero());
  EXPECT_EQ(zero->maybe, Time::FromUnix(0));
}

// Values that are not an RFC 3339 string are refused with an error naming the field.
TEST(Time, RefusesBadJson) {
  // A number, an empty string, a date without a time and an object: the first and last fail as
  // non-strings, the other two in ParseTime.
  for (std::string_view text : {R"({"at":5})", R"({"at":""})", R"({"at":"2024-03-01"})", R"({"at":{}})"}) {
    SCOPED_TRACE(text);
    auto got = json::Decode<Stamped>(text);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Message().find("Stamped.at"), std::string::npos) << got.error();
  }
}

// Construction from clock times drops the fraction (towards the past), and order follows the instant.
TEST(Time, ClockTimesAndOrder) {
  const stdx::clock::FakeClock clock(stdx::clock::WallTime(1709296205s + 750ms));
  EXPECT_EQ(Time::Now(clock), Time::FromUnix(1709296205));
  EXPECT_EQ(Time::Now(clock).TimePoint(), std::chrono::sys_seconds(1709296205s));
  EXPECT_EQ(Time(std::chrono::system_clock::time_point(1500ms)).Unix(), 1);
  // Rounding is down, not towards zero: -1.5 seconds becomes -2, where plain truncation would give
  // -1.
  EXPECT_EQ(Time(std::chrono::system_clock::time_point(-1500ms)).Unix(), -2);

  EXPECT_TRUE(Time{}.IsZero());
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
  EXPECT_EQ(Time{}.Unix(), -62135596800) << "Go's zero time";
  EXPECT_EQ(Time{}.RFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_LT(Time{}, Time::FromUnix(-1));
  EXPECT_LT(Time::FromUnix(10), Time::FromUnix(11));
  // The dropped 999 ms plays no part in equality.
  EXPECT_EQ(Time::FromUnix(10), Time(std::chrono::system_clock::time_point(10s + 999ms)));
  // Far instants still get a text (years past 9999 are written in full, as Go does).
  EXPECT_EQ(Time::FromUnix(std::numeric_limits<int64_t>::max()).RFC3339(), "292277026596-12-04T15:30:07Z");
  // The smallest count takes the negative-day path; only the presence of a text is checked, not
  // its value.
  EXPECT_FALSE(Time::FromUnix(std::numeric_limits<int64_t>::min()).RFC3339().empty());
}

// Parsing and formatting agree with Go's time package on a corpus of texts.
TEST(Time, MatchesGo) {
  NEROVA_REQUIRE_GO();
  // Mixes accepted and refused texts. Near misses such as a lowercase "t", hour 24, second 60 and
  // an offset without a colon pin down where the two parsers must agree.
  const std::string_view parses[] = {
      "2024-03-01T12:30:05Z",           "2024-03-01T12:30:05.999Z",  "2024-03-01T12:30:05,5Z",
      "2024-03-01T12:30:05.123456789123Z", "1969-12-31T23:59:59.5Z", "2024-03-01T00:30:05+01:00",
      "2024-03-01T12:30:05-07:30",      "2024-02-29T23:59:59-00:00", "0000-01-01T00:00:00Z",
      "0001-01-01T00:00:00Z",           "9999-12-31T23:59:59Z",      "2024-03-01t12:30:05Z",
      "2024-03-01T12:30:05z",           "2024-03-01T24:00:00Z",      "2024-03-01T12:30:60Z",
      "2024-03-01T12:30:05.Z",          "2024-03-01T12:30:05+0200",  "2023-02-29T00:00:00Z",
      "2024-13-01T00:00:00Z",           "2024-3-01T12:30:05Z",       "2024-03-01T12:30:05",
      "",                               "2024-03-01T12:30:05+02",    "2024-03-01 12:30:05Z",
      "2024-03-01T12:30:05Zjunk",       "+024-03-01T12:30:05Z",      "2024-03-01T12:30:05.5.5Z",
  };
  // Chosen at edges: both sides of the epoch, the leap day 2000-02-29, the last second of year
  // 9999 and the first of 10000, and the starts of years 1, 0 and -1.
  const int64_t unixTimes[] = {0,           -1,           1709296205,  951782400,    253402300799,
                               253402300800, -62135596800, -62167219200, -62198755200, -2208988801};
  std::string input;
  std::string ours;
  for (std::string_view text : parses) {
    // Each input line is tagged "p" for a text to parse or "u" for Unix seconds to format. Each
    // adds one line to our output, so the reference program must answer in the same order and
    // form.
    input += "p " + std::string(text) + "\n";
    auto t = ParseTime(text);
    // A refusal is recorded as a bare "error", so the wording of messages may differ from Go's.
    ours += t ? t->RFC3339() + " " + std::to_string(t->Unix()) + "\n" : "error\n";
  }
  for (int64_t seconds : unixTimes) {
    input += "u " + std::to_string(seconds) + "\n";
    const Time t = Time::FromUnix(seconds);
    ours += t.RFC3339() + " " + std::to_string(t.Unix()) + "\n";
  }
  auto go = tests::RunGoReferenceFile("platform/k8s/meta/testdata/time_reference.go", input);
  ASSERT_TRUE(go) << go.error();
  EXPECT_EQ(ours, *go);
}

// Offsets beyond 23:59 are refused (Go 1.19 would still read them), and errors name the text.
TEST(Time, ParseErrors) {
  // All three have the right shape and fail only on range; February 2024 has 29 days.
  for (std::string_view text : {"2024-03-01T12:30:05+24:00", "2024-03-01T12:30:05+02:60", "2024-02-30T00:00:00Z"}) {
    SCOPED_TRACE(text);
    auto got = ParseTime(text);
    ASSERT_FALSE(got);
    // The full text can be searched for because none of these inputs has a character that quoting
    // would escape.
    EXPECT_NE(got.error().Message().find(std::string(text)), std::string::npos) << got.error();
  }
}

}  // namespace
}  // namespace nerova::platform::k8s::meta
