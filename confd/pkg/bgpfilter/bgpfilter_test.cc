// BGP filters as BIRD functions: golden lines for each kind of rule, the errors, the texts
// refused before they reach BIRD, and every accepted output parsed by BIRD 1.6 itself.

#include "confd/pkg/bgpfilter/bgpfilter.h"

#include "tests/support/bird_config.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace nerova::confd::bgpfilter {
namespace {

using store::KVPair;

// A BGPFilter's JSON with the given spec members.
std::string Filter(std::string_view spec) { return R"({"kind":"BGPFilter","metadata":{"name":"x"},"spec":{)" + std::string(spec) + "}}"; }

// Folds both outcomes into one string, so that a single comparison covers success and failure.
// Rendered output starts with "#" or "function", so the "error: " prefix cannot be mistaken for
// it.
std::string Lines(std::span<const KVPair> pairs, int version) {
  auto got = BGPFilterBIRDFuncs(pairs, version);
  if (!got) {
    return "error: " + got.error().Message();
  }
  return fmt::format("{}", fmt::join(*got, "\n"));
}

// The views point at string literals, which live as long as the program, so the static table needs
// no copies.
struct GoldenCase {
  // Printed when the comparison fails, to tell which case it was.
  std::string_view name;
  // The members of the JSON spec object without its outer braces, which Filter() adds.
  std::string_view spec;
  int version;
  // The lines joined with newlines, with none after the last.
  std::string_view want;
};

// Each case: the filter "f" with one spec, the lines for one version.
const GoldenCase kGolden[] = {
    {"prefix length bounds", R"("importV4":[{"cidr":"10.0.0.0/8","matchOperator":"In","prefixLength":{"max":24},"action":"Accept"}])",
     4,
     "# v4 BGPFilter f\n"
     "function 'bgp_f_importFilterV4'() {\n"
     "  if ((net ~ [ 10.0.0.0/8{8,24} ])) then { accept; }\n"
     "}"},
    {"v4 rules only, asked for v6", R"("importV4":[{"cidr":"10.0.0.0/8","matchOperator":"In","action":"Accept"}])", 6,
     "# No v6 BGPFilters configured"},
    {"bare reject", R"("exportV4":[{"action":"Reject"}])", 4,
     "# v4 BGPFilter f\nfunction 'bgp_f_exportFilterV4'() {\n  reject;\n}"},
    {"import before export", R"("exportV6":[{"action":"Reject"}],"importV6":[{"cidr":"fd00::/8","matchOperator":"NotIn","prefixLength":{"min":16},"action":"Accept"}])",
     6,
     "# v6 BGPFilter f\n"
     "function 'bgp_f_importFilterV6'() {\n"
     "  if ((net !~ [ fd00::/8{16,128} ])) then { accept; }\n"
     "}\n"
     "function 'bgp_f_exportFilterV6'() {\n"
     "  reject;\n"
     "}"},
    {"peer types", R"("importV4":[{"peerType":"eBGP","action":"Reject"},{"peerType":"iBGP","source":"RemotePeers","action":"Accept"},{"cidr":"10.1.0.0/16","matchOperator":"Equal","action":"Accept"}])",
     4,
     "# v4 BGPFilter f\n"
     "function 'bgp_f_importFilterV4'(bool is_same_as) {\n"
     "  if (!is_same_as) then { reject; }\n"
     "  if (is_same_as) then { if (((defined(source))&&(source ~ [ RTS_BGP ]))) then { accept; } }\n"
     "  if ((net = 10.1.0.0/16)) then { accept; }\n"
     "}"},
    {"operations and every match term", R"("exportV4":[{"cidr":"10.0.0.0/8","matchOperator":"NotEqual","source":"RemotePeers","interface":"eth*","communities":{"values":["65000:100"]},"asPathPrefix":[65001,65002],"priority":100,"action":"Accept","operations":[{"addCommunity":{"value":"65000:1"}},{"addCommunity":{"value":"1:2:3"}},{"prependASPath":{"prefix":[65001,65002]}},{"setPriority":{"value":1}}]}])",
     4,
     "# v4 BGPFilter f\n"
     "function 'bgp_f_exportFilterV4'() {\n"
     "  if ((net != 10.0.0.0/8)&&((defined(source))&&(source ~ [ RTS_BGP ]))&&((defined(ifname))&&(ifname ~ "
     "\"eth*\"))&&((65000, 100) ~ bgp_community)&&(bgp_path ~ [= 65001 65002 * =])&&(defined(bgp_local_pref)&&(bgp_"
     "local_pref = 2147483547))) then { bgp_community.add((65000, 1)); bgp_large_community.add((1, 2, 3)); "
     "bgp_path.prepend(65002); bgp_path.prepend(65001); bgp_local_pref = 2147483646; accept; }\n"
     "}"},
    {"large community match, empty prepend", R"("importV4":[{"communities":{"values":["1:2:3","4:5"]},"action":"Accept","operations":[{"prependASPath":{"prefix":[]}}]}])",
     4,
     "# v4 BGPFilter f\nfunction 'bgp_f_importFilterV4'() {\n  if (((1, 2, 3) ~ bgp_large_community)) then { accept; }\n}"},
    {"interface pattern with ; and } stays inside its string", R"("importV4":[{"interface":"a;b}c","action":"Accept"}])",
     4,
     "# v4 BGPFilter f\nfunction 'bgp_f_importFilterV4'() {\n  if (((defined(ifname))&&(ifname ~ \"a;b}c\"))) then { accept; }\n}"},
};

