#include "lib/net/mac.h"

#include "lib/net/ip.h"
#include "lib/std/json/json.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace nerova::net {
namespace {

namespace json = stdx::json;

struct ParseCase {
  std::string_view text;
  std::string_view want;  // String() of the result, or the error text
  bool ok;
};

// The three text forms and the three lengths, and the error text of everything else.
TEST(MAC, Parse) {
  const ParseCase kCases[] = {
      {"00:1a:2b:3c:4d:5e", "00:1a:2b:3c:4d:5e", true},
      {"00-1A-2B-3C-4D-5E", "00:1a:2b:3c:4d:5e", true},
      {"001A.2b3c.4d5e", "00:1a:2b:3c:4d:5e", true},
      {"02:00:5e:10:00:00:00:01", "02:00:5e:10:00:00:00:01", true},
      {"0000.0000.fe80.0000.0000.0000.0200.5e10.0000.0001",
       "00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01", true},
      {"", "invalid MAC address", false},
      {"00:1a-2b:3c:4d:5e", "address 00:1a-2b:3c:4d:5e: invalid MAC address", false},
      {"00:1a:2b:3c:4d:5e:6f", "address 00:1a:2b:3c:4d:5e:6f: invalid MAC address", false},
      {"0:1a:2b:3c:4d:5e", "address 0:1a:2b:3c:4d:5e: invalid MAC address", false},
      {"00:1a:2b:3c:4d:5g", "address 00:1a:2b:3c:4d:5g: invalid MAC address", false},
      {"001a:2b3c:4d5e", "address 001a:2b3c:4d5e: invalid MAC address", false},
      {"00:1a:2b:3c:4d:5e:", "address 00:1a:2b:3c:4d:5e:: invalid MAC address", false},
  };
  for (const ParseCase& c : kCases) {
    SCOPED_TRACE(c.text);
    auto mac = ParseMAC(c.text);
    ASSERT_EQ(mac.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(mac->String(), c.want);
    } else {
      EXPECT_EQ(mac.error().Message(), c.want);
      EXPECT_NE(errors::As<AddrError>(mac.error()), nullptr);
    }
  }
}

// JSON: the empty MAC writes as "" but neither "" nor null reads back; other text round-trips
// in lower case.
TEST(MAC, Json) {
  auto mac = json::Decode<MAC>(R"("00-1A-2B-3C-4D-5E")");
  ASSERT_TRUE(mac) << mac.error();
  EXPECT_EQ(*json::Encode(*mac), R"("00:1a:2b:3c:4d:5e")");
  EXPECT_EQ(*json::Encode(MAC()), R"("")");
  for (std::string_view input : {R"("")", "null"}) {
    SCOPED_TRACE(input);
    auto empty = json::Decode<MAC>(input);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().Message(), "invalid MAC address");
  }
  EXPECT_FALSE(json::Decode<MAC>("[]"));
}

}  // namespace
}  // namespace nerova::net
