#include "tovak/calc/lookups/networkset_lookups_cache.h"

#include "tests/support/calc/updates.h"
#include "tovak/calc/lookups/networkset_lookups_cache_testing.h"

#include <absl/strings/str_split.h>
#include <prometheus/gauge.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace nerova::tovak::calc {
namespace {

using namespace networksettesting;  // NOLINT: the fixtures of this test
namespace model = backend::model;
using tests::calc::Deletion;
using tests::calc::Put;
using ::testing::UnorderedElementsAre;

TEST(NetworkSetLookupsCache, NamespaceClassesAndTies) {
  Fixture f;
  f.all.OnUpdate(Put(NS("g-wide"), Set({"10.0.0.0/16"})));
  f.all.OnUpdate(Put(NS("g-narrow"), Set({"10.0.1.0/24"})));
  f.all.OnUpdate(Put(NS("ns1/eight"), Set({"10.0.0.0/8"})));
  f.all.OnUpdate(Put(NS("ns2/only"), Set({"172.16.0.0/12"})));
  // Same CIDR, the higher name stored first.
  f.all.OnUpdate(Put(NS("zz"), Set({"192.168.0.0/24"})));
  f.all.OnUpdate(Put(NS("aa"), Set({"192.168.0.0/24"})));
  f.all.OnUpdate(Put(NS("v6"), Set({"::/0"})));
  f.all.OnUpdate(Put(NS("all4"), Set({"0.0.0.0/0"})));

  struct Row {
    std::string addr, ns, want;
  };
  for (const auto& row : std::vector<Row>{
           {"10.0.1.5", "", "g-narrow"},          // longest prefix among global sets
           {"10.0.2.5", "", "g-wide"},
           {"10.0.1.5", "ns1", "ns1/eight"},      // the namespace's /8 beats a global /24
           {"10.9.9.9", "other", "all4"},         // a global /0 beats ns1's /8 for another namespace
           {"172.16.3.3", "ns1", "all4"},
           {"192.168.0.9", "", "aa"},             // lowest name among equals
           {"::ffff:10.0.1.5", "", "g-narrow"},   // IPv4-mapped finds IPv4 CIDRs ...
           {"fd00::1", "", "v6"},                 // ... and IPv6 only IPv6 ones
       }) {
    EXPECT_EQ(f.Find(row.addr, row.ns), row.want) << row.addr << " in " << row.ns;
  }
  // With no global /0, another namespace's set is the last resort.
  f.all.OnUpdate(Deletion(NS("all4")));
  EXPECT_EQ(f.Find("172.16.3.3", "ns1"), "ns2/only");
  EXPECT_EQ(f.Find("8.8.8.8"), "none");
  // The two lookups agree for an empty namespace.
  auto a = f.cache->GetNetworkSetFromIP(A("10.0.1.5"));
  EXPECT_EQ(a.first, f.cache->GetNetworkSetFromIPWithNamespace(A("10.0.1.5"), "").first);
  EXPECT_FALSE(a.first->IsLocal());
  EXPECT_EQ(a.first->IngressMatchData(), nullptr);
  EXPECT_EQ(f.gauge->Value(), 7);
}

TEST(NetworkSetLookupsCache, UpdatesRemovalsAndDump) {
  Fixture f;
  // Repeated and equal-after-masking networks give one entry; a bad mask is skipped.
  auto set = Set({"10.1.0.0/16", "10.1.2.3/16", "10.2.0.0/16"});
  set.nets->push_back(net::IPNet(net::MustParseIP("10.3.0.0"), net::IPMask::FromBytes({255, 0, 255, 0})));
  f.all.OnUpdate(Put(NS("ns1/a"), set));
  f.all.OnUpdate(Put(NS("b"), Set({"10.2.0.0/16"})));
  EXPECT_EQ(f.Find("10.3.0.1"), "none");
  std::vector<std::string> lines = absl::StrSplit(f.cache->DumpNetworksets(), '\n');
  EXPECT_THAT(lines, UnorderedElementsAre("10.1.0.0/16: NetworkSet(name=ns1/a)",
                                          "10.2.0.0/16: NetworkSet(name=ns1/a),NetworkSet(name=b)", "-------", "ns1/a",
                                          ::testing::AnyOf("   cidrs: 10.1.0.0/16,10.2.0.0/16", "   cidrs: 10.2.0.0/16,10.1.0.0/16"),
                                          " domains: ", "b", "   cidrs: 10.2.0.0/16", " domains: "));
  EXPECT_EQ(f.gauge->Value(), 2);

  // Dropping a CIDR: it no longer finds the set, and leaves the dump when it was its only one.
  f.all.OnUpdate(Put(NS("ns1/a"), Set({"10.2.0.0/16"})));
  EXPECT_EQ(f.gauge->Value(), 2);  // an update keeps the count
  EXPECT_EQ(f.Find("10.1.0.1", "ns1"), "none");
  EXPECT_EQ(f.Find("10.2.0.1", "ns1"), "ns1/a");
  lines = absl::StrSplit(f.cache->DumpNetworksets(), '\n');
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("10.1."); }), 0);

  f.all.OnUpdate(Deletion(NS("ns1/a")));
  f.all.OnUpdate(Deletion(NS("never")));
  EXPECT_EQ(f.Find("10.2.0.1", "ns1"), "b");
  EXPECT_EQ(f.gauge->Value(), 1);
}

TEST(BitTrie, InsertDeleteAndWalk) {
  BitTrie<int> t;
  EXPECT_TRUE(t.Insert("0101", 1));
  EXPECT_TRUE(t.Insert("01", 2));
  EXPECT_TRUE(t.Insert("0110", 3));
  EXPECT_FALSE(t.Insert("01", 9));
  EXPECT_TRUE(t.Insert("", 0));
  std::vector<std::pair<std::string, int>> seen;
  t.VisitPrefixes("01011", [&](std::string_view k, int& v) { seen.emplace_back(k, v); });
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"", 0}, {"01", 2}, {"0101", 1}}));
  EXPECT_TRUE(t.Delete("01"));
  EXPECT_FALSE(t.Delete("01"));
  EXPECT_EQ(t.Get("01"), nullptr);
  EXPECT_EQ(*t.Get("0110"), 3);
  EXPECT_EQ(*t.Get("0101"), 1);
  EXPECT_FALSE(t.Delete("011"));
  EXPECT_TRUE(t.Delete("0101"));
  EXPECT_EQ(*t.Get("0110"), 3);
}

// Random global sets, IPv4 and IPv6, against Python's ipaddress: the longest prefix holding

}  // namespace
}  // namespace nerova::tovak::calc
