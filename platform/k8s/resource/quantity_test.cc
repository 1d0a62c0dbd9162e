#include "platform/k8s/resource/quantity.h"

#include "lib/std/json/json.h"
#include "tests/support/go_reference.h"
#include "tests/support/process.h"
#include "tests/support/python.h"
#include "tests/support/require.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::k8s::resource {
namespace {

namespace json = stdx::json;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

Quantity Q(std::string_view text) {
  auto q = Quantity::Parse(text);
  EXPECT_TRUE(q) << text << ": " << q.error();
  return q ? *q : Quantity();
}

// Well-formed texts, checked against the Python client's exact value and ceiling.
constexpr std::string_view kWellFormed[] = {
    "0",
    "1",
    "-1",
    "+5",
    "100m",
    "1.5Gi",
    "1Ki",
    ".5",
    "5.",
    "0.001",
    "1e3",
    "1E3",
    "1e-3",
    "1.5e+2",
    "99999E",
    "1n",
    "1.5n",
    "2.5k",
    "1M",
    "1G",
    "1T",
    "1P",
    "1E",
    "1u",
    "0.1m",
    "-0.5",
    "-1.5m",
    "1e18",
    "1e-9",
    "12Mi",
    "1010T",
    "1Ei",
    "8Ei",
    "7.999Ei",
    "-3Pi",
    "000123.4500",
    "9223372036854775807",
    "9223372036854775808",
    "-9223372036854775808",
    "-9223372036854775809",
    "123456789012345678901234567890.000000000000000000001",
};

// Texts both we and the Python client refuse.
constexpr std::string_view kRefusedByBoth[] = {"abc", "1.2.3", "1Kii", "Gi", "--1", "1ee3", "1.5x", "1Mi5"};

// Texts the Python client is laxer about; refused here by the grammar.
constexpr std::string_view kRefusedHere[] = {"",  "1K", "1_000", "NaN", "Infinity", " 1", "1 ",   "1 Gi",  ".",
                                             "+", "1e", "1e+",   "1kM", "1ki",      "e3", "0x10", "1e9999"};

// Finds a python3 that has the Kubernetes client; empty when there is none.
// The Python client's verdict on each line of input: "ok <exact> <clamped ceiling>" or "err".
constexpr std::string_view kOracle = R"(
import math, sys
from kubernetes.utils.quantity import parse_quantity
for line in sys.stdin.read().split("\n")[:-1]:
    try:
        d = parse_quantity(line)
    except Exception:
        print("err")
        continue
    c = max(-2**63, min(2**63 - 1, math.ceil(d)))
    print("ok", str(d), c)
)";

// Our exact values and ceilings agree with the Python client on every well-formed text, and
// texts both refuse are refused here too.
TEST(Quantity, AgreesWithPythonClient) {
  const std::string python = tests::PythonWith({"kubernetes.utils.quantity"});
  NEROVA_REQUIRE(!python.empty(), "python3 with the kubernetes module", "python3-kubernetes");
  std::string input;
  for (std::string_view text : kWellFormed) {
    input.append(text).push_back('\n');
  }
  for (std::string_view text : kRefusedByBoth) {
    input.append(text).push_back('\n');
  }
  auto run = tests::RunProcess({python, "-c", std::string(kOracle)}, {.stdinText = input});
  ASSERT_TRUE(run) << run.error();
  ASSERT_EQ(run->exitCode, 0) << run->err;
  std::istringstream lines(run->out);
  for (std::string_view text : kWellFormed) {
    SCOPED_TRACE(text);
    std::string verdict, exact;
    int64_t ceiling = 0;
    lines >> verdict;
    ASSERT_EQ(verdict, "ok");
    lines >> exact >> ceiling;
    const Quantity ours = Q(text);
    EXPECT_EQ(ours, Q(exact)) << "Python's exact value " << exact;
    EXPECT_EQ(ours.Value(), ceiling);
  }
  for (std::string_view text : kRefusedByBoth) {
    SCOPED_TRACE(text);
    std::string verdict;
    lines >> verdict;
    EXPECT_EQ(verdict, "err");
    EXPECT_FALSE(Quantity::Parse(text));
  }
}

// The grammar refuses what the Python client would take, and the error text is pinned.
TEST(Quantity, RefusesOutsideGrammar) {
  for (std::string_view text : kRefusedHere) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Quantity::Parse(text));
  }
  const struct {
    std::string_view text, message;
  } kMessages[] = {
      {"", R"(quantity "" is invalid: empty text)"},
      {"1.5x", R"(quantity "1.5x" is invalid: unknown suffix "x")"},
      {"Gi", R"(quantity "Gi" is invalid: expected a number)"},
      {"1e9999", R"(quantity "1e9999" is invalid: exponent out of range)"},
  };
  for (const auto& c : kMessages) {
    auto q = ParseQuantity(c.text);
    ASSERT_FALSE(q) << c.text;
    EXPECT_EQ(q.error().Message(), c.message);
  }
}

