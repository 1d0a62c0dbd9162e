/*
 * Pins down the JSON form of ACL policies from both directions. A table of records with their
 * exact documents drives encoding and the way back, and separate tests feed DecodeAclPolicy
 * loosely written and malformed texts. The last test sends a shared corpus through decode and
 * encode and compares the result with the output of a Go reference program. The comparisons are on
 * exact bytes, so a change in member order, omit rules or escaping in JsonFields shows up here.
 */
#include "platform/hns/acl/acl_policy.h"

#include "tests/support/go_reference.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::hns::acl {
namespace {

// One row of the encoding table: a record and the exact bytes it must encode to. The name only
// labels failures through SCOPED_TRACE.
struct EncodeCase {
  std::string_view name;
  HnsAclPolicy policy;
  std::string_view json;
  bool lossy = false;  // invalid UTF-8 is replaced on encoding, so it does not read back as is
};

// The table is a function-local static, so it is built on the first call and the returned
// reference stays valid for the rest of the run.
const std::vector<EncodeCase>& EncodeCases() {
  static const std::vector<EncodeCase> cases = {
      {"empty record keeps Type, Action and Direction", HnsAclPolicy{},
       R"({"Type":"","Action":"","Direction":""})"},
      {"default deny of a new endpoint",
       HnsAclPolicy{.type = "ACL",
                    .id = "CNIDefaultDenyAllPolicy",
                    .protocol = 256,
                    .action = "Block",
                    .direction = "In",
                    .ruleType = "Switch",
                    .priority = 65500},
       R"({"Type":"ACL","Id":"CNIDefaultDenyAllPolicy","Protocol":256,"Action":"Block","Direction":"In",)"
       R"("RuleType":"Switch","Priority":65500})"},
      {"policy rule with every condition",
       HnsAclPolicy{.type = "ACL",
                    .id = "policy-default/web-rule1-0",
                    .protocol = 6,
                    .action = "Allow",
                    .direction = "Out",
                    .localAddresses = "10.0.0.5",
                    .remoteAddresses = "10.1.0.0/16,192.168.3.4/32",
                    .localPorts = "1024-65535",
                    .remotePorts = "80,443,8000-8080",
                    .ruleType = "Switch",
                    .priority = 1001},
       R"({"Type":"ACL","Id":"policy-default/web-rule1-0","Protocol":6,"Action":"Allow","Direction":"Out",)"
       R"("LocalAddresses":"10.0.0.5","RemoteAddresses":"10.1.0.0/16,192.168.3.4/32","LocalPorts":"1024-65535",)"
       R"("RemotePorts":"80,443,8000-8080","RuleType":"Switch","Priority":1001})"},
      {"host rule without priority leaves Priority out",
       HnsAclPolicy{.type = "ACL", .protocol = 256, .action = "Allow", .direction = "Out", .ruleType = "Host"},
       R"({"Type":"ACL","Protocol":256,"Action":"Allow","Direction":"Out","RuleType":"Host"})"},
      {"protocol 0 is left out like any zero",
       HnsAclPolicy{.type = "ACL", .protocol = 0, .action = "Block", .direction = "In", .priority = 1},
       R"({"Type":"ACL","Action":"Block","Direction":"In","Priority":1})"},
      {"texts escaped as Go escapes them",
       HnsAclPolicy{.type = "ACL", .id = "a\"b\\c<d>&e\n\x01\xff", .action = "Allow", .direction = "In"},
       R"({"Type":"ACL","Id":"a\"b\\c\u003cd\u003e\u0026e\n\u0001\ufffd","Action":"Allow","Direction":"In"})",
       true},
      {"unused members follow Priority when set",
       HnsAclPolicy{.type = "ACL",
                    .action = "Allow",
                    .direction = "In",
                    .priority = 7,
                    .protocols = "6",
                    .internalPort = 1,
                    .localPort = 2,
                    .remotePort = 3,
                    .serviceName = "svc"},
       R"({"Type":"ACL","Action":"Allow","Direction":"In","Priority":7,"Protocols":"6","InternalPort":1,)"
       R"("LocalPort":2,"RemotePort":3,"ServiceName":"svc"})"},
  };
  return cases;
}

// Each record encodes to exactly the expected document, and decoding it gives the record back
// (a lossy one with U+FFFD in place of the invalid byte).
TEST(EncodeAclPolicy, WritesTheExpectedDocumentAndReadsBack) {
  for (const EncodeCase& c : EncodeCases()) {
    SCOPED_TRACE(c.name);
    const std::string json = EncodeAclPolicy(c.policy);
    EXPECT_EQ(json, c.json);
    // ASSERT_TRUE leaves the whole test at the first document that fails to decode, because the
    // lines below dereference back; the EXPECT checks let the remaining cases run.
    auto back = DecodeAclPolicy(json);
    ASSERT_TRUE(back) << back.error();
    if (c.lossy) {
      // The single byte 0xff comes back as the three bytes EF BF BD, the UTF-8 form of U+FFFD, so
      // comparing with c.policy would fail. The other characters of the Id must survive their
      // escapes unchanged.
      EXPECT_EQ(back->id, "a\"b\\c<d>&e\n\x01\xEF\xBF\xBD");
    } else {
      EXPECT_EQ(*back, c.policy) << "round trip";
    }
  }
}

