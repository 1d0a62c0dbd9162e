/*
 * Checks CIDRTrie's tree shape, query answers and panics on small hand-written sets of networks.
 * Most tests fill a trie through Update and compare text: ShapeForTest prints the tree, and the
 * string helpers turn result lists into strings. In a shape, a star marks a stored entry and a
 * network without one is a branch node. Braces hold the two children, the half whose next address
 * bit is 0 first, with a dash for an empty half. Where a call must panic, LogCapture gathers the
 * log line so that it is checked along with the exception.
 */
#include "tovak/ip/cidr_trie.h"

#include "lib/std/errors/panic.h"
#include "platform/log/faulty_writer.h"
#include "platform/log/log.h"
#include "tovak/ip/addr.h"
#include "tovak/ip/addr_testing.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::tovak::ip {
namespace {

using addrtesting::Net;

std::vector<std::string> Strings(const std::vector<CIDR>& cidrs) {
  std::vector<std::string> out;
  for (const CIDR& c : cidrs) {
    out.push_back(c.String());
  }
  return out;
}

std::vector<std::string> EntryStrings(const std::vector<CIDRTrieEntry<int>>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    out.push_back(e.cidr.String() + "=" + std::to_string(e.data));
  }
  return out;
}

using Strs = std::vector<std::string>;

using platform::log::LogCapture;

// The common prefix of two networks, for both families and across the 64-bit halves.
TEST(CommonPrefix, LongestContainingNetwork) {
  struct Case {
    std::string_view a, b, want;
  };
  const Case cases[] = {
      {"10.1.2.0/24", "10.1.3.0/24", "10.1.2.0/23"},
      {"10.0.0.0/8", "10.1.0.0/16", "10.0.0.0/8"},
      {"10.1.0.0/16", "10.0.0.0/8", "10.0.0.0/8"},
      {"10.0.0.1/32", "10.0.0.1/32", "10.0.0.1/32"},
      {"128.0.0.0/1", "0.0.0.0/1", "0.0.0.0/0"},
      {"2001:db8::/64", "2001:db8:0:0:8000::/65", "2001:db8::/64"},
      {"2001:db8::1/128", "2001:db8::3/128", "2001:db8::/126"},
      {"2001:db8:0:1::/64", "2001:db8::/64", "2001:db8::/63"},
      {"2001:db8::8000:0:0:0/128", "2001:db8::/128", "2001:db8::/64"},
      {"::/0", "ffff::/16", "::/0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + std::string(c.b));
    EXPECT_EQ(CommonPrefix(Net(c.a), Net(c.b)), Net(c.want));
  }
  LogCapture log;
  try {
    (void)CommonPrefix(Net("10.0.0.0/8"), Net("fd00::/8"));
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.Message(), "Mismatched CIDR IP versions");
  }
  EXPECT_EQ(log.Lines(), "level=panic msg=\"Mismatched CIDR IP versions\" a=10.0.0.0/8 b=fd00::/8\n");
}

// Branch nodes appear where networks part and go when they are no longer needed.
// A network with host bits set would land in the wrong slot; debug builds refuse it.
TEST(CIDRTrieShape, DebugBuildsRefuseNetworksWithHostBits) {
  CIDRTrie<int> trie;
  const V4CIDR loose = internal::CIDRBuilder::V4(*MustParseCIDROrIP("10.1.2.3").Addr().V4(), 16);
  EXPECT_DEBUG_DEATH(trie.Update(loose, 1), "host bits set");
}