TEST(BGPFilterBIRDFuncs, GoldenLines) {
  for (const GoldenCase& c : kGolden) {
    // Only the key's last element, "f", may show up in the output; the rest of the path must leave
    // no trace.
    const KVPair pairs[] = {{"/nerova/resources/v3/projectnerova.org/bgpfilters/f", Filter(c.spec)}};
    EXPECT_EQ(Lines(pairs, c.version), c.want) << c.name;
  }
}

// Covers the ways to end up with no functions: no pairs at all, an empty spec, rules for the other
// version only, and a list that is present but empty.
TEST(BGPFilterBIRDFuncs, NothingConfigured) {
  EXPECT_EQ(Lines({}, 4), "# No v4 BGPFilters configured");
  const KVPair pairs[] = {{"/f", Filter("")}, {"/g", Filter(R"("importV6":[{"action":"Accept"}],"exportV4":[])")}};
  EXPECT_EQ(Lines(pairs, 4), "# No v4 BGPFilters configured");
  // The version is checked before any pair is read, so the content of the pairs plays no part in
  // this error.
  EXPECT_EQ(Lines(pairs, 5), "error: version must be either 4 or 6");
}

// The name is the key's last element ("." for an empty key); a long one is cut and hashed.
TEST(BGPFilterBIRDFuncs, FunctionNames) {
  const std::string spec = Filter(R"("importV4":[{"action":"Accept"}])");
  const KVPair empty[] = {{"", spec}};
  EXPECT_EQ(Lines(empty, 4), "# v4 BGPFilter .\nfunction 'bgp_._importFilterV4'() {\n  accept;\n}");

  // Sixty bytes exceed the 45 that an import function of version 4 leaves for the name, so this
  // one has to be shortened.
  const std::string longName(60, 'q');
  auto name = BGPFilterFunctionName(longName, "import", "4");
  ASSERT_TRUE(name) << name.error();
  // 45 is 64 less the 19 fixed bytes: "bgp_", "_", "import", "FilterV" and "4". Of the 45, 17 go
  // to the underscore and 16 digest digits, so 28 bytes of the name remain, as the next check
  // expects.
  const std::string cut = *TruncateAndHashName(longName, 45);
  EXPECT_EQ(cut.substr(0, 29), std::string(28, 'q') + "_");
  EXPECT_EQ(*name, "'bgp_" + cut + "_importFilterV4'");
  // The 64-byte limit holds for the symbol itself; the two extra characters are the quotes around
  // it.
  EXPECT_EQ(name->size(), 64u + 2);

  // The direction is matched in any letter case and written in lower case.
  EXPECT_EQ(*BGPFilterFunctionName("f", "EXPort", "6"), "'bgp_f_exportFilterV6'");
  // The message repeats the direction as it was given, not in its lowered form.
  auto bad = BGPFilterFunctionName("f", "Sideways", "4");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "provided direction 'Sideways' does not map to either 'import' or 'export'");
}

