#include "api/numorstring/port.h"

#include "api/constants/constants.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/json/json.h"
#include "tests/support/golden.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace nerova::api::numorstring {
namespace {

namespace json = stdx::json;

struct PortParseCase {
  std::string text;
  Port want;          // when error is empty
  std::string error;  // the error text, "" on success
};

// Single ports, ranges and names, each limit and each of the fixed messages.
TEST(Port, PortFromString) {
  const std::string name128(128, 'n');
  const std::string name129(129, 'n');
  const PortParseCase kCases[] = {
      {"80", Port::Single(80), ""},
      {"0", Port::Single(0), ""},
      {"0080", Port::Single(80), ""},
      {"65535", Port::Single(65535), ""},
      {"65536", {}, "invalid port format (65536)"},
      {"99999999999999999999999", {}, "invalid port format (99999999999999999999999)"},
      {"1000:2000", {1000, 2000, ""}, ""},
      {"0:65535", {0, 65535, ""}, ""},
      {"80:80", Port::Single(80), ""},
      {"2000:1000", {}, "minimum port number (2000) is greater than maximum port number (1000) in port range"},
      {"65536:1", {}, "invalid minimum port number in range (65536:1)"},
      {"1:65536", {}, "invalid maximum port number in range (1:65536)"},
      {"70000:70001", {}, "invalid minimum port number in range (70000:70001)"},
      {"metrics", {0, 0, "metrics"}, ""},
      {"my-port_1.x", {0, 0, "my-port_1.x"}, ""},
      {"-1", {0, 0, "-1"}, ""},
      {"1.5", {0, 0, "1.5"}, ""},
      {name128, {0, 0, name128}, ""},
      {name129, {}, "invalid name for named port (" + name129.substr(0, 128) + "... (129 bytes))"},
      {"", {}, "invalid name for named port ()"},
      {"1:2:3", {}, "invalid name for named port (1:2:3)"},
      {"a:5", {}, "invalid name for named port (a:5)"},
      {":5", {}, "invalid name for named port (:5)"},
      {"5:", {}, "invalid name for named port (5:)"},
      {"80 ", {}, "invalid name for named port (80 )"},
      {"80\n", {}, "invalid name for named port (80\n)"},
      {"\u0661", {}, "invalid name for named port (\u0661)"},  // only ASCII digits are digits
      {"my port", {}, "invalid name for named port (my port)"},
  };
  for (const PortParseCase& c : kCases) {
    SCOPED_TRACE(c.text);
    auto port = PortFromString(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(port) << port.error();
      EXPECT_EQ(*port, c.want);
    } else {
      ASSERT_FALSE(port.ok());
      EXPECT_EQ(port.error().Message(), c.error);
    }
  }
}

// PortFromRange refuses a reversed range; NamedPort takes only valid names.
TEST(Port, PortFromRangeAndNamedPort) {
  EXPECT_EQ(*PortFromRange(8080, 8090), (Port{8080, 8090, ""}));
  EXPECT_EQ(*PortFromRange(443, 443), Port::Single(443));
  auto reversed = PortFromRange(20, 10);
  ASSERT_FALSE(reversed.ok());
  EXPECT_EQ(reversed.error().Message(),
            "minimum port number (20) is greater than maximum port number (10) in port range");

  EXPECT_EQ(*NamedPort("http"), (Port{0, 0, "http"}));
  auto digits = NamedPort("8080");
  ASSERT_TRUE(digits) << digits.error();
  EXPECT_EQ(*digits, (Port{0, 0, "8080"})) << "NamedPort does not read numbers";
  auto bad = NamedPort("a/b");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "invalid name for named port (a/b)");
}

struct FormCase {
  Port port;
  std::string_view text;  // String()
  std::string_view json;
};