TEST(CIDRTrieShape, BranchNodesComeAndGo) {
  CIDRTrie<int> trie;
  trie.Update(Net("10.0.0.0/24"), 1);
  trie.Update(Net("10.0.1.0/24"), 2);
  // The third bytes 0 and 1 differ only in the 24th address bit, so the two networks part after 23
  // bits and a /23 branch joins them.
  EXPECT_EQ(trie.ShapeForTest(), "10.0.0.0/23 {10.0.0.0/24* 10.0.1.0/24*}");
  EXPECT_EQ(trie.Get(Net("10.0.0.0/23")), nullptr) << "a branch node holds no value";

  trie.Update(Net("10.0.0.0/8"), 3);
  EXPECT_EQ(trie.ShapeForTest(), "10.0.0.0/8* {10.0.0.0/23 {10.0.0.0/24* 10.0.1.0/24*} -}");
  EXPECT_EQ(EntryStrings(trie.ToSlice()), (Strs{"10.0.0.0/8=3", "10.0.0.0/24=1", "10.0.1.0/24=2"}));

  trie.Update(Net("10.0.0.0/8"), 4);
  EXPECT_EQ(trie.NodeCountForTest(), 4u) << "replacing a value adds no node";
  EXPECT_EQ(*trie.Get(Net("10.0.0.0/8")), 4);

  trie.Delete(Net("10.0.0.0/24"));
  EXPECT_EQ(trie.ShapeForTest(), "10.0.0.0/8* {10.0.1.0/24* -}");
  trie.Delete(Net("10.0.0.0/24"));
  trie.Delete(Net("10.0.0.0/16"));
  EXPECT_EQ(trie.ShapeForTest(), "10.0.0.0/8* {10.0.1.0/24* -}") << "deleting what is not stored changes nothing";

  // The bit after the /8 is 1 here, which fills the empty second half and gives the /8 two
  // children before it is deleted.
  trie.Update(Net("10.128.0.0/9"), 5);
  trie.Delete(Net("10.0.0.0/8"));
  EXPECT_EQ(trie.ShapeForTest(), "10.0.0.0/8 {10.0.1.0/24* 10.128.0.0/9*}") << "an entry with two children stays as a branch";
  trie.Delete(Net("10.0.0.0/8"));
  EXPECT_EQ(trie.NodeCountForTest(), 3u) << "deleting a branch node's network changes nothing";
  // With one child left, the unstored /8 is no longer needed either, and the /24 becomes the root.
  trie.Delete(Net("10.128.0.0/9"));
  EXPECT_EQ(trie.ShapeForTest(), "10.0.1.0/24*");
  trie.Delete(Net("10.0.1.0/24"));
  EXPECT_EQ(trie.ShapeForTest(), "");
  EXPECT_EQ(trie.CheckInvariantsForTest(), "");
}

// Three nested networks, each stored with its prefix length as the value, so a result's data tells
// which entry was found. Every test gets a fresh trie.
class CIDRTrieQueries : public ::testing::Test {
 protected:
  CIDRTrieQueries() {
    trie_.Update(Net("10.0.0.0/8"), 8);
    trie_.Update(Net("10.1.0.0/16"), 16);
    trie_.Update(Net("10.1.2.0/24"), 24);
  }
  CIDRTrie<int> trie_;
};

// LookupPath lists the entries above a stored network, and nothing for one not stored.
TEST_F(CIDRTrieQueries, LookupPath) {
  std::vector<CIDRTrieEntry<int>> buffer;
  buffer = trie_.LookupPath(std::move(buffer), Net("10.1.2.0/24"));
  EXPECT_EQ(EntryStrings(buffer), (Strs{"10.0.0.0/8=8", "10.1.0.0/16=16", "10.1.2.0/24=24"}));
  // The buffer comes back in holding three entries and must leave with two. ClosestDescendants
  // differs: on a hit it appends to what it was given.
  buffer = trie_.LookupPath(std::move(buffer), Net("10.1.0.0/16"));
  EXPECT_EQ(EntryStrings(buffer), (Strs{"10.0.0.0/8=8", "10.1.0.0/16=16"})) << "the buffer is cleared first";
  EXPECT_TRUE(trie_.LookupPath({}, Net("10.1.3.0/24")).empty());
  EXPECT_TRUE(trie_.LookupPath({}, Net("10.1.2.7/32")).empty()) << "covered but not stored";
}

// LPM gives the longest stored prefix of an address, or the zero network.
TEST_F(CIDRTrieQueries, LongestPrefixMatch) {
  CIDRTrieMatch<int> hit = trie_.LPM(Net("10.1.2.7/32"));
  EXPECT_EQ(hit.cidr, Net("10.1.2.0/24"));
  ASSERT_NE(hit.data, nullptr);
  EXPECT_EQ(*hit.data, 24);
  EXPECT_EQ(trie_.LPM(Net("10.1.3.7/32")).cidr, Net("10.1.0.0/16"));
  CIDRTrieMatch<int> miss = trie_.LPM(Net("192.168.0.1/32"));
  EXPECT_EQ(miss.cidr, Net("0.0.0.0/0"));
  EXPECT_EQ(miss.data, nullptr);
  EXPECT_EQ(trie_.LPM(Net("10.0.0.0/8")).cidr, Net("10.0.0.0/8")) << "the walk stops at an equal node";
  // Matched on the address only: a shorter query inside which a longer network starts finds it.
  EXPECT_EQ(trie_.LPM(Net("10.1.2.0/23")).cidr, Net("10.1.2.0/24"));
  // LPM answers a query of the other family with that family's zero network, while Get and Covers
  // panic on one.
  CIDRTrieMatch<int> otherFamily = trie_.LPM(Net("fd00::1"));
  EXPECT_EQ(otherFamily.cidr, Net("::/0"));
  EXPECT_EQ(otherFamily.data, nullptr);
}

