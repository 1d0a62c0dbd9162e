/*
 * Checks that a BGP peer record keeps its meaning through JSON and that its rules refuse the right
 * specs. Two builders, one with the spec filled in and one with little more than a name, feed the
 * golden, Go comparison and copy tests. Expected output is spelled out as exact JSON text, so
 * left-out keys and the printing of durations are pinned along with the values. The peer address
 * rule is tried on bare strings first and then once more through the message it gives in the check
 * table.
 */
#include "api/bgp_peer.h"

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

// The values are picked to fill fields, not to form a peer the rules accept: node with
// nodeSelector, peerIP with peerSelector, and keepOriginalNextHop with nextHopMode are pairs that
// the check table refuses. Use it for encoding and copying, not as a passing case for the checks.
// The golden file and the Go comparison both see any value changed here.
BGPPeer FullPeer() {
  BGPPeer p{.typeMeta = {.kind = "BGPPeer", .apiVersion = "nerova.dev/v3"}, .metadata = {.name = "rack-1-tor"}};
  BGPPeerSpec& s = p.spec;
  s.node = "worker-1";
  s.nodeSelector = "rack == '1'";
  s.peerIP = "[fd00::1]:179";
  s.asNumber = numorstring::ASNumber(65001);
  // localASNumber is optional, so this is a zero that is present, which differs from no value at
  // all. asNumber has no absent state; there zero itself stands for unset and is left out.
  s.localASNumber = numorstring::ASNumber(0);
  s.peerSelector = "role == 'tor'";
  s.keepOriginalNextHop = true;
  s.nextHopMode = "Keep";
  s.password = BGPPassword{.secretKeyRef = meta::SecretKeySelector{
                               .localObjectReference = {.name = "bgp-secrets"}, .key = "tor", .optional = true}};
  s.sourceAddress = "None";
  s.maxRestartTime = meta::Duration{90s};
  // Prints as "1.5s", while the 90s above prints as "1m30s", so the full form covers both a
  // fraction of a second and a carry into minutes.
  s.keepaliveTime = meta::Duration{1500ms};
  s.numAllowedLocalASNumbers = 0;
  s.ttlSecurity = 255;
  s.reachableBy = "10.0.0.254";
  s.filters = {{"export-default", "import-none"}};
  s.localWorkloadSelector = "app == 'router'";
  s.reversePeering = "Manual";
  return p;
}

BGPPeer EmptyPeer() {
  return BGPPeer{.typeMeta = {.kind = "BGPPeer", .apiVersion = "nerova.dev/v3"}, .metadata = {.name = "empty"}};
}

// Every field set and none set, against the checked-in forms; both read back equal.
TEST(BGPPeer, GoldenForms) {
  bgp_testing::ExpectGoldenJsonRoundTrip("api/testdata/bgp/bgp_peer_full.golden", FullPeer());
  bgp_testing::ExpectGoldenJsonRoundTrip("api/testdata/bgp/bgp_peer_empty.golden", EmptyPeer());
  // The spec is encoded by itself because the whole peer still carries its kind, apiVersion and
  // name and could not come out as "{}".
  EXPECT_EQ(EncodeJsonOrFail(EmptyPeer().spec), "{}") << "asNumber 0 and every absent value are left out";
}

// Go's encoding/json writes our bytes for the same peers and lists, durations included.
TEST(BGPPeer, MatchesGoReference) {
  NEROVA_REQUIRE_GO();
  // The two raw texts hold spellings that our encoder does not write itself: "1.10" becomes 65546
  // and "1us" becomes "1µs". The list rows keep items that were never set apart from items set to
  // an empty vector.
  const std::vector<std::pair<std::string_view, std::string>> inputs = {
      {"BGPPeer", EncodeJsonOrFail(FullPeer())},
      {"BGPPeer", EncodeJsonOrFail(EmptyPeer())},
      {"BGPPeer", R"({"spec":{"asNumber":"1.10","maxRestartTime":"2h45m","keepaliveTime":"0.5s"}})"},
      {"BGPPeer", R"({"spec":{"keepaliveTime":"1us","maxRestartTime":"0","ttlSecurity":0,"filters":[]}})"},
      {"BGPPeerList", EncodeJsonOrFail(BGPPeerList{.metadata = {.resourceVersion = "9"}})},
      {"BGPPeerList", EncodeJsonOrFail(BGPPeerList{.items = std::vector<BGPPeer>{}})},
      {"BGPPeerList", EncodeJsonOrFail(BGPPeerList{.items = std::vector<BGPPeer>{FullPeer(), EmptyPeer()}})},
  };
  std::vector<tests::GoJsonCase> cases;
  for (const auto& [type, input] : inputs) {
    // The record type is a template argument, so the name has to be turned into a type by a
    // branch. Anything other than "BGPPeer" is taken for a list, and a further kind in the inputs
    // would need a branch of its own.
    cases.push_back(type == "BGPPeer" ? tests::ReencodedCase<BGPPeer>(std::string(type), input)
                                      : tests::ReencodedCase<BGPPeerList>(std::string(type), input));
  }
  bgp_testing::ExpectGoWritesSameJson(cases);
}