// The text and JSON forms of the three shapes.
TEST(Port, StringAndJsonForms) {
  const FormCase kCases[] = {
      {Port::Single(80), "80", "80"},
      {Port{}, "0", "0"},
      {Port{8080, 8090, ""}, "8080:8090", R"("8080:8090")"},
      {Port{20, 10, ""}, "20:10", R"("20:10")"},
      {Port{0, 0, "metrics"}, "metrics", R"("metrics")"},
  };
  for (const FormCase& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.port.String(), c.text);
    EXPECT_EQ(stdx::gofmt::Sprintf("%v", c.port), c.text);
    EXPECT_EQ(*json::Encode(c.port), c.json);
  }
}

struct PortDecodeCase {
  std::string_view input;
  Port want;
};

// A JSON number is a single port; a string is parsed, a reversed range read as written.
TEST(Port, DecodeJson) {
  const PortDecodeCase kCases[] = {
      {"80", Port::Single(80)},
      {"65535", Port::Single(65535)},
      {R"("80")", Port::Single(80)},
      {R"("1000:2000")", {1000, 2000, ""}},
      {R"("2000:1000")", {2000, 1000, ""}},
      {R"("20:10")", {20, 10, ""}},
      {R"("metrics")", {0, 0, "metrics"}},
  };
  for (const PortDecodeCase& c : kCases) {
    SCOPED_TRACE(c.input);
    auto got = json::Decode<Port>(c.input);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

struct PortRejectCase {
  std::string_view input;
  std::string_view error;  // the whole message, or "" for the reader's type error
};

// Strings fail with the parser's messages, other values with the reader's type error; the
// port is left as it was.
TEST(Port, DecodeJsonRejects) {
  const PortRejectCase kCases[] = {
      {R"("65536")", "invalid port format (65536)"},
      {R"("1:65536")", "invalid maximum port number in range (1:65536)"},
      {R"("bad name")", "invalid name for named port (bad name)"},
      {R"("")", "invalid name for named port ()"},
      {"65536", ""},
      {"-1", ""},
      {"1.5", ""},
      {"true", ""},
      {"[80]", ""},
      {"{}", ""},
  };
  for (const PortRejectCase& c : kCases) {
    SCOPED_TRACE(c.input);
    Port port{0, 0, "kept"};
    Result<void> done = json::DecodeInto(c.input, port);
    ASSERT_FALSE(done.ok());
    if (c.error.empty()) {
      EXPECT_NE(errors::As<json::TypeError>(done.error()), nullptr) << done.error();
    } else {
      EXPECT_EQ(done.error().Message(), c.error);
    }
    EXPECT_EQ(port, (Port{0, 0, "kept"}));
  }
}

// Decoding replaces every field: a number clears an earlier name; null changes nothing.
TEST(Port, DecodeIntoExisting) {
  Port port{0, 0, "metrics"};
  ASSERT_TRUE(json::DecodeInto("443", port));
  EXPECT_EQ(port, Port::Single(443));
  ASSERT_TRUE(json::DecodeInto(R"("http")", port));
  EXPECT_EQ(port, (Port{0, 0, "http"}));
  ASSERT_TRUE(json::DecodeInto("null", port));
  EXPECT_EQ(port, (Port{0, 0, "http"}));
}

// The schema hooks give the int-or-string type and the values' own model name.
TEST(Port, OpenAPI) {
  EXPECT_EQ(Port::OpenAPISchemaType(), std::vector<std::string>{"string"});
  EXPECT_EQ(Port::OpenAPISchemaFormat(), "int-or-string");
  EXPECT_EQ(Port::OpenAPIModelName(), std::string(constants::kNumOrStringOpenAPIModelPrefix) + ".Port");
}

// The golden list is written exactly and reads back to the same values.
TEST(Port, GoldenJson) {
  const std::vector<Port> values = {Port::Single(0), Port::Single(65535), Port{8080, 8090, ""}, Port{0, 0, "metrics"}};
  auto text = json::Encode(values);
  ASSERT_TRUE(text) << text.error();
  EXPECT_GOLDEN("api/numorstring/testdata/port.json", *text);
  auto back = json::Decode<std::vector<Port>>(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, values);
}

}  // namespace
}  // namespace nerova::api::numorstring
