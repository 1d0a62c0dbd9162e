/*
 * Runs each text through the four IP validators and compares exact messages, so a wrong verdict
 * and a wrong wording both fail. MAC texts are checked for acceptance alone.
 */
#include "lib/net/validate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::net {
namespace {

// Every check on one table: the empty error means accepted.
TEST(Validate, AddressNetworkAndMACTexts) {
  struct Case {
    std::string text;
    std::string cidrV4;
    std::string cidrV6;
    std::string netV4;
    std::string netV6;
  };
  const std::string bad = "invalid CIDR address: ";
  // The mapped rows sit on both sides of the limit of 96: /104 passes as IPv4, while /8 gives the
  // parse error in all four columns because ParseNetwork fails before the family is compared. The
  // empty text shows the family message instead, with nothing after its prefix.
  const std::vector<Case> cases = {
      {"10.0.0.1", "", "Invalid IPv6 CIDR: 10.0.0.1", "", "Invalid IPv6 network 10.0.0.1"},
      {"10.0.0.0/24", "", "Invalid IPv6 CIDR: 10.0.0.0/24", "", "Invalid IPv6 network 10.0.0.0/24"},
      {"10.0.0.1/24", "", "Invalid IPv6 CIDR: 10.0.0.1/24", "Invalid IPv4 network 10.0.0.1/24",
       "Invalid IPv6 network 10.0.0.1/24"},
      {"::ffff:10.0.0.1", "", "Invalid IPv6 CIDR: ::ffff:10.0.0.1", "", "Invalid IPv6 network ::ffff:10.0.0.1"},
      {"::ffff:10.0.0.0/104", "", "Invalid IPv6 CIDR: ::ffff:10.0.0.0/104", "",
       "Invalid IPv6 network ::ffff:10.0.0.0/104"},
      {"::ffff:10.0.0.0/8", bad + "::ffff:10.0.0.0/8", bad + "::ffff:10.0.0.0/8", bad + "::ffff:10.0.0.0/8",
       bad + "::ffff:10.0.0.0/8"},
      {"fd00::1", "Invalid IPv4 CIDR: fd00::1", "", "Invalid IPv4 network fd00::1", ""},
      {"fd00::/64", "Invalid IPv4 CIDR: fd00::/64", "", "Invalid IPv4 network fd00::/64", ""},
      {"fd00::1/64", "Invalid IPv4 CIDR: fd00::1/64", "", "Invalid IPv4 network fd00::1/64",
       "Invalid IPv6 network fd00::1/64"},
      {"10.0.0.1/33", bad + "10.0.0.1/33", bad + "10.0.0.1/33", bad + "10.0.0.1/33", bad + "10.0.0.1/33"},
      {"bad", bad + "bad", bad + "bad", bad + "bad", bad + "bad"},
      {"", "Invalid IPv4 CIDR: ", "Invalid IPv6 CIDR: ", "Invalid IPv4 network ", "Invalid IPv6 network "},
  };
  // Success becomes the empty string, so one comparison covers both outcomes.
  auto message = [](const Result<void>& r) { return r ? std::string() : r.error().Message(); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(message(ValidateCIDRv4(c.text)), c.cidrV4);
    EXPECT_EQ(message(ValidateCIDRv6(c.text)), c.cidrV6);
    EXPECT_EQ(message(ValidateIPv4Network(c.text)), c.netV4);
    EXPECT_EQ(message(ValidateIPv6Network(c.text)), c.netV6);
  }

  // Six octets in each of the three separator styles, then eight octets with colons.
  for (const std::string good : {"00:1a:2b:3c:4d:5e", "00-1A-2B-3C-4D-5E", "001a.2b3c.4d5e", "00:00:5e:00:53:01:02:03"}) {
    EXPECT_TRUE(ValidateMAC(good)) << good;
  }
  // In order: empty, too few octets, a digit that is not hexadecimal, no separators, and mixed
  // separators.
  for (const std::string wrong : {"", "00:1a", "00:1a:2b:3c:4d:5g", "001a2b3c4d5e", "00:1a-2b:3c:4d:5e"}) {
    EXPECT_FALSE(ValidateMAC(wrong)) << wrong;
  }
}

}  // namespace
}  // namespace nerova::net
