// Address sets: additions that merge, removals that split, both families apart, the edges of
// the address space, and invalid prefixes. (Random sets are checked against Python's ipaddress
// by the utilization tests of lib/ipam.)

#include "lib/net/ip_set.h"

#include "lib/net/ip.h"
#include "lib/net/prefix.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::net {
namespace {

Prefix P(std::string_view text) { return PrefixFromIPNet(MustParseCIDR(text)); }

std::vector<std::string> Texts(const IPSet& set) {
  std::vector<std::string> out;
  for (const Prefix& p : set.Prefixes()) {
    out.push_back(p.String());
  }
  return out;
}

TEST(IPSetBuilder, BuildsMinimalPrefixes) {
  struct Row {
    std::vector<std::string> add;
    std::vector<std::string> remove;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {{"10.0.0.0/25", "10.0.0.128/25"}, {}, {"10.0.0.0/24"}},
      {{"10.0.0.0/24", "10.0.0.64/26"}, {}, {"10.0.0.0/24"}},
      {{"10.0.0.0/24"}, {"10.0.0.0/30"}, {"10.0.0.4/30", "10.0.0.8/29", "10.0.0.16/28", "10.0.0.32/27", "10.0.0.64/26", "10.0.0.128/25"}},
      {{"10.0.0.0/24"}, {"10.0.0.0/23"}, {}},
      {{"10.0.0.0/24"}, {"10.0.1.0/24", "fd00::/8"}, {"10.0.0.0/24"}},
      {{"fd00::/120", "10.0.0.0/31"}, {"fd00::80/121"}, {"10.0.0.0/31", "fd00::/121"}},
      {{"0.0.0.0/0"}, {"0.0.0.0/1"}, {"128.0.0.0/1"}},
      {{"255.255.255.255/32", "255.255.255.254/32"}, {}, {"255.255.255.254/31"}},
      {{"::/0"}, {}, {"::/0"}},
      {{"::/0"}, {"8000::/1"}, {"::/1"}},
      {{"::/0"}, {"::/1"}, {"8000::/1"}},
      {{"10.0.0.4/30", "10.0.0.12/30"}, {}, {"10.0.0.4/30", "10.0.0.12/30"}},
      {{"10.0.0.4/30", "10.0.0.12/30", "10.0.0.8/30"}, {}, {"10.0.0.4/30", "10.0.0.8/29"}},
  };
  for (const Row& row : rows) {
    IPSetBuilder b;
    for (const std::string& p : row.add) {
      b.AddPrefix(P(p));
    }
    for (const std::string& p : row.remove) {
      b.RemovePrefix(P(p));
    }
    Result<IPSet> set = b.Build();
    ASSERT_OK(set);
    EXPECT_EQ(Texts(*set), row.want) << testing::PrintToString(row.add) << " - " << testing::PrintToString(row.remove);
  }
}

// Removing one address from the whole IPv6 space leaves one prefix per bit; a builder's copy
// goes its own way.
TEST(IPSetBuilder, SplitsAndCopies) {
  IPSetBuilder all;
  all.AddPrefix(P("::/0"));
  IPSetBuilder copy = all;
  copy.RemovePrefix(P("::1/128"));
  Result<IPSet> split = copy.Build();
  ASSERT_OK(split);
  EXPECT_EQ(split->Prefixes().size(), 128u);
  EXPECT_EQ(split->Prefixes().back().String(), "8000::/1");
  EXPECT_EQ(Texts(*all.Build()), std::vector<std::string>{"::/0"});
}

TEST(IPSetBuilder, InvalidPrefixFailsTheBuild) {
  IPSetBuilder b;
  b.AddPrefix(P("10.0.0.0/24"));
  b.RemovePrefix(Prefix());
  Result<IPSet> set = b.Build();
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().Message(), "invalid prefix invalid Prefix");
}

}  // namespace
}  // namespace nerova::net