// Covers, Intersects, Overlaps and CoveredBy.
TEST_F(CIDRTrieQueries, CoverageQuestions) {
  struct Case {
    std::string_view cidr;
    bool covers, intersects, coveredBy;
  };
  const Case cases[] = {
      {"10.1.2.128/25", true, false, false},
      {"10.1.0.0/20", true, true, false},
      {"11.0.0.0/8", false, false, false},
      {"0.0.0.0/0", false, true, true},
      {"10.0.0.0/7", false, true, true},
      {"10.0.0.0/8", true, true, true},
      {"10.1.0.0/16", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cidr);
    EXPECT_EQ(trie_.Covers(Net(c.cidr)), c.covers);
    EXPECT_EQ(trie_.Intersects(Net(c.cidr)), c.intersects);
    EXPECT_EQ(trie_.Overlaps(Net(c.cidr)), c.covers || c.intersects);
    EXPECT_EQ(trie_.CoveredBy(Net(c.cidr)), c.coveredBy);
  }
}

// ClosestDescendants looks through branch nodes and needs a node at the asked network.
TEST(CIDRTrieClosestDescendants, HighestStoredInside) {
  CIDRTrie<int> trie;
  for (std::string_view n : {"10.1.0.0/16", "10.1.0.0/24", "10.1.1.0/24", "10.1.128.0/24", "10.1.0.128/25"}) {
    trie.Update(Net(n), 1);
  }
  std::vector<CIDR> buffer = {Net("1.1.1.1")};
  buffer = trie.ClosestDescendants(std::move(buffer), Net("10.1.0.0/16"));
  EXPECT_EQ(Strings(buffer), (Strs{"1.1.1.1/32", "10.1.0.0/24", "10.1.1.0/24", "10.1.128.0/24"})) << "appended";
  EXPECT_EQ(Strings(trie.ClosestDescendants({}, Net("10.1.0.0/23"))), (Strs{"10.1.0.0/24", "10.1.1.0/24"}))
      << "a branch node's network";
  // Networks are stored inside this /17, but without a node there the result is empty, and even
  // the element passed in is gone.
  EXPECT_TRUE(trie.ClosestDescendants({Net("1.1.1.1")}, Net("10.1.0.0/17")).empty()) << "no such node";
  EXPECT_TRUE(trie.ClosestDescendants({}, Net("10.1.128.0/24")).empty()) << "nothing below";
}

// Visit walks in order and stops when the callback says so.
TEST(CIDRTrieVisit, StopsOnFalse) {
  CIDRTrie<int> trie;
  int calls = 0;
  trie.Visit([&](const CIDR&, const int&) { return ++calls, true; });
  EXPECT_EQ(calls, 0);
  for (std::string_view n : {"fd00::/16", "fd00::/64", "fd00:0:0:1::/64"}) {
    trie.Update(Net(n), 1);
  }
  trie.Visit([&](const CIDR&, const int&) { return ++calls, false; });
  EXPECT_EQ(calls, 1);
  std::vector<std::string> seen;
  // The two /64s part at an unstored /63 branch, which the walk passes without calling back. The
  // /16 comes before the /64 at the same address because the shorter prefix goes first.
  trie.Visit([&](const CIDR& c, const int&) { return seen.push_back(c.String()), true; });
  EXPECT_EQ(seen, (Strs{"fd00::/16", "fd00::/64", "fd00:0:0:1::/64"}));
}

// An empty trie answers every question with its miss value.
TEST(CIDRTrieEmpty, MissValues) {
  CIDRTrie<int> trie;
  EXPECT_EQ(trie.Get(Net("10.0.0.0/8")), nullptr);
  EXPECT_EQ(trie.LPM(Net("fd00::1")).cidr, Net("::/0"));
  EXPECT_FALSE(trie.Covers(Net("0.0.0.0/0")));
  EXPECT_FALSE(trie.Intersects(Net("0.0.0.0/0")));
  // True for an empty trie because no entry lies outside the network.
  EXPECT_TRUE(trie.CoveredBy(Net("10.0.0.0/32")));
  EXPECT_TRUE(trie.ToSlice().empty());
  EXPECT_TRUE(trie.ClosestDescendants({Net("1.1.1.1")}, Net("0.0.0.0/0")).empty());
  trie.Delete(Net("10.0.0.0/8"));
  EXPECT_EQ(trie.NodeCountForTest(), 0u);
}

