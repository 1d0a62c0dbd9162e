/*
 * Tests DSCP values in their number and name forms: the code point they give, the check they pass
 * or fail, their JSON and their schema hooks. Code point and check are compared separately,
 * because ToUint8 returns a number even for values that Validate refuses.
 */
#include "api/numorstring/dscp.h"

#include "api/constants/constants.h"
#include "lib/std/ascii/ascii.h"
#include "lib/std/json/json.h"
#include "tests/support/golden.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerova::api::numorstring {
namespace {

namespace json = stdx::json;

// Every class name gives its code point and validates, in any letter case.
TEST(DSCP, ClassTable) {
  // Repeats the table of dscp.cc, so a value changed there fails here; a class added there needs
  // its own row. The numbers follow a pattern: CSn is 8 * n, and AFxy is 8 * x + 2 * y, so AF31 is
  // 24 + 2 = 26.
  const std::pair<std::string_view, uint8_t> kClasses[] = {
      {"DF", 0},    {"EF", 46},   {"AF11", 10}, {"AF12", 12}, {"AF13", 14}, {"AF21", 18}, {"AF22", 20},
      {"AF23", 22}, {"AF31", 26}, {"AF32", 28}, {"AF33", 30}, {"AF41", 34}, {"AF42", 36}, {"AF43", 38},
      {"CS0", 0},   {"CS1", 8},   {"CS2", 16},  {"CS3", 24},  {"CS4", 32},  {"CS5", 40},  {"CS6", 48},
  };
  for (const auto& [name, value] : kClasses) {
    SCOPED_TRACE(name);
    const std::string lower = stdx::ascii::ToLower(name);
    for (const std::string& spelling : {std::string(name), lower}) {
      // FromName stores the spelling untouched, so the lower-case pass exercises the upper-casing
      // inside ToUint8 and Validate.
      const DSCP dscp = DSCP::FromName(spelling);
      EXPECT_EQ(dscp.ToUint8(), value);
      EXPECT_TRUE(dscp.Validate()) << spelling;
    }
  }
}

struct DSCPCase {
  DSCP value;
  uint8_t code;            // ToUint8()
  std::string_view error;  // Validate(), "" when valid
};

// Numbers are checked against 0..63; names are trimmed and upper-cased before the look-up, and
// an unknown name is reported as stored.
TEST(DSCP, ToUint8AndValidate) {
  // "064" reads as the number 64 and fails the range check, while "256" does not fit 8 bits and
  // falls through to the class look-up, giving 0. Blanks are trimmed only for that look-up, so "
  // 10 " is neither number nor class. DF and XX both give 0; only Validate tells them apart.
  const DSCPCase kCases[] = {
      {DSCP::FromNumber(0), 0, ""},
      {DSCP::FromNumber(63), 63, ""},
      {DSCP::FromNumber(64), 64, "DSCP must be between 0 and 63"},
      {DSCP::FromNumber(255), 255, "DSCP must be between 0 and 63"},
      {DSCP::FromName("63"), 63, ""},
      {DSCP::FromName("064"), 64, "DSCP must be between 0 and 63"},
      {DSCP::FromName("256"), 0, "256 is not a valid DSCP value"},
      {DSCP::FromName(" af11 "), 10, ""},
      {DSCP::FromName("\taf11\r\n"), 10, ""},
      {DSCP::FromName("\u00a0cs1\u3000"), 8, ""},
      {DSCP::FromName("c\u017f2"), 16, ""},  // long s upper-cases to S
      {DSCP::FromName("CS0"), 0, ""},
      {DSCP::FromName("DF"), 0, ""},
      {DSCP::FromName("XX"), 0, "XX is not a valid DSCP value"},
      {DSCP::FromName(" xx "), 0, " xx  is not a valid DSCP value"},
      {DSCP::FromName("AF 11"), 0, "AF 11 is not a valid DSCP value"},
      {DSCP::FromName("CS7"), 0, "CS7 is not a valid DSCP value"},
      {DSCP::FromName(" 10 "), 0, " 10  is not a valid DSCP value"},
      {DSCP::FromName(""), 0, " is not a valid DSCP value"},
  };
  for (const DSCPCase& c : kCases) {
    SCOPED_TRACE(c.value.String());
    EXPECT_EQ(c.value.ToUint8(), c.code);
    Result<void> valid = c.value.Validate();
    // Success maps to the empty text, which no failure can produce: even the empty name yields a
    // message.
    EXPECT_EQ(valid ? "" : valid.error().Message(), c.error);
  }
}

// DSCP reads and writes JSON as Uint8OrString does; the golden list round-trips.
TEST(DSCP, GoldenJson) {
  // A quoted "46" decodes to the number form, equal to a bare 46, whereas names keep their blanks
  // and letter case.
  auto decoded = json::Decode<std::vector<DSCP>>(R"(["46",46," af11 ","AF11"])");
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, (std::vector<DSCP>{DSCP::FromNumber(46), DSCP::FromNumber(46), DSCP::FromName(" af11 "),
                                         DSCP::FromName("AF11")}));

  // No name here is all digits: a quoted number reads back in the number form and would not equal
  // the name it started as.
  const std::vector<DSCP> values = {DSCP::FromNumber(0), DSCP::FromNumber(46), DSCP::FromName("AF11"),
                                    DSCP::FromName(" cs1 ")};
  auto text = json::Encode(values);
  ASSERT_TRUE(text) << text.error();
  EXPECT_GOLDEN("api/numorstring/testdata/dscp.json", *text);
  auto back = json::Decode<std::vector<DSCP>>(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, values);
}

// The schema hooks give the int-or-string type and the values' own model name.
TEST(DSCP, OpenAPI) {
  EXPECT_EQ(DSCP::OpenAPISchemaType(), std::vector<std::string>{"string"});
  EXPECT_EQ(DSCP::OpenAPISchemaFormat(), "int-or-string");
  // Built from the shared prefix constant, so the expected name follows a change of that prefix.
  EXPECT_EQ(DSCP::OpenAPIModelName(), std::string(constants::kNumOrStringOpenAPIModelPrefix) + ".DSCP");
}

}  // namespace
}  // namespace nerova::api::numorstring