// Compares whole messages, so rewording an error in the renderer means changing this table as
// well.
TEST(BGPFilterBIRDFuncs, Errors) {
  struct Case {
    std::string_view spec;
    std::string_view want;
  };
  // A values list that is empty and one that is absent must give the same message. "1:2:3:4" and
  // "1" lie on either side of the two or three parts a community may have.
  const Case kCases[] = {
      {R"("importV4":[{"cidr":"10.0.0.0/8","action":"Accept"}])", "operator not included in BGPFilter"},
      {R"("importV4":[{"action":"Drop"}])", "unexpected action found in BGPFilter: Drop"},
      {R"("importV4":[{"cidr":"10.0.0.0/8","matchOperator":"Like","action":"Accept"}])",
       "unexpected operator found in BGPFilter: Like"},
      {R"("importV4":[{"source":"Anywhere","action":"Accept"}])", "unexpected source found in BGPFilter: Anywhere"},
      {R"("importV4":[{"communities":{"values":[]},"action":"Accept"}])", "empty communities in BGPFilter"},
      {R"("importV4":[{"communities":{},"action":"Accept"}])", "empty communities in BGPFilter"},
      {R"("importV4":[{"communities":{"values":["1:2:3:4"]},"action":"Accept"}])",
       "invalid community value format in BGPFilter: 1:2:3:4"},
      {R"("importV4":[{"action":"Accept","operations":[{"addCommunity":{}}]}])",
       "BGPFilter AddCommunity operation has nil value"},
      {R"("importV4":[{"action":"Accept","operations":[{"addCommunity":{"value":"1"}}]}])",
       "invalid community value format in BGPFilter operation: 1"},
      {R"("importV4":[{"action":"Accept","operations":[{"setPriority":{}}]}])",
       "BGPFilter SetPriority operation has nil value"},
      {R"("importV4":[{"action":"Accept","operations":[{}]}])", "BGPFilter operation has no field set"},
      {R"("importV4":[{"cidr":"10.0.0.300/8","matchOperator":"In","action":"Accept"}])",
       "unexpected error when parsing cidr 10.0.0.300/8: invalid CIDR address: 10.0.0.300/8"},
  };
  for (const Case& c : kCases) {
    // A good filter first: nothing of it comes back.
    const KVPair pairs[] = {{"/good", Filter(R"("importV4":[{"action":"Accept"}])")}, {"/f", Filter(c.spec)}};
    EXPECT_EQ(Lines(pairs, 4), "error: " + std::string(c.want)) << c.spec;
  }
  // An unclosed object. Only the prefix of the message is compared, because the rest is the JSON
  // decoder's own wording.
  const KVPair notJson[] = {{"/f", "{"}};
  EXPECT_TRUE(Lines(notJson, 4).starts_with("error: error unmarshalling JSON: ")) << Lines(notJson, 4);
}

