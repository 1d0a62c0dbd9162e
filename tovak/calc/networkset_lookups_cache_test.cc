/*
 * Checks which network set is found for an address, how updates and deletions change the answer
 * and the dump, and how the bit-string trie behaves. The fixture connects a cache and its gauge to
 * a dispatcher, so tests put or delete sets there and read back a set name. A set in the caller's
 * namespace comes first, then global sets, then sets of other namespaces; among global sets the
 * longest prefix wins, then the lowest name. The last test compares random global sets with the
 * answers of Python's ipaddress module.
 */
#include "tovak/calc/networkset_lookups_cache.h"

#include "lib/backend/model/values.h"
#include "lib/net/ip.h"
#include "tests/support/calc/graph.h"
#include "tests/support/process.h"
#include "tests/support/python.h"
#include "tests/support/require.h"

#include <absl/strings/str_split.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

namespace model = backend::model;
using tests::calc::Deletion;
using tests::calc::Put;
using ::testing::UnorderedElementsAre;

model::NetworkSet Set(const std::vector<std::string>& cidrs) {
  model::NetworkSet s;
  // nets is an optional list, so it needs a value before the loop can append to it.
  s.nets.emplace();
  for (const auto& c : cidrs) {
    auto parsed = net::ParseCIDR(c);
    EXPECT_TRUE(parsed) << c;
    s.nets->push_back(net::IPNet(parsed->ip, parsed->net.mask));  // the address as written
  }
  s.labels = stdx::uniquelabels::Make(stdx::uniquelabels::StringMap{});
  return s;
}

// The name carries the namespace: "ns1/eight" belongs to ns1, and a name without a slash is a
// global set.
model::NetworkSetKey NS(std::string name) { return {.name = std::move(name)}; }

// The result is dereferenced unchecked, so the text must be a valid address.
IPBytes A(std::string_view text) { return *IPStringToArray(text); }

// Members are destroyed in reverse order, so the cache goes first, then the dispatcher it is
// registered on, then the registry its gauge came from. Keep the cache declared last.
struct Fixture {
  Fixture() {
    auto m = RegisterLookupsCacheMetrics(registry);
    EXPECT_TRUE(m);
    gauge = m->networkSets;
    cache = std::make_unique<NetworkSetLookupsCache>(gauge);
    cache->RegisterWith(all);
  }
  std::string Find(std::string_view addr, std::string_view ns = "") {
    auto [set, found] = cache->GetNetworkSetFromIPWithNamespace(A(addr), ns);
    return found ? set->Key().Get<model::NetworkSetKey>()->name : "none";
  }
  prometheus::Registry registry;
  ::prometheus::Gauge* gauge = nullptr;
  dispatcher::Dispatcher all;
  // Created in the constructor body because it takes the gauge, which exists only once the metrics
  // are registered.
  std::unique_ptr<NetworkSetLookupsCache> cache;
};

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
  // The remaining catch-all is ::/0, which does not match an IPv4 address.
  EXPECT_EQ(f.Find("8.8.8.8"), "none");
  // The two lookups agree for an empty namespace.
  auto a = f.cache->GetNetworkSetFromIP(A("10.0.1.5"));
  EXPECT_EQ(a.first, f.cache->GetNetworkSetFromIPWithNamespace(A("10.0.1.5"), "").first);
  EXPECT_FALSE(a.first->IsLocal());
  EXPECT_EQ(a.first->IngressMatchData(), nullptr);
  // Eight sets were stored and all4 was deleted.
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
  // Only lines that begin with the CIDR are counted; the indented "cidrs:" lines of a set start
  // with spaces.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("10.1."); }), 0);

  f.all.OnUpdate(Deletion(NS("ns1/a")));
  // Deleting an unknown name must leave the gauge alone: it goes from 2 to 1 for ns1/a and stays
  // there.
  f.all.OnUpdate(Deletion(NS("never")));
  EXPECT_EQ(f.Find("10.2.0.1", "ns1"), "b");
  EXPECT_EQ(f.gauge->Value(), 1);
}

