#include "api/numorstring/protocol.h"

#include "api/constants/constants.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/json/json.h"
#include "tests/support/golden.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::api::numorstring {
namespace {

namespace json = stdx::json;

// A record holding protocols as resources do.
struct Rule {
  std::optional<Protocol> protocol;
  Protocol notProtocol;

  static constexpr auto JsonFields() {
    return json::Fields("Rule", json::Field("protocol", &Rule::protocol, json::kOmitEmpty),
                        json::Field("notProtocol", &Rule::notProtocol));
  }
};

struct ProtocolCase {
  Protocol value;
  std::string_view text;  // String()
  bool supportsPorts;
};

// The text form and whether the protocol carries ports, numbers and names alike.
TEST(Protocol, StringAndSupportsPorts) {
  const ProtocolCase kCases[] = {
      {Protocol::FromNumber(6), "6", true},
      {Protocol::FromNumber(17), "17", true},
      {Protocol::FromNumber(132), "132", true},
      {Protocol::FromNumber(1), "1", false},
      {Protocol::FromNumber(0), "0", false},
      {Protocol::FromName("6"), "6", true},
      {Protocol::FromName("017"), "017", true},
      {Protocol::FromName("TCP"), "TCP", true},
      {Protocol::FromName("tcp"), "tcp", true},
      {Protocol::FromName("UDP"), "UDP", true},
      {Protocol::FromName("udp"), "udp", true},
      {Protocol::FromName("SCTP"), "SCTP", true},
      {Protocol::FromName("sctp"), "sctp", true},
      {Protocol::FromName("Sctp"), "Sctp", false},
      {Protocol::FromName("Tcp"), "Tcp", false},
      {Protocol::FromName("ICMP"), "ICMP", false},
      {Protocol::FromName("UDPLite"), "UDPLite", false},
      {Protocol::FromName("256"), "256", false},
      {Protocol::FromName(" tcp"), " tcp", false},
      {Protocol::FromName(""), "", false},
  };
  for (const ProtocolCase& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.value.String(), c.text);
    EXPECT_EQ(c.value.SupportsPorts(), c.supportsPorts);
    EXPECT_EQ(stdx::gofmt::Sprintf("%v|%s", c.value, c.value), std::string(c.text) + "|" + std::string(c.text));
  }
}

// ToV1 lower-cases names (leaving numVal 0) and leaves numbers alone.
TEST(Protocol, ToV1) {
  EXPECT_EQ(Protocol::FromName("TCP").ToV1(), Protocol::FromName("tcp"));
  EXPECT_EQ(Protocol::FromName("ICMPv6").ToV1(), Protocol::FromName("icmpv6"));
  EXPECT_EQ(Protocol::FromName("udp").ToV1(), Protocol::FromName("udp"));
  EXPECT_EQ((Protocol{NumOrStringType::kString, 9, "UDPLite"}).ToV1(), Protocol::FromName("udplite"));
  // Unicode lower case, as Go's strings.ToLower: U+0130 becomes an ASCII i; invalid UTF-8 in a
  // non-ASCII name becomes U+FFFD.
  EXPECT_EQ(Protocol::FromName("\u0130CMP").ToV1(), Protocol::FromName("icmp"));
  EXPECT_EQ(Protocol::FromName("\u00c4\u03a3\U00010400").ToV1(), Protocol::FromName("\u00e4\u03c3\U00010428"));
  EXPECT_EQ(Protocol::FromName("\u00c4\xff").ToV1(), Protocol::FromName("\u00e4\ufffd"));
  EXPECT_EQ(Protocol::FromName("TCP\xff").ToV1(), Protocol::FromName("tcp\ufffd"));
  EXPECT_EQ(Protocol::FromNumber(6).ToV1(), Protocol::FromNumber(6));
  const Protocol numberWithName{NumOrStringType::kNum, 17, "kept"};
  EXPECT_EQ(numberWithName.ToV1(), numberWithName);
}

// The JSON string "17" becomes the number 17 and is written back as a number; "udp" stays a
// name; a name that is a decimal number is written as that number.
TEST(Protocol, JsonForms) {
  auto seventeen = json::Decode<Protocol>(R"("17")");
  ASSERT_TRUE(seventeen) << seventeen.error();
  EXPECT_EQ(*seventeen, Protocol::FromNumber(17));
  EXPECT_EQ(*json::Encode(*seventeen), "17");

  auto udp = json::Decode<Protocol>(R"("udp")");
  ASSERT_TRUE(udp) << udp.error();
  EXPECT_EQ(*udp, Protocol::FromName("udp"));
  EXPECT_EQ(*json::Encode(*udp), R"("udp")");

  EXPECT_EQ(*json::Encode(Protocol::FromName("6")), "6");
}

// Inside a record: an absent optional protocol is left out, null leaves the plain field at
// zero, and a value of the wrong kind names the field.
TEST(Protocol, JsonInRecord) {
  EXPECT_EQ(*json::Encode(Rule{}), R"({"notProtocol":0})");
  EXPECT_EQ(*json::Encode(Rule{Protocol::FromName("TCP"), Protocol::FromNumber(1)}),
            R"({"protocol":"TCP","notProtocol":1})");

  auto nulls = json::Decode<Rule>(R"({"protocol":null,"notProtocol":null})");
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_FALSE(nulls->protocol.has_value());
  EXPECT_EQ(nulls->notProtocol, Protocol{});

  auto wrong = json::Decode<Rule>(R"({"protocol":true})");
  ASSERT_FALSE(wrong.ok());
  const auto* typeError = errors::As<json::TypeError>(wrong.error());
  ASSERT_NE(typeError, nullptr) << wrong.error();
  EXPECT_EQ(typeError->Field(), "protocol");
}

// The schema hooks give the int-or-string type and the values' own model name.
TEST(Protocol, OpenAPI) {
  EXPECT_EQ(Protocol::OpenAPISchemaType(), std::vector<std::string>{"string"});
  EXPECT_EQ(Protocol::OpenAPISchemaFormat(), "int-or-string");
  EXPECT_EQ(Protocol::OpenAPIModelName(), std::string(constants::kNumOrStringOpenAPIModelPrefix) + ".Protocol");
}

// The golden list is written exactly and reads back to the same values.
TEST(Protocol, GoldenJson) {
  const std::vector<Protocol> values = {Protocol::FromNumber(6), Protocol::FromNumber(255), Protocol::FromName("TCP"),
                                        Protocol::FromName("ICMPv6"), Protocol::FromName("UDPLite")};
  auto text = json::Encode(values);
  ASSERT_TRUE(text) << text.error();
  EXPECT_GOLDEN("api/numorstring/testdata/protocol.json", *text);
  auto back = json::Decode<std::vector<Protocol>>(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, values);
}

}  // namespace
}  // namespace nerova::api::numorstring