// A text of at most 1024 characters is read exactly; a longer one, which would cost quadratic
// time, is refused.
TEST(Quantity, BoundsTextLength) {
  const std::string longest = "1" + std::string(1023, '0');
  const auto q = Quantity::Parse(longest);
  ASSERT_TRUE(q) << q.error();
  EXPECT_EQ(q->Value(), kMax);
  EXPECT_EQ(q->String(), "1" + std::string(1005, '0') + "E");
  EXPECT_EQ(*q, Q("1" + std::string(23, '0') + "e1000"));

  const std::string tooLong = longest + "0";
  const auto refused = Quantity::Parse(tooLong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "quantity \"" + tooLong.substr(0, 128) + "\"... (1025 bytes) is invalid: longer than 1024 characters")
      << "the text is quoted in part only";
  EXPECT_FALSE(Quantity::Parse(std::string(300000, '9'))) << "refused without parsing the digits";
}

// Value() is the ceiling and saturates at the int64 bounds instead of wrapping.
TEST(Quantity, ValueCeilingSaturates) {
  const struct {
    std::string_view text;
    int64_t value;
  } kCases[] = {
      {"99999E", kMax},
      {"-99999E", kMin},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {"8Ei", kMax},
      {"-8Ei", kMin},
      {"0.1", 1},
      {"-0.1", 0},
      {"1.5", 2},
      {"-1.5", -1},
      {"1n", 1},
      {"1Ki", 1024},
      {"1e-1000", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Q(c.text).Value(), c.value);
  }
}

// The canonical text keeps the suffix family and takes the largest lossless suffix; the bound
// texts printed in messages are among the rows.
TEST(Quantity, CanonicalText) {
  const struct {
    std::string_view text, canonical;
  } kCases[] = {
      {"1k", "1k"},
      {"1P", "1P"},
      {"1010", "1010"},
      {"1.01k", "1010"},
      {"1.01P", "1010T"},
      {"100M", "100M"},
      {"1", "1"},
      {"10k", "10k"},
      {"4294967295", "4294967295"},
      {"34359738360", "34359738360"},
      {"1.5Gi", "1536Mi"},
      {"1Ki", "1Ki"},
      {"1024", "1024"},
      {"1.5Ki", "1536"},
      {"0.5Ki", "512"},
      {"0.1", "100m"},
      {"1.5n", "2n"},
      {"-1.5n", "-2n"},
      {"1e3", "1e3"},
      {"1500e0", "1500"},
      {"1e-3", "1e-3"},
      {"12e5", "1200e3"},
      {"1e21", "1e21"},
      {"1000E", "1000E"},
      {"-1.5Gi", "-1536Mi"},
      {"0Gi", "0"},
      {"1.5", "1500m"},
      {"99999E", "99999E"},
      {"+5", "5"},
      {"1024Ei", "1024Ei"},
      {"0.000000000001", "1n"},
      {"000123.4500", "123450m"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Q(c.text).String(), c.canonical);
    EXPECT_EQ(Q(Q(c.text).String()).String(), c.canonical) << "canonical text is stable";
  }
}

// Comparisons are exact and ignore the suffix family.
TEST(Quantity, ComparesExactValues) {
  EXPECT_EQ(Q("1Ki"), Q("1024"));
  EXPECT_EQ(Q("1e3"), Q("1k"));
  EXPECT_EQ(Q("0.5"), Q("500m"));
  EXPECT_EQ(Q("-0"), Q("0"));
  EXPECT_LT(Q("1k"), Q("1Ki"));
  EXPECT_LT(Q("-1"), Q("0"));
  EXPECT_LT(Q("-2"), Q("-1.5"));
  EXPECT_GT(Q("1.000000000000000000001"), Q("1"));
  EXPECT_GT(Q("99999E"), Q("9223372036854775807")) << "past the int64 bound, still ordered";
  EXPECT_GT(Q("1n"), Q("0"));
  EXPECT_EQ(Quantity::FromInt(-1024, Format::kBinarySI), Q("-1Ki"));
  EXPECT_EQ(Quantity::FromInt(kMin).Value(), kMin);
  EXPECT_EQ(Quantity::FromInt(2048, Format::kBinarySI).String(), "2Ki");
}

// JSON is the canonical text; a number literal is read too; other kinds fail.
TEST(Quantity, Json) {
  EXPECT_EQ(*json::Encode(Q("1.5Gi")), R"("1536Mi")");
  auto fromString = json::Decode<Quantity>(R"("250m")");
  ASSERT_TRUE(fromString) << fromString.error();
  EXPECT_EQ(*fromString, Q("0.25"));
  auto fromNumber = json::Decode<Quantity>("1.5");
  ASSERT_TRUE(fromNumber) << fromNumber.error();
  EXPECT_EQ(fromNumber->String(), "1500m");
  EXPECT_FALSE(json::Decode<Quantity>("true"));
  EXPECT_FALSE(json::Decode<Quantity>(R"("1 Gi")"));
}

}  // namespace
}  // namespace nerova::platform::k8s::resource