// Decoding is lenient as HNS is: keys in any letter case, unknown members and null ignored,
// absent members empty, the last of duplicate members wins.
TEST(DecodeAclPolicy, IsLenientAboutKeysAndMembers) {
  // One document covers several rules at once: blanks around the object, keys in other letter
  // cases, a nested unknown member, a null Id, and Priority given as 5 and then 6.
  auto p = DecodeAclPolicy(
      R"( {"type":"ACL","ACTION":"Allow","Direction":"In","Extra":{"a":[1,2]},"Id":null,)"
      R"("localports":"80","Priority":5,"Priority":6,"RuleType":"Host"} )");
  ASSERT_TRUE(p) << p.error();
  // Comparing whole records also proves that Extra and the null Id left no trace in any other
  // member.
  EXPECT_EQ(*p, (HnsAclPolicy{.type = "ACL",
                              .action = "Allow",
                              .direction = "In",
                              .localPorts = "80",
                              .ruleType = "Host",
                              .priority = 6}));
  // An empty object is still an object, so it decodes to the all-empty record, unlike the empty
  // text refused in the next test.
  auto empty = DecodeAclPolicy("{}");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, HnsAclPolicy{});
}

// Malformed documents fail with an error naming what was wrong.
TEST(DecodeAclPolicy, RefusesMalformedDocuments) {
  // Each input is paired with a fragment its error message must contain: a parser message, the
  // kind check's text, or the name of the offending member.
  struct Case {
    std::string_view input;
    std::string_view mentions;
  };
  // The first three rows fail in the parser. The next three are valid JSON whose root is not an
  // object, so they get past parsing and stop at the kind check. The rest fail on one member:
  // 70000 exceeds 65535, -1 and 1.5 are not unsigned integers, and the others have the wrong JSON
  // type.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {R"({"Type":"ACL")", "unexpected end of JSON input"},
      {R"({"Type":"ACL"} x)", "invalid JSON"},
      {"null", "not a JSON object"},
      {R"(["ACL"])", "not a JSON object"},
      {R"("ACL")", "not a JSON object"},
      {R"({"Priority":70000})", "Priority"},
      {R"({"Priority":-1})", "Priority"},
      {R"({"Priority":1.5})", "Priority"},
      {R"({"Protocol":"6"})", "Protocol"},
      {R"({"Action":true})", "Action"},
      {R"({"LocalAddresses":["10.0.0.1"]})", "LocalAddresses"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto p = DecodeAclPolicy(c.input);
    ASSERT_FALSE(p);
    // This context must be present on every failure path, whether the decoder wraps a lower error
    // or makes a new one.
    EXPECT_NE(p.error().Message().find("decoding HNS ACL policy"), std::string::npos) << p.error();
    EXPECT_NE(p.error().Message().find(c.mentions), std::string::npos) << p.error();
  }
}

// Decoding then encoding gives the bytes Go's encoding/json gives for a record with the same
// members and omit rules, and both refuse the same documents.
TEST(EncodeAclPolicy, MatchesGoEncodingJson) {
  NEROVA_REQUIRE_GO();
  const std::vector<std::string> corpus = {
      "{}",
      R"({"Type":"ACL","Id":"CNIDefaultDenyAllPolicy","Protocol":256,"Action":"Block","Direction":"In","RuleType":"Switch","Priority":65500})",
      R"({"ruletype":"Host","PROTOCOL":17,"remoteports":"53","Unknown":[{}],"Action":"Allow","Direction":"Out"})",
      R"({"Id":"\u00e9\ud83d\ude00<tag>&\u2028\u2029","Priority":0,"Protocol":0,"LocalAddresses":""})",
      R"({"Protocols":"6,17","InternalPort":8080,"LocalPort":80,"RemotePort":65535,"ServiceName":"s"})",
      R"({"Id":"a","Id":"b","Priority":1,"Priority":null})",
      R"({"Priority":65536})",
      R"({"Protocol":-0})",
      R"({"Priority":1e2})",
      R"({"Type":1})",
      R"([])",
  };
  std::string input;
  std::string ours;
  for (const std::string& doc : corpus) {
    input += doc + "\n";
    auto decoded = DecodeAclPolicy(doc);
    // A refused document adds the line "error", which keeps one output line per input line. Only
    // the fact of refusal is compared with Go, not the message.
    ours += (decoded ? EncodeAclPolicy(*decoded) : "error") + "\n";
  }
  auto go = tests::RunGoReferenceFile("platform/hns/acl/testdata/acl_policy.go", input);
  ASSERT_TRUE(go) << go.error();
  EXPECT_EQ(ours, *go);
}

}  // namespace
}  // namespace nerova::platform::hns::acl