// Durations print as Go prints them, and a dotted AS number reads as its 32-bit value.
TEST(BGPPeer, DurationsAndASNumbers) {
  struct Case {
    std::chrono::nanoseconds duration;
    const char* text;
  };
  // Hours are the largest unit, so 26 hours stay "26h0m0s" and do not turn into days. The zero row
  // also shows that a duration which is present is written even when it is zero.
  for (const Case& c : {Case{120s, "2m0s"}, Case{90s, "1m30s"}, Case{1500ms, "1.5s"}, Case{0s, "0s"},
                        Case{std::chrono::hours(26), "26h0m0s"}, Case{1us, "1µs"}}) {
    BGPPeerSpec spec{.maxRestartTime = meta::Duration{c.duration}};
    EXPECT_EQ(EncodeJsonOrFail(spec), std::string(R"({"maxRestartTime":")") + c.text + R"("})");
  }
  auto read = json::Decode<BGPPeerSpec>(R"({"asNumber":"1.10","localASNumber":"65535.65535"})");
  ASSERT_TRUE(read) << read.error();
  // The part before the dot is the high 16 bits: 1 * 65536 + 10 = 65546. The next line takes both
  // halves at their limit, 65535 * 65536 + 65535 = 4294967295, the largest 32-bit value.
  EXPECT_EQ(read->asNumber.Value(), 65546u);
  EXPECT_EQ(read->localASNumber->Value(), 4294967295u);
  // The dotted form is accepted only on input here; both numbers are written back as plain
  // integers.
  EXPECT_EQ(EncodeJsonOrFail(*read), R"({"asNumber":65546,"localASNumber":4294967295})");
}

// A copy's password selector, optional flag and filter list are its own.
TEST(BGPPeer, DeepCopyIsIndependent) {
  const BGPPeer source = FullPeer();
  // Taken before the copy is edited. The source is const, so its text can differ at the end only
  // if the copy shares storage with it.
  const std::string before = EncodeJsonOrFail(source);
  std::unique_ptr<BGPPeer> copy = DeepCopy(&source);
  ASSERT_NE(copy, nullptr);
  *copy->spec.password->secretKeyRef->optional = false;
  copy->spec.password->secretKeyRef->localObjectReference.name = "other";
  copy->spec.filters->push_back("more");
  *copy->spec.maxRestartTime = meta::Duration{1s};
  *copy->spec.ttlSecurity = 1;
  EXPECT_EQ(EncodeJsonOrFail(source), before);
}

// The peerIP rule: an address alone, IPv4 with a port, bracketed IPv6 with a port.
TEST(BGPPeer, PeerIPRule) {
  // The empty text passes, so an unset peerIP breaks no rule. "fd00::1:179" passes as a bare IPv6
  // address whose last group is 179, not as an address with a port; only brackets can separate an
  // IPv6 port.
  for (const char* good : {"", "10.0.0.1", "10.0.0.1:179", "10.0.0.1:65535", "[fd00::1]:179", "fd00::1", "fd00::1:179",
                           "::ffff:10.0.0.1", "[::]:1"}) {
    EXPECT_TRUE(IsValidBGPPeerIP(good)) << good;
  }
  // Ports run from 1 to 65535, so 0 and 70000 fail. Brackets are for IPv6 with a port and nothing
  // else: "[fd00::1]" fails although "fd00::1" passes, and so does an IPv4 address in brackets. A
  // leading zero in an octet, a space or trailing characters also fail.
  for (const char* bad : {"10.0.0.1:0", "10.0.0.1:70000", "10.0.0.1:123456", "10.0.0.1:", "10.0.0:179", "[fd00::1]",
                          "[fd00::1]:", "[fd00::1]:0", "[10.0.0.1]:179", "fd00::1]:179", "host.example:179",
                          "10.0.0.01", "10.0.0.1:17a", "10.0.0.1 :179", "[fd00::1]:179x"}) {
    EXPECT_FALSE(IsValidBGPPeerIP(bad)) << bad;
  }
  EXPECT_FALSE(IsValidBGPPeerIP(std::string(100000, '1') + ":179")) << "a long text is refused";
  using namespace std::string_literals;
  for (const std::string& withNul : {"10.0.0.1\0x"s, "10.0.0.1\0:179"s, "fd00::1\0:zz"s, "[fd00::1\0]]:179"s}) {
    EXPECT_FALSE(IsValidBGPPeerIP(withNul)) << "a NUL does not end the address early";
  }
}

// The definition's rules on the resource spec, each with passing and failing specs.
TEST(BGPPeer, DefinitionChecks) {
  const numorstring::ASNumber as(65001);
  // Each row holds a name, a spec and the messages expected from it, in table order. A spec that
  // breaks two rules must list both: localWorkloadSelector with peerSelector also lacks an
  // asNumber, so two messages follow. Enumeration values match by case, so "self" is refused, and
  // an empty reversePeering that is present counts as unlisted.
  const std::vector<CheckCase<BGPPeerSpec>> cases = {
      {"empty spec", {}, {}},
      {"address peering", {.node = "n1", .peerIP = "10.0.0.1:179", .asNumber = as, .reachableBy = "10.0.0.254"}, {}},
      {"selector peering", {.nodeSelector = "all()", .peerSelector = "rr == 'true'"}, {}},
      {"workload peering", {.asNumber = as, .localWorkloadSelector = "app == 'r'"}, {}},
      {"bad peerIP",
       {.peerIP = "10.0.0.1:0"},
       {"peerIP must be an IP address, optionally with a port as <IPv4>:<port> or [<IPv6>]:<port>"}},
      {"node and nodeSelector", {.node = "n1", .nodeSelector = "all()"}, {"node and nodeSelector cannot both be set"}},
      {"peerIP and peerSelector",
       {.peerIP = "10.0.0.1", .peerSelector = "all()"},
       {"peerIP and peerSelector cannot both be set"}},
      {"peerSelector with asNumber",
       {.asNumber = as, .peerSelector = "all()"},
       {"asNumber must be empty when peerSelector is set"}},
      {"workloads with peerIP",
       {.peerIP = "10.0.0.1", .asNumber = as, .localWorkloadSelector = "all()"},
       {"peerIP must be empty when localWorkloadSelector is set"}},
      {"workloads with peerSelector",
       {.peerSelector = "all()", .localWorkloadSelector = "all()"},
       {"peerSelector must be empty when localWorkloadSelector is set",
        "asNumber is required when localWorkloadSelector is set"}},
      {"workloads without asNumber",
       {.localWorkloadSelector = "all()"},
       {"asNumber is required when localWorkloadSelector is set"}},
      {"reachableBy without peerIP", {.reachableBy = "10.0.0.254"}, {"reachableBy must be empty when peerIP is empty"}},
      {"keepOriginalNextHop and nextHopMode",
       {.keepOriginalNextHop = true, .nextHopMode = "Self"},
       {"keepOriginalNextHop and nextHopMode cannot both be set; keepOriginalNextHop is deprecated, use nextHopMode "
        "instead"}},
      {"keepOriginalNextHop alone", {.keepOriginalNextHop = true}, {}},
      {"nextHopMode alone", {.nextHopMode = "Self"}, {}},
      {"listed enumeration values",
       {.nextHopMode = "Auto", .sourceAddress = "UseNodeIP", .reversePeering = "Auto"},
       {}},
      {"unlisted enumeration values",
       {.nextHopMode = "self", .sourceAddress = "NodeIP", .reversePeering = ""},
       {"spec.nextHopMode in body should be one of [Auto Self Keep]",
        "spec.sourceAddress in body should be one of [UseNodeIP None]",
        "spec.reversePeering in body should be one of [Auto Manual]"}},
  };
  // The span is built explicitly because the template cannot deduce its record type from a vector.
  // The vector is const, which gives the span the const element type that the parameter needs.
  bgp_testing::ExpectChecks(kBGPPeerChecks, std::span(cases));
}

}  // namespace
}  // namespace nerova::api
