// The TOML mapping: key matching, kinds, nested tables and the errors people see.

#include "confd/pkg/tomldecode/tomldecode.h"

#include <gtest/gtest.h>

#include <string>

namespace nerova::confd::tomldecode {
namespace {

using namespace std::chrono_literals;

// The nested record, which also carries the one duration. Its keys are registered capitalised
// while most test texts write them in lower case, so matching in any case is tested below the top
// level too.
struct Inner {
  std::string addr;
  std::chrono::nanoseconds timeout{0};
};

// Covers the remaining kinds. The initial values matter: they let a check tell a member the text
// left alone from one it set.
struct Outer {
  std::string name = "initial";
  std::string Name;  // a second field whose key differs from "name" only in case
  bool on = false;
  // The two integer members differ in type so that each picks its own overload of Fields::Int, one
  // with a range check and one without.
  int small = 0;
  int64_t big = 0;
  std::vector<std::string> keys;
  Inner inner;
};

// Both descriptions are static, so they outlive every Decode call that uses them. Copying a Fields
// out of the chained temporary is fine because the copy shares the same list.
const Fields<Outer>& OuterFields() {
  static const Fields<Inner> inner = Fields<Inner>().Text("Addr", &Inner::addr).Duration("Timeout", &Inner::timeout);
  // "name" has to be added before "Name": the "NAME" case expects the first of the two to be set.
  static const Fields<Outer> outer = Fields<Outer>()
                                         .Text("name", &Outer::name)
                                         .Text("Name", &Outer::Name)
                                         .Bool("on", &Outer::on)
                                         .Int("small", &Outer::small)
                                         .Int("big", &Outer::big)
                                         .TextList("keys", &Outer::keys)
                                         .Table("Inner", &Outer::inner, inner);
  return outer;
}

// Each document decodes into a fresh record; the check reads the members it set.
TEST(Decode, MatchesKeysAndKinds) {
  struct Case {
    std::string name;
    std::string text;
    // A plain function pointer is enough because the lambdas below capture nothing; one with a
    // capture would not convert.
    void (*check)(const Outer&);
  };
  const std::vector<Case> cases = {
      {"exact keys win over case-insensitive ones", "name = \"a\"\nName = \"b\"\n",
       [](const Outer& o) {
         EXPECT_EQ(o.name, "a");
         EXPECT_EQ(o.Name, "b");
       }},
      {"a key in another case sets the first field equal in any case", "NAME = \"c\"\nON = true\n",
       [](const Outer& o) {
         EXPECT_EQ(o.name, "c");
         // Neither field matches "NAME" exactly, so the first one takes the value and the second
         // must stay empty.
         EXPECT_EQ(o.Name, "");
         EXPECT_TRUE(o.on);
       }},
      {"unknown keys and tables are ignored; unset members keep their values",
       "unknown = 1\n[other]\nx = \"y\"\n", [](const Outer& o) { EXPECT_EQ(o.name, "initial"); }},
      {"integers and lists", "small = -7\nbig = 9000000000\nkeys = [\"/a\", \"/b\"]\n",
       [](const Outer& o) {
         EXPECT_EQ(o.small, -7);
         // Too large for a 32-bit int, so this passes only if the value is stored through the
         // 64-bit kind.
         EXPECT_EQ(o.big, 9000000000);
         EXPECT_EQ(o.keys, (std::vector<std::string>{"/a", "/b"}));
       }},
      {"a nested table in any case, a duration as text", "[inner]\naddr = \"10.0.0.1:5473\"\ntimeout = \"1m30s\"\n",
       [](const Outer& o) {
         EXPECT_EQ(o.inner.addr, "10.0.0.1:5473");
         // 1m30s is 60 + 30 seconds.
         EXPECT_EQ(o.inner.timeout, 90s);
       }},
      {"a duration as integer nanoseconds", "[Inner]\nTimeout = 5000000000\n",
       [](const Outer& o) { EXPECT_EQ(o.inner.timeout, 5s); }},
      {"an empty document changes nothing", "", [](const Outer& o) { EXPECT_EQ(o.name, "initial"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case, so nothing set by one document can satisfy the check of the
    // next.
    Outer o;
    auto r = Decode(c.text, "test.toml", OuterFields(), o);
    // Stops here on failure, since the checks would otherwise report members of a half-filled
    // record and hide the real error.
    ASSERT_TRUE(r) << r.error();
    c.check(o);
  }
}

// Each error names what was wrong: the key's dotted path, or the place of a syntax error.
TEST(Decode, ErrorsNameTheKey) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The paths follow the spelling of the text, hence "inner.timeout" for fields registered as
  // "Inner" and "Timeout". In the list case the item's type is reported, not the array's.
  const std::vector<Case> cases = {
      {"on = \"yes\"\n", "toml: key \"on\": incompatible types: TOML value has type string; destination has type bool"},
      {"name = 3\n", "toml: key \"name\": incompatible types: TOML value has type integer; destination has type string"},
      {"small = 3000000000\n", "toml: key \"small\": value 3000000000 is out of range for int"},
      {"keys = [\"a\", 1]\n",
       "toml: key \"keys\": incompatible types: TOML value has type integer; destination has type string"},
      {"[inner]\ntimeout = \"5 seconds\"\n", "toml: key \"inner.timeout\": time: unknown unit \" seconds\" in duration \"5 seconds\""},
      {"[inner]\ntimeout = 1.5\n",
       "toml: key \"inner.timeout\": incompatible types: TOML value has type float; destination has type time.Duration"},
      {"inner = 1\n", "toml: key \"inner\": incompatible types: TOML value has type integer; destination has type table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Outer o;
    auto r = Decode(c.text, "test.toml", OuterFields(), o);
    ASSERT_FALSE(r);
    // The whole message is compared, so rewording an error in the decoder means changing these
    // texts as well.
    EXPECT_EQ(r.error().Message(), c.message);
  }
  Outer o;
  // The string is still open when the line ends. The expected text stops before the column number,
  // because that and the description after it come from toml++ and are not fixed here.
  auto r = Decode("name = \"open\n", "/etc/confd/confd.toml", OuterFields(), o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("toml: /etc/confd/confd.toml: line 1, column")) << r.error();
}

}  // namespace
}  // namespace nerova::confd::tomldecode
