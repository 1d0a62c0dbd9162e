/*
 * Compares the keyword table with a second copy of it written out by hand. The test walks both in
 * step, builds a parameter from each keyword, and checks its dynamic type, its empty metadata name
 * and, where the row gives one, its description. It then counts the distinct types and tries texts
 * that are not keywords. A keyword that is added, removed or moved therefore needs the same change
 * in the rows here, and perhaps in the type count.
 */
#include "tovak/config/keywords.h"

#include "tovak/config/list_params.h"
#include "tovak/config/scalar_params.h"

#include "tests/support/results.h"
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <typeindex>

namespace nerova::tovak::config {
namespace {

// Each of the 37 keywords builds its own type with its fixed settings, described as the
// keyword table says (before any arguments are applied); 28 types in all.
TEST(Keywords, EachBuildsItsType) {
  // An empty description means the row does not check it, not that the parameter describes itself
  // with an empty text.
  struct Row {
    std::string_view keyword;
    std::type_index type;
    std::string_view description;
  };
  const Row rows[] = {
      {"bool", typeid(BoolParam), ""},
      {"*bool", typeid(BoolPtrParam), ""},
      {"int", typeid(IntParam), "Integer"},
      {"int32", typeid(Int32Param), "Integer: [-2147483648,2147483647]"},
      {"float", typeid(FloatParam), "Floating point number"},
      {"seconds", typeid(SecondsParam), "Seconds (floating point)"},
      {"millis", typeid(MillisParam), "Milliseconds (floating point)"},
      {"string", typeid(RegexpParam), "String"},
      {"hostname", typeid(RegexpParam), "String matching regex `^[a-zA-Z0-9_.-]+$`"},
      {"log-rate", typeid(RegexpParam), "String matching regex `^([1-9]\\d{0,3}/(?:second|minute|hour|day))?$`"},
      {"authority", typeid(RegexpParam), "String matching regex `^[^:/]+:\\d+$`"},
      {"iface-list", typeid(RegexpParam), "String matching regex `^[a-zA-Z0-9_-]{1,15}(,[a-zA-Z0-9_-]{1,15})*$`"},
      {"log-prefix", typeid(RegexpParam), "String matching regex `^[a-zA-Z0-9%: /_-]*$`"},
      {"iface-param", typeid(RegexpParam), "String matching regex `^[a-zA-Z0-9:._+-]{1,15}$`"},
      {"host-address", typeid(RegexpParam), "String matching regex `^[a-zA-Z0-9:._+-]{1,64}$`"},
      {"regexp", typeid(RegexpPatternParam), "Regular expression"},
      {"file", typeid(FileParam), "Path to file"},
      {"ipv4", typeid(Ipv4Param), "IPv4 address"},
      {"ipv6", typeid(Ipv6Param), "IPv6 address"},
      {"mark-bitmask", typeid(MarkBitmaskParam), ""},
      {"oneof", typeid(OneofListParam), "One of: "},
      {"region", typeid(RegionParam), "OpenStack region name (must be a valid DNS label)"},
      {"dscp", typeid(DSCPParam), ""},
      {"port-list", typeid(PortListParam), ""},
      {"portrange", typeid(PortRangeParam), ""},
      {"portrange-list", typeid(PortRangeListParam), ""},
      {"endpoint-list", typeid(EndpointListParam), ""},
      {"cidr-list", typeid(CIDRListParam), "Comma-delimited list of CIDRs"},
      {"server-list", typeid(ServerListParam), ""},
      {"route-table-range", typeid(RouteTableRangeParam), ""},
      {"route-table-ranges", typeid(RouteTableRangesParam), ""},
      {"keyvaluelist", typeid(KeyValueListParam), "Comma-delimited list of key=value pairs"},
      {"keydurationlist", typeid(KeyDurationListParam), ""},
      {"iface-list-regexp", typeid(RegexpPatternListParam), ""},
      {"string-slice", typeid(StringSliceParam), "Comma-delimited list of strings"},
      {"iface-filter-slice", typeid(StringSliceParam),
       "Comma-delimited list of strings, each matching the regex `^[a-zA-Z0-9:._+-]{1,15}$`"},
      {"interface-name-slice", typeid(StringSliceParam),
       "Comma-delimited list of strings, each matching the regex `^[a-zA-Z0-9_.-]{1,15}$`"},
  };
  // Stops the test on a size mismatch, because the loop indexes Keywords() by row number and would
  // otherwise read past its end.
  ASSERT_EQ(Keywords().size(), std::size(rows));
  std::set<std::type_index> types;
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.keyword);
    EXPECT_EQ(Keywords()[i], row.keyword) << "the table's order";
    NEROVA_ASSERT_OK_AND_ASSIGN(auto made, NewParamForKeyword(row.keyword));
    // typeid gives the dynamic type only when applied to a reference to a polymorphic object;
    // applied to the pointer it would give the pointer's own type for every row.
    const Param& param = *made;
    EXPECT_EQ(std::type_index(typeid(param)), row.type);
    EXPECT_TRUE(param.GetMetadata().name.empty());
    if (!row.description.empty()) {
      EXPECT_EQ(param.SchemaDescription(), row.description);
    }
    // The set drops repeats: eight rows build a RegexpParam and three a StringSliceParam, so 37
    // keywords leave 37 - 7 - 2 = 28 types.
    types.insert(row.type);
  }
  EXPECT_EQ(types.size(), 28u);
  // Near misses in letter case, in spelling and by a trailing blank, and the empty text, show that
  // a keyword is neither folded nor trimmed before the comparison.
  for (std::string_view unknown : {"Bool", "ints", "", "string-slice "}) {
    auto made = NewParamForKeyword(unknown);
    // Must stop the test on a success, since the next line reads the error.
    ASSERT_FALSE(made) << unknown;
    EXPECT_EQ(made.error().Message(), "unknown parameter type keyword \"" + std::string(unknown) + "\"");
  }
}

}  // namespace
}  // namespace nerova::tovak::config