// Texts that would end a BIRD string or statement early never reach the output.
TEST(BGPFilterBIRDFuncs, RefusesTextsThatWouldBreakOutOfTheirPlace) {
  // As they stand in JSON: a quote, a backslash, a newline, ";", "}", a blank, a control character.
  const std::string_view kInjections[] = {"\\\"", "\\\\", "\\n", ";", "}", " ", "\\u0001"};
  // Each text is tried in three places: a community match, a community to add, and a CIDR. None of
  // the three has room for free text, so even a blank has to fail.
  for (const std::string_view bad : kInjections) {
    const std::string escaped(bad);
    // The text sits between digits, giving for instance "65000:1;00", so trimming the ends of the
    // value could not make it valid. The part "1;00" then fails the digits check.
    const std::string community = "65000:1" + escaped + "00";
    const KVPair inCommunity[] = {{"/f", Filter(R"("importV4":[{"communities":{"values":[")" + community + R"("]},"action":"Accept"}])")}};
    // Compares only the start, since the message goes on with the decoded value, which differs for
    // each text.
    EXPECT_TRUE(Lines(inCommunity, 4).starts_with("error: invalid community value format in BGPFilter: "))
        << Lines(inCommunity, 4);
    const KVPair inOperation[] = {{"/f", Filter(R"("importV4":[{"action":"Accept","operations":[{"addCommunity":{"value":")" + community + R"("}}]}])")}};
    EXPECT_TRUE(Lines(inOperation, 4).starts_with("error: invalid community value format in BGPFilter operation: "))
        << Lines(inOperation, 4);
    // The text follows a complete, valid CIDR, so the test fails if the parser stops at the prefix
    // length and ignores what comes after it.
    const KVPair inCIDR[] = {{"/f", Filter(R"("importV4":[{"cidr":"10.0.0.0/8)" + escaped + R"(","matchOperator":"In","action":"Accept"}])")}};
    EXPECT_TRUE(Lines(inCIDR, 4).starts_with("error: unexpected error when parsing cidr ")) << Lines(inCIDR, 4);
  }
  // Semicolon, closing brace and blank are left out here because an interface pattern may hold
  // them: they stay inside the quoted BIRD string. 0x7f is added because it lies outside the range
  // below 0x20 and has a comparison of its own.
  for (const std::string_view bad : {"\\\"", "\\\\", "\\n", "\\u0001", "\\u007f"}) {
    // A valid rule comes first so that the faulty one is the second, which shows that the message
    // counts rules from 1.
    const KVPair pairs[] = {{"/f", Filter(R"("importV4":[{"action":"Accept"},{"interface":"eth)" + std::string(bad) + R"(0","action":"Accept"}])")}};
    const std::string got = Lines(pairs, 4);
    EXPECT_TRUE(got.starts_with("error: invalid interface \"eth")) << got;
    EXPECT_NE(got.find("in BGPFilter f rule 2 of importV4"), std::string::npos) << got;
  }
  // A network of the other family is refused too.
  const KVPair v6InV4[] = {{"/f", Filter(R"("importV4":[{"cidr":"fd00::/8","matchOperator":"In","action":"Accept"}])")}};
  // The network itself parses; it is refused because its text has a colon while the list is for
  // IPv4.
  EXPECT_EQ(Lines(v6InV4, 4), "error: unexpected error when parsing cidr fd00::/8: not an IPv4 network");
  const KVPair v4InV6[] = {{"/f", Filter(R"("exportV6":[{"cidr":"10.0.0.0/8","matchOperator":"In","action":"Accept"}])")}};
  EXPECT_EQ(Lines(v4InV6, 6), "error: unexpected error when parsing cidr 10.0.0.0/8: not an IPv6 network");
}

