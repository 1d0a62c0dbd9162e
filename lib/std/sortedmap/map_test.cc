#include "lib/std/sortedmap/map.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace nerova::stdx::sortedmap {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs Members(const StringMap& map) { return {map.begin(), map.end()}; }

// Whatever order members come in, the map holds them in ascending byte order of their keys, as
// a tree map does, with the first of two equal keys from a list and the last from assignments.
TEST(SortedMap, KeepsByteOrderAsATreeMapDoes) {
  const Pairs inputs[] = {
      {},
      {{"b", "2"}, {"a", "1"}, {"c", "3"}},
      {{"z", "1"}, {"\xff", "2"}, {"", "3"}, {"Z", "4"}, {"a\x01", "5"}, {"a", "6"}},
      {{"k", "first"}, {"j", "x"}, {"k", "second"}},
      // Keys around 16 bytes, alike up to and past it, in ascending and in mixed order.
      {{"abcdefghijklmno", "15"}, {"abcdefghijklmnop", "16"}, {"abcdefghijklmnop\x01", "17"},
       {"abcdefghijklmnop\xff", "17"}, {"abcdefghijklmnopq", "17"}, {"abcdefghijklmnq", "15"}},
      {{"abcdefghijklmnopq", "1"}, {"abcdefghijklmnop", "2"}, {"abcdefghijklmno\xff", "3"},
       {"abcdefghijklmnopa", "4"}, {"abcdefghijklmnop", "5"}, {"abcdefghijklmnopqrstuvwxyz", "6"},
       {"abcdefghijklmnopqrstuvwxy", "7"}, {"10", "8"}, {"1", "9"}, {"2", "10"}, {"100", "11"}},
  };
  for (const Pairs& input : inputs) {
    const std::map<std::string, std::string> tree(input.begin(), input.end());
    const StringMap listed(input.begin(), input.end());
    EXPECT_EQ(Members(listed), Pairs(tree.begin(), tree.end()));
    EXPECT_EQ(Members(StringMap(tree)), Pairs(tree.begin(), tree.end()));

    StringMap assigned;
    std::map<std::string, std::string> treeAssigned;
    for (auto it = input.rbegin(); it != input.rend(); ++it) {
      assigned.insert_or_assign(it->first, it->second);
      treeAssigned.insert_or_assign(it->first, it->second);
    }
    EXPECT_EQ(Members(assigned), Pairs(treeAssigned.begin(), treeAssigned.end()));
    EXPECT_EQ(assigned.ToStdMap(), treeAssigned);
  }
}

// Look-ups, insertion and erasure answer as std::map's members do.
TEST(SortedMap, LookUpAndUpdate) {
  StringMap map = {{"b", "2"}, {"d", "4"}};
  EXPECT_EQ(map.find("b")->second, "2");
  EXPECT_EQ(map.find("c"), map.end());
  EXPECT_TRUE(map.contains("d"));
  EXPECT_EQ(map.count("a"), 0u);
  EXPECT_EQ(map.at("d"), "4");
  EXPECT_THROW((void)map.at("x"), std::out_of_range);
  EXPECT_EQ(map.lower_bound("c")->first, "d");

  map["c"] = "3";
  EXPECT_EQ(map["a"], "") << "operator[] inserts a value-initialised member";
  EXPECT_FALSE(map.emplace("b", "two").second) << "emplace keeps the member that is there";
  EXPECT_TRUE(map.insert({"e", "5"}).second);
  EXPECT_EQ(Members(map), (Pairs{{"a", ""}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}}));

  EXPECT_EQ(map.erase("c"), 1u);
  EXPECT_EQ(map.erase("c"), 0u);
  map.erase(map.find("a"));
  EXPECT_EQ(Members(map), (Pairs{{"b", "2"}, {"d", "4"}, {"e", "5"}}));
  EXPECT_EQ(map, (StringMap{{"e", "5"}, {"d", "4"}, {"b", "2"}}));
  EXPECT_NE(map, (StringMap{{"b", "2"}}));
  map.clear();
  EXPECT_TRUE(map.empty());
}

}  // namespace
}  // namespace nerova::stdx::sortedmap
