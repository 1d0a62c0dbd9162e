/*
 * Feeds literal configuration texts to ParseNetConf and compares the outcome with exact values and
 * exact error messages. A good configuration is checked field by field and then encoded again,
 * which covers both directions of the field mapping. The prevResult cases go in two stages,
 * because ParseNetConf only keeps the raw object and ParsePrevResult decodes it later. The tests
 * share no state, so they can run in any order.
 */
#include "platform/cni/netconf.h"

#include <gtest/gtest.h>

namespace nerova::platform::cni {

namespace json = stdx::json;

namespace {

// The base members decode, keys match without regard to case, unknown keys are ignored, and
// the raw members keep their bytes.
TEST(NetConf, DecodesTheBaseMembers) {
  // "Name" and "mtu" are there on purpose: the first must land in name despite its capital, the
  // second has no field and must be gone from the encoded text.
  auto conf = ParseNetConf(R"({
    "cniVersion": "1.0.0", "Name": "k8s-pod-network", "type": "nerova",
    "capabilities": {"portMappings": true, "dns": false},
    "ipam": {"type": "host-local", "ranges": [[{"subnet": "10.0.0.0/24"}]]},
    "dns": {"nameservers": ["10.96.0.10"], "search": ["svc.cluster.local"]},
    "runtimeConfig": {"portMappings": [{"hostPort": 80}]},
    "mtu": 1450
  })");
  ASSERT_TRUE(conf) << conf.error();
  EXPECT_EQ(conf->cniVersion, "1.0.0");
  EXPECT_EQ(conf->name, "k8s-pod-network");
  EXPECT_EQ(conf->type, "nerova");
  ASSERT_TRUE(conf->capabilities);
  EXPECT_EQ(*conf->capabilities, (std::map<std::string, bool>{{"dns", false}, {"portMappings", true}}));
  EXPECT_EQ(conf->ipam.type, "host-local");
  // The spaces after the colons show that raw is the input text itself; the encoder drops them, as
  // the compact text expected further down shows.
  EXPECT_EQ(conf->ipam.raw.text, R"({"type": "host-local", "ranges": [[{"subnet": "10.0.0.0/24"}]]})");
  EXPECT_EQ(conf->dns.nameservers, std::vector<std::string>{"10.96.0.10"});
  EXPECT_EQ(conf->dns.search, std::vector<std::string>{"svc.cluster.local"});
  EXPECT_EQ(conf->runtimeConfig.text, R"({"portMappings": [{"hostPort": 80}]})");
  EXPECT_TRUE(conf->prevResult.raw.text.empty());

  // Capabilities come out with dns first although the input had portMappings first, because
  // std::map iterates in key order. The absent prevResult leaves no key behind.
  auto encoded = json::Encode(*conf);
  ASSERT_TRUE(encoded) << encoded.error();
  EXPECT_EQ(*encoded,
            R"({"cniVersion":"1.0.0","name":"k8s-pod-network","type":"nerova","capabilities":{"dns":false,)"
            R"("portMappings":true},"ipam":{"type":"host-local","ranges":[[{"subnet":"10.0.0.0/24"}]]},)"
            R"("dns":{"nameservers":["10.96.0.10"],"search":["svc.cluster.local"]},)"
            R"("runtimeConfig":{"portMappings":[{"hostPort":80}]}})");
}

// Faults are reported in a Go plugin's words, naming the member.
TEST(NetConf, ErrorsNameWhatIsWrong) {
  struct Case {
    std::string_view in, message;
  };
  // The first six inputs break JSON syntax; the last four are well-formed but hold a member of the
  // wrong type. The tab case is an ordinary literal, not a raw one, so that a real tab byte
  // reaches the parser instead of the valid escape \t.
  constexpr Case kCases[] = {
      {R"({"name":)", "unexpected end of JSON input"},
      {R"({"name":"n" "type":"t"})", "invalid character '\"' after object key:value pair"},
      {R"({"name":"n"} {})", "invalid character '{' after top-level value"},
      {R"({"name":nul})", "invalid character '}' in literal null (expecting 'l')"},
      {"{\"name\":\"a\tb\"}", "invalid character '\\t' in string literal"},
      {"", "unexpected end of JSON input"},
      {R"({"name":5})", "json: cannot unmarshal number into Go struct field NetConf.name of type string"},
      {R"({"ipam":"host-local"})", "json: cannot unmarshal string into Go struct field NetConf.ipam of type types.IPAM"},
      {R"({"capabilities":{"a":"yes"}})",
       "json: cannot unmarshal string into Go struct field NetConf.capabilities of type bool"},
      {R"({"prevResult":[]})",
       "json: cannot unmarshal array into Go struct field NetConf.prevResult of type map[string]interface {}"},
  };
  for (const Case& c : kCases) {
    // ASSERT_FALSE leaves the test at the first failure, so the trace is what tells which input
    // was being tried.
    SCOPED_TRACE(c.in);
    auto conf = ParseNetConf(c.in);
    ASSERT_FALSE(conf);
    EXPECT_EQ(conf.error().Message(), c.message);
  }
}

// prevResult is decoded at the configuration's version; one without its own version takes it.
TEST(NetConf, PrevResultAtTheConfigurationsVersion) {
  auto conf = ParseNetConf(
      R"({"cniVersion":"0.3.1","name":"n","prevResult":{"ips":[{"version":"4","address":"10.0.0.2/24"}]}})");
  ASSERT_TRUE(conf) << conf.error();
  auto prev = ParsePrevResult(*conf);
  ASSERT_TRUE(prev) << prev.error();
  // Success and presence are separate layers: the first * opens the Result, the second the
  // optional inside it.
  ASSERT_TRUE(prev->has_value());
  EXPECT_EQ(ResultVersion(**prev), "0.3.1");
  EXPECT_EQ(std::get<Result040>(**prev).ips.at(0).address, "10.0.0.2/24");

  // An empty object still counts as a prevResult, unlike the null below, and takes its version
  // from the configuration.
  auto bare = ParseNetConf(R"({"cniVersion":"1.0.0","name":"n","prevResult":{ }})");
  ASSERT_TRUE(bare) << bare.error();
  auto empty = ParsePrevResult(*bare);
  ASSERT_TRUE(empty) << empty.error();
  ASSERT_TRUE(empty->has_value());
  EXPECT_EQ(ResultVersion(**empty), "1.0.0");

  auto none = ParseNetConf(R"({"cniVersion":"1.0.0","name":"n","prevResult":null})");
  ASSERT_TRUE(none);
  auto absent = ParsePrevResult(*none);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  // The configuration itself parses, since the clash between "1.0.0" and "0.4.0" only shows once
  // prevResult is decoded.
  auto mismatch = ParseNetConf(R"({"cniVersion":"1.0.0","name":"n","prevResult":{"cniVersion":"0.4.0"}})");
  ASSERT_TRUE(mismatch);
  auto refused = ParsePrevResult(*mismatch);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            R"(could not parse prevResult: result type supports [1.0.0 1.1.0] but unmarshalled CNIVersion is "0.4.0")");
}

}  // namespace
}  // namespace nerova::platform::cni