// A seeded mix of valid rules across several filters.
std::vector<KVPair> SeededFilters(unsigned seed, int filters, int rules) {
  // The standard fixes the numbers mt19937 yields for a seed, while the results of its
  // distributions are left to the library; hence the plain remainders below.
  std::mt19937 rng(seed);
  // Returns a copy, so the result does not depend on the list's lifetime. The list must not be
  // empty, as its size is the divisor.
  auto pick = [&](std::initializer_list<std::string_view> from) { return std::string(from.begin()[rng() % from.size()]); };
  std::vector<KVPair> pairs;
  for (int f = 0; f < filters; ++f) {
    std::vector<std::string> lists;
    for (const std::string_view list : {"importV4", "exportV4", "importV6", "exportV6"}) {
      // The list's name decides the family, so that each CIDR below fits the list it is put into.
      const bool v4 = list.ends_with("4");
      std::vector<std::string> ruleTexts;
      for (int r = 0; r < rules; ++r) {
        std::vector<std::string> fields;
        if (rng() % 2) {
          // The operator is always written along with the CIDR, because a CIDR without one is an
          // error.
          fields.push_back(R"("cidr":")" + (v4 ? pick({"10.0.0.0/8", "192.168.0.0/16", "0.0.0.0/0"})
                                               : pick({"fd00::/8", "2001:db8::/32", "::/0"})) +
                           R"(","matchOperator":")" + pick({"Equal", "NotEqual", "In", "NotIn"}) + "\"");
          // Bounds BIRD takes: the upper one at least the CIDR's own length.
          if (rng() % 2) {
            fields.push_back(R"("prefixLength":{"min":)" + std::to_string(rng() % 17) + R"(,"max":)" +
                             std::to_string(v4 ? 16 + rng() % 17 : 32 + rng() % 97) + "}");
          }
        }
        if (rng() % 3 == 0) fields.push_back(R"("source":"RemotePeers")");
        if (rng() % 3 == 0) fields.push_back(R"("interface":")" + pick({"eth*", "ens1", "a;b}c", "*"}) + "\"");
        if (rng() % 3 == 0) fields.push_back(R"("communities":{"values":[")" + pick({"65000:100", "1:2:3"}) + "\"]}");
        // 4200000000 does not fit a signed 32-bit integer, so it would come out negative if AS
        // numbers were handled as signed.
        if (rng() % 3 == 0) fields.push_back(R"("asPathPrefix":[65001,4200000000])");
        if (rng() % 3 == 0) fields.push_back(R"("priority":)" + std::to_string(1 + rng() % 1000));
        // A single hit here changes the signature of the whole function, so functions with and
        // without the parameter can both occur.
        if (rng() % 4 == 0) fields.push_back(R"("peerType":")" + pick({"eBGP", "iBGP"}) + "\"");
        const bool accept = rng() % 2;
        // The action is the one field each rule must have; a rule that drew nothing else becomes
        // an unconditional statement.
        fields.push_back(accept ? R"("action":"Accept")" : R"("action":"Reject")");
        if (accept && rng() % 2) {
          // Uses all three kinds of operation in one rule, with a standard and a large community.
          fields.push_back(R"("operations":[{"addCommunity":{"value":"65000:7"}},{"prependASPath":{"prefix":[65010,65020]}},{"setPriority":{"value":)" +
                           std::to_string(1 + rng() % 1000) + "}},{\"addCommunity\":{\"value\":\"1:2:3\"}}]");
        }
        ruleTexts.push_back("{" + fmt::format("{}", fmt::join(fields, ",")) + "}");
      }
      // Leaves out about a quarter of the lists, so filters with one direction, or none, for a
      // version can occur too.
      if (rng() % 4) lists.push_back("\"" + std::string(list) + "\":[" + fmt::format("{}", fmt::join(ruleTexts, ",")) + "]");
    }
    // The 50 extra bytes make a name such as "filter-0" 58 bytes long, over the 45 available, so
    // the digest form gets exercised. The number in front keeps the names distinct.
    pairs.push_back({"/nerova/bgpfilters/filter-" + std::to_string(f) + std::string(rng() % 2 ? 50 : 0, 'x'),
                     Filter(fmt::format("{}", fmt::join(lists, ",")))});
  }
  return pairs;
}

// Looks only for errors, so it runs without BIRD; whether the text is valid BIRD syntax is left to
// the test after it.
TEST(BGPFilterBIRDFuncs, SeededMixRenders) {
  const std::vector<KVPair> pairs = SeededFilters(104, 20, 6);
  for (const int version : {4, 6}) {
    EXPECT_FALSE(Lines(pairs, version).starts_with("error")) << Lines(pairs, version);
  }
}

// The output in a minimal configuration: BIRD (bird for v4, bird6 for v6) must accept it.
TEST(BGPFilterBIRDFuncs, BirdParsesEveryOutput) {
  NEROVA_REQUIRE_BIRD();
  std::vector<std::pair<std::string, int>> outputs;
  for (const GoldenCase& c : kGolden) {
    const KVPair pairs[] = {{"/f", Filter(c.spec)}};
    outputs.emplace_back(Lines(pairs, c.version), c.version);
  }
  // Fixed seeds keep the generated inputs the same from run to run, so a failure can be repeated.
  for (unsigned seed : {1u, 2u, 3u}) {
    const std::vector<KVPair> pairs = SeededFilters(seed, 10, 8);
    outputs.emplace_back(Lines(pairs, 4), 4);
    outputs.emplace_back(Lines(pairs, 6), 6);
  }
  for (const auto& [lines, version] : outputs) {
    // Stops here on an error text, which would otherwise be pasted into the configuration and show
    // up as a confusing syntax error.
    ASSERT_FALSE(lines.starts_with("error")) << lines;
    // The functions are defined but not called, so BIRD parses them without running them. The
    // router id and the device protocol are there because BIRD turns down a configuration that has
    // no protocol, and bird6 cannot derive an id from IPv4 addresses.
    const std::string config = "router id 10.0.0.1;\n" + lines + "\nprotocol device {}\n";
    auto parsed = tests::CheckBirdConfig(config, version);
    // Prints the full configuration with the parser's message, so that a position named in it can
    // be looked up.
    EXPECT_TRUE(parsed) << parsed.error() << "\n" << config;
  }
}

}  // namespace
}  // namespace nerova::confd::bgpfilter
