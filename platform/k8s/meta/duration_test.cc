/*
 * Checks the duration's JSON form in both directions, first alone and then as a held and an
 * optional member of a small record, where omission, null and error paths come into play.
 */
#include "platform/k8s/meta/duration.h"

#include "lib/std/json/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace nerova::platform::k8s::meta {
namespace {

namespace json = stdx::json;
using namespace std::chrono_literals;

// Both members ask for omission when empty, yet only the optional one can disappear: a Duration
// held by value counts as present even at zero.
struct Timeouts {
  Duration interval{};
  std::optional<Duration> grace{};
  static constexpr auto JsonFields() {
    return json::Fields("Timeouts", json::Field("interval", &Timeouts::interval, json::kOmitEmpty),
                        json::Field("grace", &Timeouts::grace, json::kOmitEmpty));
  }
};

// Durations are written as Go's duration text; a zero one held by value is still written.
TEST(Duration, JsonForm) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string_view json;
  };
  const Case cases[] = {{0s, R"("0s")"},       {90s, R"("1m30s")"},         {1500us, R"("1.5ms")"},
                        {-90min, R"("-1h30m0s")"}, {1ns, R"("1ns")"},        {2us, "\"2\u00b5s\""},
                        {std::chrono::nanoseconds::max(), R"("2562047h47m16.854775807s")"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(*json::Encode(Duration{c.d}), c.json);
    auto back = json::Decode<Duration>(c.json);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->duration, c.d);
  }
  EXPECT_EQ(*json::Encode(Timeouts{}), R"({"interval":"0s"})");
  EXPECT_EQ(*json::Encode(Timeouts{.grace = Duration{}}), R"({"interval":"0s","grace":"0s"})");
}

// Reading takes any ParseDuration text, keeps the value on null and refuses other values.
TEST(Duration, Reading) {
  auto got = json::Decode<Timeouts>(R"({"interval":"1h2m3.5s","grace":"300ms"})");
  ASSERT_TRUE(got) << got.error();
  // 3600 s + 120 s + 3.5 s = 3723.5 s, or 3723500 ms.
  EXPECT_EQ(got->interval.duration, 3723500ms);
  EXPECT_EQ(got->grace, Duration{300ms});

  Timeouts kept{.interval = Duration{5s}, .grace = Duration{1s}};
  ASSERT_TRUE(json::DecodeInto(R"({"interval":null,"grace":null})", kept));
  EXPECT_EQ(kept.interval.duration, 5s);
  EXPECT_FALSE(kept.grace.has_value());

  // In order: no unit, empty text, a JSON number, an unknown unit, and more hours than 64-bit
  // nanoseconds can hold.
  for (std::string_view text : {R"({"interval":"1"})", R"({"interval":""})", R"({"interval":30})",
                                R"({"interval":"5 minutes"})", R"({"interval":"9999999999h"})"}) {
    SCOPED_TRACE(text);
    auto bad = json::Decode<Timeouts>(text);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().Message().find("Timeouts.interval"), std::string::npos) << bad.error();
  }
}

}  // namespace
}  // namespace nerova::platform::k8s::meta
