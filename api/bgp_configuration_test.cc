/*
 * Tests the BGPConfiguration records from three sides: their JSON form, their copies and the
 * checks on a spec. One fully populated object and one nearly empty one feed the golden files and
 * the Go comparison, and the full one also serves the copy and check tests. The JSON tests compare
 * encoded text, so field order and number spelling count as well as values. The check tests pair a
 * spec with the messages it should produce, an empty list meaning that the spec passes.
 */
#include "api/bgp_configuration.h"

#include "api/bgp_testing.h"
#include "api/numorstring/asnumber.h"
#include "lib/std/json/json.h"
#include "platform/k8s/meta/duration.h"
#include "platform/k8s/meta/secret_key_selector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace nerova::api {
namespace {

namespace json = stdx::json;
namespace meta = platform::k8s::meta;
using namespace std::chrono_literals;
using bgp_testing::CheckCase;
using tests::EncodeJsonOrFail;

// Sets every spec field so that a codec entry that is lost or misnamed shows up in the golden
// text. The mesh is off although a password and a restart time are set, so this spec as it stands
// breaks two of the definition's checks; a test that needs a passing spec must turn the mesh on
// first.
BGPConfiguration FullBGPConfiguration() {
  BGPConfiguration c{.typeMeta = {.kind = "BGPConfiguration", .apiVersion = "nerova.dev/v3"},
                     .metadata = {.name = "default", .resourceVersion = "17"}};
  BGPConfigurationSpec& s = c.spec;
  s.logSeverityScreen = "Debug";
  s.nodeToNodeMeshEnabled = false;
  s.asNumber = numorstring::ASNumber(65546);
  s.serviceLoadBalancerIPs = {{{.cidr = "203.0.113.0/24"}}};
  s.serviceExternalIPs = {{{.cidr = "198.51.100.0/24"}, {.cidr = "2001:db8::/64"}}};
  s.serviceClusterIPs = {{{.cidr = "10.96.0.0/12"}}};
  s.serviceLoadBalancerAggregation = "Disabled";
  s.communities = {{{.name = "edge", .value = "65000:100"}, {.name = "large", .value = "65000:100:1"}}};
  // Mixes a name defined in the communities above with a literal value, the two forms an
  // advertisement may list.
  s.prefixAdvertisements = {{{.cidr = "10.0.0.0/8", .communities = {{"edge", "65001:7"}}}}};
  s.listenPort = 1790;
  s.nodeMeshPassword =
      BGPPassword{.secretKeyRef = meta::SecretKeySelector{
                      .localObjectReference = {.name = "bgp-secrets"}, .key = "mesh", .optional = false}};
  s.nodeMeshMaxRestartTime = meta::Duration{120s};
  s.bindMode = "NodeIP";
  s.ignoredInterfaces = {{"docker*", "kube-ipvs0"}};
  s.localWorkloadPeeringIPV4 = "169.254.0.179";
  s.localWorkloadPeeringIPV6 = "fe80::179";
  s.programClusterRoutes = "Enabled";
  s.ipv4NormalRoutePriority = 1024;
  // This is the upper bound in the field's validation tag, so the largest permitted priority is
  // encoded too.
  s.ipv6NormalRoutePriority = 2147483646;
  return c;
}

BGPConfiguration EmptyConfiguration() {
  return BGPConfiguration{.typeMeta = {.kind = "BGPConfiguration", .apiVersion = "nerova.dev/v3"},
                          .metadata = {.name = "node.worker-1"}};
}

// Every field set and none set, against the checked-in forms; both read back equal.
TEST(BGPConfiguration, GoldenForms) {
  bgp_testing::ExpectGoldenJsonRoundTrip("api/testdata/bgp/bgp_configuration_full.golden", FullBGPConfiguration());
  bgp_testing::ExpectGoldenJsonRoundTrip("api/testdata/bgp/bgp_configuration_empty.golden", EmptyConfiguration());
  // Plain members drop out as well as optional ones: empty strings and a listenPort of 0 are not
  // written.
  EXPECT_EQ(EncodeJsonOrFail(EmptyConfiguration().spec), "{}");
}

// Go's encoding/json, reading the same text into mirror records, writes our bytes; that includes
// dotted AS numbers and durations in other spellings, read and written back as Go does.
TEST(BGPConfiguration, MatchesGoReference) {
  NEROVA_REQUIRE_GO();
  // "65535.65535" is the largest dotted AS number, 65535 * 65536 + 65535 = 4294967295. The
  // durations come back respelled in Go's form: "90s" as "1m30s", "1.5h" as "1h30m0s" and "1500ms"
  // as "1.5s". The last input puts an empty list beside a null one, since the two are distinct
  // values once read.
  const std::vector<std::string> inputs = {
      EncodeJsonOrFail(FullBGPConfiguration()),
      EncodeJsonOrFail(EmptyConfiguration()),
      R"({"spec":{"asNumber":"1.10","nodeToNodeMeshEnabled":true,"nodeMeshMaxRestartTime":"90s"}})",
      R"({"spec":{"asNumber":"65535.65535","nodeMeshMaxRestartTime":"1.5h","listenPort":179}})",
      R"({"spec":{"nodeMeshMaxRestartTime":"1500ms","ignoredInterfaces":[],"communities":null}})",
  };
  bgp_testing::ExpectGoWritesSameJson(tests::ReencodedCases<BGPConfiguration>("BGPConfiguration", inputs));
}

// A present false mesh flag is written, an absent one is not; a dotted AS number reads as its
// 32-bit value and is written back as a number.
TEST(BGPConfiguration, OptionalValuesAndDottedASNumber) {
  BGPConfigurationSpec spec;
  spec.nodeToNodeMeshEnabled = false;
  // Unlike the mesh flag, the port is a plain integer with no absent state, so 0 means unset and
  // is left out of the text.
  spec.listenPort = 0;
  EXPECT_EQ(EncodeJsonOrFail(spec), R"({"nodeToNodeMeshEnabled":false})");

  auto dotted = json::Decode<BGPConfigurationSpec>(R"({"asNumber":"1.10","nodeMeshMaxRestartTime":"120s"})");
  ASSERT_TRUE(dotted) << dotted.error();
  ASSERT_TRUE(dotted->asNumber.has_value());
  // The part before the dot is the high 16 bits: 1 * 65536 + 10 = 65546.
  EXPECT_EQ(dotted->asNumber->Value(), 65546u);
  EXPECT_EQ(EncodeJsonOrFail(*dotted), R"({"asNumber":65546,"nodeMeshMaxRestartTime":"2m0s"})");

  // Each text breaks one rule: a low half above 65535, a JSON number that is not whole, a port
  // that does not fit in uint16_t, and a duration without a unit.
  for (const char* bad : {R"({"asNumber":"1.65536"})", R"({"asNumber":1.5})", R"({"listenPort":65536})",
                          R"({"nodeMeshMaxRestartTime":"5"})"}) {
    EXPECT_FALSE(json::Decode<BGPConfigurationSpec>(bad)) << bad;
  }
}

// Copies share nothing: changing every container of a copy leaves the source as it was.
TEST(BGPConfiguration, DeepCopyIsIndependent) {
  const BGPConfiguration source = FullBGPConfiguration();
  // The text is taken before the copy exists, so it can't pick up a change that leaks through
  // shared storage.
  const std::string before = EncodeJsonOrFail(source);
  std::unique_ptr<BGPConfiguration> copy = DeepCopy(&source);
  ASSERT_NE(copy, nullptr);
  // Has to be an ASSERT: equality with the full source proves that the optionals and lists
  // dereferenced below are filled.
  ASSERT_EQ(*copy, source);
  // The edits go down to the list inside an advertisement and the key inside the password
  // reference, because a copy that is deep only at the top level would still share those.
  copy->spec.communities->front().value = "1:1";
  copy->spec.prefixAdvertisements->front().communities->push_back("x");
  copy->spec.nodeMeshPassword->secretKeyRef->optional = true;
  copy->spec.nodeMeshPassword->secretKeyRef->key = "other";
  copy->spec.serviceExternalIPs->clear();
  copy->spec.ignoredInterfaces.reset();
  *copy->spec.asNumber = numorstring::ASNumber(1);
  EXPECT_EQ(EncodeJsonOrFail(source), before);

  BGPConfigurationList list{.items = std::vector<BGPConfiguration>{}};
  EXPECT_EQ(EncodeJsonOrFail(*DeepCopy(&list)), R"({"metadata":{},"items":[]})") << "present, empty items stay so";
}

// The definition's rules on the resource spec, each with passing and failing specs.
TEST(BGPConfiguration, DefinitionChecks) {
  // Starts each case from an empty spec, so that only the fields a case sets can make a check
  // fail.
  auto with = [](auto change) {
    BGPConfigurationSpec s;
    change(s);
    return s;
  };
  const BGPPassword password{.secretKeyRef = meta::SecretKeySelector{.key = "k"}};
  const std::vector<CheckCase<BGPConfigurationSpec>> cases = {
      {"empty spec", {}, {}},
      {"full spec",
       with([](BGPConfigurationSpec& s) {
         s = FullBGPConfiguration().spec;
         // The full spec has the mesh off together with a password and a restart time; without
         // this line both mesh checks would report.
         s.nodeToNodeMeshEnabled = true;
       }),
       {}},
      {"password with mesh flag absent", with([&](BGPConfigurationSpec& s) { s.nodeMeshPassword = password; }), {}},
      {"password with mesh on",
       with([&](BGPConfigurationSpec& s) {
         s.nodeMeshPassword = password;
         s.nodeToNodeMeshEnabled = true;
       }),
       {}},
      {"password with mesh off",
       with([&](BGPConfigurationSpec& s) {
         s.nodeMeshPassword = password;
         s.nodeToNodeMeshEnabled = false;
       }),
       {"nodeMeshPassword cannot be set when nodeToNodeMeshEnabled is false"}},
      {"restart time with mesh off",
       with([](BGPConfigurationSpec& s) {
         // A zero duration still counts as set, because the check asks whether the optional holds
         // a value and not what the value is.
         s.nodeMeshMaxRestartTime = meta::Duration{0s};
         s.nodeToNodeMeshEnabled = false;
       }),
       {"nodeMeshMaxRestartTime cannot be set when nodeToNodeMeshEnabled is false"}},
      {"mesh off alone", with([](BGPConfigurationSpec& s) { s.nodeToNodeMeshEnabled = false; }), {}},
      {"communities without advertisements",
       with([](BGPConfigurationSpec& s) { s.communities = {{{.name = "a", .value = "1:2"}}}; }),
       {"communities are defined but not used in prefixAdvertisements"}},
      {"empty communities list", with([](BGPConfigurationSpec& s) { s.communities = std::vector<Community>{}; }), {}},
      {"large community value",
       with([](BGPConfigurationSpec& s) {
         s.communities = {{{.name = "a", .value = "65000:100:1"}}};
         s.prefixAdvertisements = {{{.cidr = "10.0.0.0/8", .communities = {{"a"}}}}};
       }),
       {}},
      {"bare number community value",
       with([](BGPConfigurationSpec& s) {
         s.communities = {{{.name = "a", .value = "65000"}}};
         // Keeps the check for unused communities satisfied, so the value pattern is the only one
         // left to fail: "65000" is a single group.
         s.prefixAdvertisements = {{{.cidr = "10.0.0.0/8", .communities = {{"a"}}}}};
       }),
       {"spec.communities.value in body should match '^(\\d+):(\\d+)$|^(\\d+):(\\d+):(\\d+)$'"}},
      {"severity in any case", with([](BGPConfigurationSpec& s) { s.logSeverityScreen = "wARNing"; }), {}},
      {"unknown severity",
       with([](BGPConfigurationSpec& s) { s.logSeverityScreen = "Panic"; }),
       {"spec.logSeverityScreen in body should match '^(?i)(Trace|Debug|Info|Warning|Error|Fatal)?$'"}},
      {"listed enumeration values",
       with([](BGPConfigurationSpec& s) {
         s.serviceLoadBalancerAggregation = "Enabled";
         s.bindMode = "None";
         s.programClusterRoutes = "EnabledNoEncapOnly";
       }),
       {}},
      {"unlisted enumeration values",
       with([](BGPConfigurationSpec& s) {
         // Differs from a listed value only in case; enumerations are compared exactly, unlike the
         // severity.
         s.serviceLoadBalancerAggregation = "enabled";
         // A present empty text is not the same as an absent value: only the absent one passes.
         s.bindMode = "";
         s.programClusterRoutes = "Auto";
       }),
       {"spec.serviceLoadBalancerAggregation in body should be one of [Enabled Disabled]",
        "spec.bindMode in body should be one of [None NodeIP]",
        "spec.programClusterRoutes in body should be one of [Enabled Disabled EnabledIPIPOnly EnabledNoEncapOnly]"}},
  };
  bgp_testing::ExpectChecks(kBGPConfigurationChecks, std::span(cases));
}

// The community pattern: two or three digit groups joined by colons, nothing else.
TEST(BGPConfiguration, CommunityPattern) {
  // The last value exceeds 32 bits and still matches, because digits are counted and never
  // converted to a number.
  for (const char* good : {"1:2", "65000:100", "65000:100:1", "99999999999:0"}) {
    EXPECT_TRUE(MatchesCommunityPattern(good)) << good;
  }
  // "65000" and "1:2:3:4" fail on the group count, the empty text and "1:" on a last group without
  // digits, and the others inside the loop, at a misplaced colon or a character that is neither
  // digit nor colon.
  for (const char* bad : {"", "65000", "1:2:3:4", ":1", "1:", "1::2", "a:1", " 1:2", "1:2 ", "-1:2"}) {
    EXPECT_FALSE(MatchesCommunityPattern(bad)) << bad;
  }
}

}  // namespace
}  // namespace nerova::api
