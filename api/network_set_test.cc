/*
 * Tries the text test for addresses and CIDRs on a table of good and bad entries, then the checks
 * on whole specs. The second test calls holds on entry 0 of each check table, so the nets check
 * must stay first there.
 */
#include "api/network_set.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace nerova::api {
namespace {

// Addresses and CIDRs of both families pass; other texts do not.
TEST(NetworkSet, IPOrCIDRText) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // The limits are tried from both sides: /32 and /128 pass, /33 and /129 fail. Eight IPv6 groups
  // pass and nine fail, and "::" among eight written groups fails because it has no group left to
  // stand for.
  constexpr Case kCases[] = {
      {"10.0.0.1", true},
      {"10.0.0.0/8", true},
      {"10.0.0.1/24", true},
      {"0.0.0.0/0", true},
      {"255.255.255.255/32", true},
      {"2001:db8::1", true},
      {"::", true},
      {"::/0", true},
      {"fd00::/128", true},
      {"::ffff:1.2.3.4", true},
      {"1:2:3:4:5:6:7:8", true},
      {"1:2:3:4:5:6:1.2.3.4", true},
      {"", false},
      {"10.0.0", false},
      {"10.0.0.256", false},
      {"10.01.0.0", false},
      {"10.0.0.0/33", false},
      {"10.0.0.0/", false},
      {"10.0.0.0/08", false},
      {"fd00::/129", false},
      {"1:2:3:4:5:6:7:8:9", false},
      {"1::2::3", false},
      {"fe80::1%eth0", false},
      {"example.com", false},
      {"10.0.0.0/8/8", false},
      {"1:2:3:4:5:6:7::8", false},
      {":1::", false},
      {"1.2.3.4::", false},
      {" 10.0.0.1", false},
      {"::ffff:1.2.3", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(internal::IsIPOrCIDRText(c.text), c.valid) << c.text;
  }
}

// Both kinds refuse a spec with one bad entry, with the definition's message.
TEST(NetworkSet, Checks) {
  const NetworkSetSpec good{.nets = std::vector<std::string>{"192.0.2.1", "2001:db8::/32"}};
  // The bad entry comes second, so a check that looked at the first entry alone would wrongly
  // accept this spec.
  const NetworkSetSpec bad{.nets = std::vector<std::string>{"192.0.2.1", "not-a-net"}};
  EXPECT_TRUE(kNetworkSetChecks[0].holds(good));
  EXPECT_TRUE(kNetworkSetChecks[0].holds(NetworkSetSpec{}));
  EXPECT_FALSE(kNetworkSetChecks[0].holds(bad));
  EXPECT_EQ(kNetworkSetChecks[0].message, "nets entries must be IP addresses or CIDRs");
  EXPECT_EQ(kNetworkSetChecks[0].reason, FieldErrorReason::kInvalid);
  EXPECT_FALSE(kGlobalNetworkSetChecks[0].holds(GlobalNetworkSetSpec{.nets = bad.nets}));
  EXPECT_TRUE(kGlobalNetworkSetChecks[0].holds(GlobalNetworkSetSpec{.nets = good.nets}));
}

}  // namespace
}  // namespace nerova::api
