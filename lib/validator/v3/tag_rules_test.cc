/*
 * Checks the tag rules from the outside: a record with one tagged field goes through Validate, and
 * the test looks at whether it passed. The tag is a template argument, so each tag gets its own
 * record type for a text, number, list or map, and ExpectTexts runs a table of texts against one
 * tag. Other tests call the address and network helpers directly, to see the split host and port
 * or the error text that a tag rule drops. The last tests put pattern rules on a validator of
 * their own and compare the registered names with a fixed list, which has to change whenever a
 * rule is added or removed.
 */
#include "lib/validator/v3/rules_internal.h"

#include "lib/std/errors/panic.h"
#include "lib/std/json/fields.h"
#include "lib/validator/v3/validator.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::validator::v3 {
namespace {

namespace json = stdx::json;

// A tag as a template argument, so that each tested tag gets a one-field record of its own.
template <size_t N>
struct Tag {
  // N is deduced from the literal and counts its closing NUL, which View leaves out again: "mac"
  // gives N = 4 and a view of 3 characters.
  constexpr Tag(const char (&text)[N]) { std::copy_n(text, N, chars); }  // NOLINT: implicit on purpose
  constexpr std::string_view View() const { return {chars, N - 1}; }
  // Public because a class type can be a template argument only if its members are public; the
  // characters then become part of the type's identity.
  char chars[N]{};
};

// Putting a tag on a text field is also how the list and map rules are shown a value of the wrong
// kind.
template <Tag T>
struct TextRecord {
  std::string value;
  static constexpr auto JsonFields() {
    return json::Fields("TextRecord", json::Field("value", &TextRecord::value, T.View()));
  }
};

template <Tag T>
struct IntRecord {
  int32_t value = 0;
  static constexpr auto JsonFields() {
    return json::Fields("IntRecord", json::Field("value", &IntRecord::value, T.View()));
  }
};

template <Tag T>
struct ListRecord {
  // Optional, so that an absent list can be told from an empty one.
  std::optional<std::vector<std::string>> value;
  static constexpr auto JsonFields() {
    return json::Fields("ListRecord", json::Field("value", &ListRecord::value, T.View()));
  }
};

template <Tag T>
struct MapRecord {
  // Optional for the same reason; the label test passes an absent map.
  std::optional<std::map<std::string, std::string>> value;
  static constexpr auto JsonFields() {
    return json::Fields("MapRecord", json::Field("value", &MapRecord::value, T.View()));
  }
};

// Reduces the result to passed or failed, so a case expected to fail does not show which rule
// refused it.
template <class Record>
bool Passes(const Record& record) {
  Result<void> r = Validate(record);
  return bool(r);
}

struct TextCase {
  std::string text;
  bool passes;
};

template <Tag T>
void ExpectTexts(const std::vector<TextCase>& cases) {
  for (const TextCase& c : cases) {
    // Names the tag and the text in a failure message, since all cases share one assertion. EXPECT
    // lets the remaining cases run after a failure.
    SCOPED_TRACE(std::string(T.View()) + " on '" + c.text + "'");
    EXPECT_EQ(Passes(TextRecord<T>{.value = c.text}), c.passes);
  }
}

// Interface names: 15 characters, "*" and the wildcard forms.
TEST(TagRules, InterfaceNames) {
  // The pair sits on either side of the length limit: Linux interface names have at most 15
  // characters, as the 16-byte buffer also holds the closing NUL.
  const std::string fifteen(15, 'e');
  const std::string sixteen(16, 'e');
  ExpectTexts<"interface">({{"eth0", true}, {"vEthernet_1.2-x", true}, {fifteen, true}, {sixteen, false},
                            {"*", true}, {"eth*", false}, {"", false}, {"eth 0", false}});
  ExpectTexts<"bgpFilterInterface">({{"*", true}, {"eth*", true}, {fifteen, true}, {sixteen, false}, {"a/b", false}});
  ExpectTexts<"ignoredInterface">({{"*", false}, {"eth*", true}, {"*eth", true}, {sixteen, false}});
  // The filter form also takes ":" and "+" but no asterisk, and keeps the 15-character limit.
  ExpectTexts<"ifaceFilter">({{"eth0:1+x", true}, {fifteen, true}, {sixteen, false}, {"eth*", false}});
  EXPECT_TRUE(Passes(ListRecord<"interfaceSlice">{.value = std::vector<std::string>{"eth0", fifteen}}));
  EXPECT_FALSE(Passes(ListRecord<"interfaceSlice">{.value = std::vector<std::string>{"eth0", "*"}}))
      << "a lone asterisk is not special in a list";
  EXPECT_TRUE(Passes(ListRecord<"ifaceFilterSlice">{.value = std::vector<std::string>{"a:b"}}));
  // One bad element fails the whole list, even after a good one.
  EXPECT_FALSE(Passes(ListRecord<"ifaceFilterSlice">{.value = std::vector<std::string>{"ok", sixteen}}));
  EXPECT_FALSE(Passes(TextRecord<"interfaceSlice">{.value = "eth0"})) << "a text is no list";
  // The map's values are free text and may be empty; "all" passes simply because it has the form
  // of an interface name.
  EXPECT_TRUE(Passes(MapRecord<"bpfLogFilters">{.value = {{{"eth0", "anything at all"}, {"all", ""}}}}));
  EXPECT_FALSE(Passes(MapRecord<"bpfLogFilters">{.value = {{{"eth*", "x"}}}}));
  EXPECT_FALSE(Passes(TextRecord<"bpfLogFilters">{.value = "eth0"})) << "a text is no map";
}

// Names, identifiers and fixed words.
TEST(TagRules, NamesAndWords) {
  // The refused texts cover an upper-case letter, an empty part between dots, a leading hyphen, a
  // trailing dot and an underscore.
  ExpectTexts<"name">({{"a", true}, {"a.b-c.d0", true}, {"", false}, {"A", false}, {"a..b", false}, {"-a", false},
                       {"a.", false}, {"a_b", false}});
  ExpectTexts<"containerID">({{"abc-DEF-012", true}, {"a", true}, {"-a", false}, {"a-", false}, {"a.b", false}});
  // "InternalIPs" holds an accepted word and still fails, which shows that the pattern is anchored
  // at its end although the rule matches partially.
  ExpectTexts<"ipType">({{"NerovaNodeIP", true}, {"InternalIP", true}, {"ExternalIP", true}, {"internalip", false},
                         {"InternalIPs", false}});
  ExpectTexts<"createDefaultHostEndpoint">({{"Enabled", true}, {"Disabled", true}, {"enabled", false}, {"", false}});
  // A port name has at most 15 characters and at least one letter: the two long names have 15 and
  // 16 characters, and "8080" fails for having no letter.
  ExpectTexts<"portName">({{"http", true}, {"a23456789012345", true}, {"a234567890123456", false}, {"", false},
                           {"8080", false}, {"a--b", false}, {"-ab", false}, {"HTTP", false}});
  // The length limit lies between the last two long texts: 64 characters pass, 65 fail.
  ExpectTexts<"prometheusHost">({{"0.0.0.0", true}, {"::1", true}, {"host_name+x", true}, {std::string(64, 'h'), true},
                                 {std::string(65, 'h'), false}, {"", false}, {"a b", false}});
}

// Addresses and networks; IPv4-mapped addresses count as IPv4.
TEST(TagRules, AddressesAndNetworks) {
  ExpectTexts<"ipv4">(
      {{"10.0.0.1", true}, {"::ffff:10.0.0.1", true}, {"::1", false}, {"10.0.0.01", false}, {"", false}});
  ExpectTexts<"ipv6">({{"2001:db8::1", true}, {"::", true}, {"::ffff:10.0.0.1", false}, {"10.0.0.1", false}});
  // TagRules does not add "ip", so this tag is resolved by a rule from elsewhere. An address with
  // a zone, "fe80::1%eth0", is refused.
  ExpectTexts<"ip">({{"10.0.0.1", true}, {"fe80::1", true}, {"fe80::1%eth0", false}, {"10.0.0.0/8", false}});
  ExpectTexts<"reachableBy">({{"", true}, {"10.0.0.1", true}, {"2001:db8::1", true}, {"10.0.0.0/8", false}});
  // A mapped network counts its prefix over 128 bits, so /104 is 104 - 96 = 8 bits of IPv4. With
  // /8 the prefix would end inside the mapping part, and the text is refused.
  ExpectTexts<"netv4">({{"10.0.0.0/8", true}, {"10.0.0.1", true}, {"10.0.0.1/8", false}, {"::/0", false},
                        {"", false}, {"bad", false}, {"::ffff:10.0.0.0/104", true}, {"::ffff:10.0.0.0/8", false}});
  ExpectTexts<"cidrv4">({{"10.0.0.1/8", true}, {"10.0.0.1", true}, {"2001:db8::/32", false}, {"", false},
                         {"::ffff:10.0.0.1/8", false}});
  ExpectTexts<"netv6">({{"2001:db8::/32", true}, {"2001:db8::1", true}, {"2001:db8::1/32", false},
                        {"::ffff:10.0.0.0/104", false}, {"10.0.0.0/8", false}, {"", false}});
  ExpectTexts<"cidrv6">({{"2001:db8::1/32", true}, {"::1", true}, {"10.0.0.0/8", false}, {"", false}});
  // A bare address passes as a network of its own. The empty text passes here but not under netv4
  // or netv6.
  ExpectTexts<"net">({{"10.0.0.0/8", true}, {"2001:db8::/32", true}, {"10.0.0.5", true}, {"", true},
                      {"10.0.0.1/8", false}, {"::ffff:10.0.0.0/8", false}, {"10.0.0.0/33", false}});
  // The last two cases mark the smallest prefix a mapped address may have: 95 fails, 96 passes.
  ExpectTexts<"cidr">({{"10.0.0.1/8", true}, {"", true}, {"bad", false}, {"::ffff:1.2.3.4/95", false},
                       {"::ffff:1.2.3.4/96", true}});
  EXPECT_TRUE(Passes(ListRecord<"cidrs">{.value = std::vector<std::string>{"10.0.0.1/8", "", "::1"}}));
  EXPECT_FALSE(Passes(ListRecord<"cidrs">{.value = std::vector<std::string>{"10.0.0.0/8", "x"}}));
  // Colon, hyphen and dotted forms are all accepted, as are 8-byte addresses; five bytes are too
  // few.
  ExpectTexts<"mac">({{"00:1a:2b:3c:4d:5e", true}, {"00-1A-2B-3C-4D-5E", true}, {"001a.2b3c.4d5e", true},
                      {"00:1a:2b:3c:4d:5e:6f:70", true}, {"00:1a:2b:3c:4d", false}, {"", false}});
  // The port may be left out, but a written one must lie in 1 to 65535. An IPv6 address needs
  // brackets when a port follows and must not have them otherwise.
  ExpectTexts<"IP:port">({{"10.0.0.1", true}, {"10.0.0.1:179", true}, {"[2001:db8::1]:179", true},
                          {"2001:db8::1", true}, {"10.0.0.1:0", false}, {"10.0.0.1:65536", false}, {"", false},
                          {"[2001:db8::1]", false}, {"host:179", false}});
}

// The peer-address split: the host without brackets, and the port.
TEST(TagRules, ProcessIPPort) {
  struct Case {
    std::string text;
    // No host means the text must be refused; the port of such a case is never compared.
    std::optional<std::string> host;
    uint16_t port;
  };
  // A port of 0 in the answer means that none was written, which stays unambiguous because an
  // explicit ":0" is refused. The twenty-digit port checks that a number too large for 64 bits is
  // refused and not wrapped.
  const std::vector<Case> cases = {
      {"10.0.0.1", "10.0.0.1", 0},
      {"10.0.0.1:179", "10.0.0.1", 179},
      {"10.0.0.1:65535", "10.0.0.1", 65535},
      {"[2001:db8::1]:179", "2001:db8::1", 179},
      {"2001:db8::1", "2001:db8::1", 0},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1", 0},
      {"10.0.0.1:0", std::nullopt, 0},
      {"10.0.0.1:65536", std::nullopt, 0},
      {"10.0.0.1:99999999999999999999", std::nullopt, 0},
      {"[2001:db8::1]:0", std::nullopt, 0},
      {"10x0x0x1:179", std::nullopt, 0},
      {"", std::nullopt, 0},
      {"nonsense", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<IPPort> got = ProcessIPPort(c.text);
    // Stops the test on a mismatch, so inside the branch below c.host is known to hold a value.
    ASSERT_EQ(got.has_value(), c.host.has_value());
    if (got) {
      EXPECT_EQ(got->host, *c.host);
      EXPECT_EQ(got->port, c.port);
    }
  }
}

// The network checks' own error texts, and the parser's error for what is no address.
TEST(TagRules, NetworkCheckErrors) {
  struct Case {
    // A plain function pointer lets one table drive all five checks.
    Result<void> (*check)(std::string_view);
    std::string text;
    std::string error;
  };
  // Which message appears shows how far a text got. "bad" fails in the parser and carries its
  // error, while "" is parsed and then refused by the version check with that check's own text.
  const std::vector<Case> cases = {
      {ValidateIPv4Network, "10.0.0.1/8", "Invalid IPv4 network 10.0.0.1/8"},
      {ValidateIPv4Network, "", "Invalid IPv4 network "},
      {ValidateIPv4Network, "bad", "invalid CIDR address: bad"},
      {ValidateIPv6Network, "10.0.0.0/8", "Invalid IPv6 network 10.0.0.0/8"},
      {ValidateCIDRv4, "2001:db8::/32", "Invalid IPv4 CIDR: 2001:db8::/32"},
      {ValidateCIDRv6, "10.0.0.1", "Invalid IPv6 CIDR: 10.0.0.1"},
      {ValidateCIDRv6, "::ffff:10.0.0.0/8", "invalid CIDR address: ::ffff:10.0.0.0/8"},
      {ValidateMAC, "00:1a", "address 00:1a: invalid MAC address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<void> r = c.check(c.text);
    // Must be fatal, since the next line reads the error, which exists only on failure.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
  EXPECT_OK(ValidateIPv4Network("10.0.0.0/8"));
  EXPECT_OK(ValidateIPv6Network("2001:db8::/32"));
  EXPECT_OK(ValidateCIDRv4("10.0.0.1/8"));
  EXPECT_OK(ValidateCIDRv6("2001:db8::1/32"));
  EXPECT_OK(ValidateMAC("00:1a:2b:3c:4d:5e"));
}

// Text forms: key=value lists, regular expressions, WireGuard keys, selectors.
TEST(TagRules, TextForms) {
  // Blank text, empty pieces and empty values pass; a piece without "=", a hyphen in the key or an
  // empty key fails.
  ExpectTexts<"keyValueList">({{"", true},
                               {" \t ", true},
                               {"a=b", true},
                               {"a=b,c=d", true},
                               {"a=b,,c=d,", true},
                               {" a=b, c=", true},
                               {"a=b,c", false},
                               {"a-b=c", false},
                               {"=c", false}});
  // The last text is refused because RE2 has no backreferences, though other regex engines accept
  // them.
  ExpectTexts<"regexp">({{"^eth[0-9]+$", true}, {"", true}, {"(a", false}, {"a**", false}, {"(a)\\1", false}});
  // 43 characters and one "=" decode to 32 bytes. The variants below give 31 bytes with "==" and
  // 33 with 44 letters; the others lack the padding or hold a character outside the alphabet.
  const std::string key(43, 'A');
  ExpectTexts<"wireguardPublicKey">({{key + "=", true},
                                     {key, false},
                                     {std::string(42, 'A') + "==", false},
                                     {std::string(44, 'A'), false},
                                     {key + "*", false},
                                     {"", false}});
  // These two sit on either side of kSelectorDepthLimit and have to change along with it.
  std::string nested100 = std::string(100, '(') + "a == 'b'" + std::string(100, ')');
  std::string nested101 = "(" + nested100 + ")";
  ExpectTexts<"selector">({{"", true},
                           {"all()", true},
                           {"app == 'web' && has(tier)", true},
                           {nested100, true},
                           {nested101, false},
                           {"app ==", false}});
}

// Label maps: keys by the label-key check, values by the label-value check.
TEST(TagRules, Labels) {
  EXPECT_TRUE(Passes(MapRecord<"labels">{.value = {{{"app", "web"}, {"example.com/tier", ""}}}}));
  // An absent map passes, although the rule itself fails whatever is no text map.
  EXPECT_TRUE(Passes(MapRecord<"labels">{}));
  // A key may have one slash, between prefix and name; two are refused. The next cases fail on the
  // value: a leading hyphen, and 64 characters where 63 is the limit.
  EXPECT_FALSE(Passes(MapRecord<"labels">{.value = {{{"a/b/c", "x"}}}}));
  EXPECT_FALSE(Passes(MapRecord<"labels">{.value = {{{"app", "-web"}}}}));
  EXPECT_FALSE(Passes(MapRecord<"labels">{.value = {{{"app", std::string(64, 'v')}}}}));
  EXPECT_FALSE(Passes(TextRecord<"labels">{.value = "app=web"})) << "a text is no map";
}

// Prefix lengths are numbers matched in decimal.
TEST(TagRules, PrefixLengths) {
  struct Case {
    int32_t value;
    bool v4;
    bool v6;
  };
  // 32 and 33 mark the IPv4 limit, 128 and 129 the IPv6 one. 99 is the largest two-digit number,
  // and -1 shows that the sign is not dropped on the way to decimal.
  for (const Case& c : std::vector<Case>{{0, true, true}, {32, true, true}, {33, false, true}, {99, false, true},
                                         {128, false, true}, {129, false, false}, {-1, false, false}}) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Passes(IntRecord<"bgpFilterPrefixLengthV4">{.value = c.value}), c.v4);
    EXPECT_EQ(Passes(IntRecord<"bgpFilterPrefixLengthV6">{.value = c.value}), c.v6);
  }
}

// The empty default initializers let each check below set one member and leave the others absent.
struct NilChecks {
  std::optional<std::string> reference{};
  std::optional<std::vector<std::string>> list{};
  std::optional<bool> flag{};
  static constexpr auto JsonFields() {
    // The two mustBeNil fields have no omitempty; flag has it, so an absent flag passes and a
    // present one must be false.
    return json::Fields("NilChecks", json::Field("reference", &NilChecks::reference, "mustBeNil"),
                        json::Field("list", &NilChecks::list, "mustBeNil"),
                        json::Field("flag", &NilChecks::flag, "omitempty,mustBeFalse"));
  }
};

// mustBeNil asks for absence (a present empty value fails); mustBeFalse for false.
TEST(TagRules, MustBeNilAndFalse) {
  EXPECT_TRUE(Passes(NilChecks{}));
  EXPECT_FALSE(Passes(NilChecks{.reference = ""}));
  EXPECT_FALSE(Passes(NilChecks{.list = std::vector<std::string>{}}));
  EXPECT_TRUE(Passes(NilChecks{.flag = false}));
  EXPECT_FALSE(Passes(NilChecks{.flag = true}));
}

// The legacy validator's pattern rule matches anywhere, so its patterns carry their anchors.
TEST(TagRules, RegexValidator) {
  // A validator of its own keeps these two rules apart from the ones Validate uses.
  platform::validator::Validator v;
  ASSERT_OK(v.RegisterTagRule("sourceAddress", RegexValidator("SourceAddress", "^(UseNodeIP|None)$")));
  ASSERT_OK(v.RegisterTagRule("anywhere", RegexValidator("Anywhere", "b+")));
  struct Record {
    std::string source;
    std::string text;
    static constexpr auto JsonFields() {
      return json::Fields("Record", json::Field("source", &Record::source, "sourceAddress"),
                          json::Field("text", &Record::text, "anywhere"));
    }
  };
  // Counts the failed fields. If validation itself gives an error, EXPECT_OK records that and the
  // count is 0.
  const auto failures = [&](const Record& r) {
    auto errors = v.Validate(r);
    EXPECT_OK(errors);
    return errors ? errors->size() : 0;
  };
  // "abc" passes because "b+" is found in the middle. In the next case "NoneX" is stopped by the
  // closing $ and "ac" has no b, which makes two failures.
  EXPECT_EQ(failures({.source = "None", .text = "abc"}), 0u);
  EXPECT_EQ(failures({.source = "NoneX", .text = "ac"}), 2u);
  // A pattern that does not compile throws when the rule is made, not when a field is checked.
  EXPECT_THROW((void)RegexValidator("Bad", "(a"), Panic);
}

// The rules registered by name are exactly these.
TEST(TagRules, RegistersTheNamedRules) {
  std::vector<std::string_view> names;
  for (const internal::NamedTagRule& rule : internal::TagRules()) {
    // The views outlive the temporary list of rules, which works because the names given to add
    // are string literals.
    names.push_back(rule.name);
  }
  // Both lists are sorted, so the order of registration does not matter, while a name registered
  // twice would still show as a difference.
  std::sort(names.begin(), names.end());
  std::vector<std::string_view> want = {
      "createDefaultHostEndpoint", "ipType", "interface", "bgpFilterInterface", "bgpFilterPrefixLengthV4",
      "bgpFilterPrefixLengthV6", "ignoredInterface", "name", "containerID", "selector", "labels", "bpfLogFilters",
      "portName", "mustBeNil", "mustBeFalse", "ifaceFilter", "interfaceSlice", "ifaceFilterSlice", "mac",
      "keyValueList", "prometheusHost", "regexp", "wireguardPublicKey", "IP:port", "reachableBy", "netv4", "netv6",
      "net", "ipv4", "ipv6", "cidrv4", "cidrv6", "cidr", "cidrs"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
}

}  // namespace
}  // namespace nerova::validator::v3