// Mixing families logs a panic-level line with the fields of each operation, which raises
// Panic; an emptied trie takes either family again.
TEST(CIDRTrieFamilies, MixingIsAProgrammingError) {
  CIDRTrie<int> trie;
  trie.Update(Net("10.0.0.0/8"), 1);
  const CIDR v6 = Net("fd00::/8");
  struct Case {
    std::string_view name;
    std::function<void()> call;
    std::string_view message;
  };
  const std::string line = "level=panic msg=\"Mismatched CIDR IP versions\" ";
  // The field order shows which side each operation names first: Update logs the new network as a,
  // while Delete and the coverage questions log the stored one as a. Get, LookupPath and
  // ClosestDescendants use the field names cidr and n.cidr instead.
  const std::string aV4 = line + "a=10.0.0.0/8 b=fd00::/8\n";
  const std::string aV6 = line + "a=fd00::/8 b=10.0.0.0/8\n";
  const std::string path = line + "cidr=fd00::/8 n.cidr=10.0.0.0/8\n";
  const Case cases[] = {
      {"Update", [&] { trie.Update(v6, 2); }, aV6},
      {"Delete", [&] { trie.Delete(v6); }, aV4},
      {"Get", [&] { (void)trie.Get(v6); }, path},
      {"LookupPath", [&] { (void)trie.LookupPath({}, v6); }, path},
      {"ClosestDescendants", [&] { (void)trie.ClosestDescendants({}, v6); }, path},
      {"Covers", [&] { (void)trie.Covers(v6); }, aV4},
      {"Intersects", [&] { (void)trie.Intersects(v6); }, aV4},
      {"Overlaps", [&] { (void)trie.Overlaps(v6); }, aV4},
      {"CoveredBy", [&] { (void)trie.CoveredBy(v6); }, aV4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, declared outside the try block so that it outlives the
    // exception and holds this call's line alone.
    LogCapture log;
    try {
      c.call();
      // Unlike FAIL, this does not return from the test, so the remaining cases still run.
      ADD_FAILURE() << "no panic";
    } catch (const Panic& p) {
      EXPECT_EQ(p.Message(), "Mismatched CIDR IP versions");
    }
    EXPECT_EQ(log.Lines(), c.message);
  }
  EXPECT_EQ(trie.ShapeForTest(), "10.0.0.0/8*") << "nothing changed";
  // Removing the last entry also frees the trie from its family, which is why the IPv6 update
  // below succeeds.
  trie.Delete(Net("10.0.0.0/8"));
  trie.Update(v6, 3);
  EXPECT_EQ(trie.ShapeForTest(), "fd00::/8*");
}

// Absent values cannot be stored (a panic-level line); move-only values can.
TEST(CIDRTrieValues, AbsentAndMoveOnly) {
  CIDRTrie<std::shared_ptr<const int>> shared;
  {
    LogCapture log;
    try {
      shared.Update(Net("10.0.0.0/8"), nullptr);
      FAIL() << "no panic";
    } catch (const Panic& p) {
      EXPECT_EQ(p.Message(), "Can't store nil in a CIDRTrie");
    }
    EXPECT_EQ(log.Lines(), "level=panic msg=\"Can't store nil in a CIDRTrie\"\n");
  }
  CIDRTrie<std::optional<int>> optional;
  EXPECT_THROW(optional.Update(Net("10.0.0.0/8"), std::nullopt), Panic);
  // Only an empty optional counts as absent. One that holds 0 is a value like any other.
  optional.Update(Net("10.0.0.0/8"), 0);
  EXPECT_EQ(**optional.Get(Net("10.0.0.0/8")), 0);

  auto value = std::make_shared<const int>(7);
  shared.Update(Net("10.0.0.0/8"), value);
  EXPECT_EQ(shared.Get(Net("10.0.0.0/8"))->get(), value.get()) << "shared, not copied";

  CIDRTrie<std::unique_ptr<int>> owned;
  owned.Update(Net("10.0.0.0/8"), std::make_unique<int>(1));
  owned.Update(Net("10.1.0.0/16"), std::make_unique<int>(2));
  **owned.Get(Net("10.1.0.0/16")) = 3;
  EXPECT_EQ(**owned.LPM(Net("10.1.2.3")).data, 3);
  // The /8 has a single child, so its node goes and the /16 moves up to the root with its owned
  // value.
  owned.Delete(Net("10.0.0.0/8"));
  EXPECT_EQ(owned.ShapeForTest(), "10.1.0.0/16*");
  CIDRTrie<std::unique_ptr<int>> moved = std::move(owned);
  EXPECT_EQ(moved.ShapeForTest(), "10.1.0.0/16*");
}

}  // namespace
}  // namespace nerova::tovak::ip