// Keys are strings of the characters 0 and 1. The empty key is a prefix of every other one, as a
// /0 network is.
TEST(BitTrie, InsertDeleteAndWalk) {
  BitTrie<int> t;
  EXPECT_TRUE(t.Insert("0101", 1));
  EXPECT_TRUE(t.Insert("01", 2));
  EXPECT_TRUE(t.Insert("0110", 3));
  // The key is taken, so the insert is refused; the walk below still sees the value 2 for "01".
  EXPECT_FALSE(t.Insert("01", 9));
  EXPECT_TRUE(t.Insert("", 0));
  std::vector<std::pair<std::string, int>> seen;
  // Prefixes are visited from shortest to longest, so the last one seen is the longest match.
  // "0110" is left out because it parts from "01011" at the third bit.
  t.VisitPrefixes("01011", [&](std::string_view k, int& v) { seen.emplace_back(k, v); });
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"", 0}, {"01", 2}, {"0101", 1}}));
  // "01" is where the paths to "0101" and "0110" part. Deleting it must drop its value and still
  // leave both longer keys reachable.
  EXPECT_TRUE(t.Delete("01"));
  EXPECT_FALSE(t.Delete("01"));
  EXPECT_EQ(t.Get("01"), nullptr);
  EXPECT_EQ(*t.Get("0110"), 3);
  EXPECT_EQ(*t.Get("0101"), 1);
  // "011" lies on the way to "0110" but was never inserted, so there is nothing to delete.
  EXPECT_FALSE(t.Delete("011"));
  EXPECT_TRUE(t.Delete("0101"));
  EXPECT_EQ(*t.Get("0110"), 3);
}

// Random global sets, IPv4 and IPv6, against Python's ipaddress: the longest prefix holding
// the address, the lowest name among sets of that prefix.
TEST(NetworkSetLookupsCache, RandomLongestPrefixMatchesPython) {
  const std::string python = tests::PythonWith({"ipaddress"});
  NEROVA_REQUIRE(!python.empty(), "python3", "python3");
  // A fixed seed gives the same sequence of random numbers on every run.
  std::mt19937 rng(4242);
  Fixture f;
  std::string sets, queries;
  auto v4 = [&](int len) {
    // The test for zero avoids a shift by 32 bits, which is undefined for a 32-bit value.
    uint32_t a = rng() & (len == 0 ? 0 : ~0u << (32 - len));
    // The first byte can become 10, 11, 14 or 15, the second and third stay within 0 to 15, and
    // the last is free.
    a = (a & 0x0f0f0fffu) | 0x0a000000u;  // cluster in 10/8-ish space so prefixes overlap
    return net::IP::V4(a >> 24, a >> 16, a >> 8, a).String();
  };
  auto v6 = [&] {
    return fmt::format("fd00:{:x}::{:x}", rng() % 4, rng() % 65536);
  };
  for (int i = 0; i < 300; ++i) {
    const bool six = i % 5 == 0;
    // Lengths run from 16 to 128 for IPv6 and from 4 to 32 for IPv4.
    const int len = six ? 16 + static_cast<int>(rng() % 113) : 4 + static_cast<int>(rng() % 29);
    auto parsed = net::ParseCIDR((six ? v6() : v4(32)) + "/" + std::to_string(len));
    ASSERT_TRUE(parsed);
    // The masked network is used because Python's ip_network refuses a CIDR with host bits set.
    const std::string cidr = parsed->net.String();
    // With 300 draws from 200 names, at least 100 puts hit a name already stored. The Python dict
    // overwrites in the same way.
    const std::string name = "s" + std::to_string(rng() % 200);
    f.all.OnUpdate(Put(NS(name), Set({cidr})));  // a name stored again replaces its CIDR
    sets += name + " " + cidr + "\n";
  }
  std::vector<std::string> addrs;
  for (int i = 0; i < 400; ++i) addrs.push_back(i % 5 == 0 ? v6() : v4(32));
  for (const auto& a : addrs) queries += a + "\n";
  // Candidates compare as (-prefixlen, name), so a /24 (-24) beats a /16 (-16), and equal lengths
  // fall back to the lower name. The "===" line parts the sets from the queries.
  const std::string script = R"PY(
import ipaddress, sys
sets_text, queries_text = sys.stdin.read().split("===\n")
sets = {}
for line in sets_text.splitlines():
    name, cidr = line.split()
    sets[name] = ipaddress.ip_network(cidr)
for q in queries_text.splitlines():
    a = ipaddress.ip_address(q)
    best = None
    for name, net in sets.items():
        if net.version == a.version and a in net:
            cand = (-net.prefixlen, "NetworkSet(name=%s)" % name, name)
            if best is None or cand < best:
                best = cand
    print(best[2] if best else "none")
)PY";
  auto run = tests::RunProcess({python, "-c", script}, {.stdinText = sets + "===\n" + queries});
  ASSERT_TRUE(run) << run.error().Message();
  ASSERT_EQ(run->exitCode, 0) << run->err;
  std::vector<std::string> want = absl::StrSplit(run->out, '\n', absl::SkipEmpty());
  // The script prints one line per query, "none" included, so line i answers address i.
  ASSERT_EQ(want.size(), addrs.size());
  int found = 0;
  for (size_t i = 0; i < addrs.size(); ++i) {
    EXPECT_EQ(f.Find(addrs[i]), want[i]) << addrs[i];
    found += want[i] != "none";
  }
  EXPECT_GT(found, 100);  // the addresses mostly fall inside some set
}

}  // namespace
}  // namespace nerova::tovak::calc
