/*
 * Tests host endpoint records from three sides: the JSON they become, the checks they must pass
 * and the independence of their deep copies. One filled endpoint feeds the golden, Go and copy
 * tests, so changing it also changes what the golden file has to contain. The check tests run
 * small tables of cases and compare whole lists of failure messages, so the order of the checks
 * matters as much as their wording.
 */
#include "api/host_endpoint.h"

#include "lib/std/json/json.h"
#include "tests/support/go_compare.h"
#include "tests/support/go_reference.h"
#include "tests/support/json_golden.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace nerova::api {
namespace {

namespace json = stdx::json;
using numorstring::Protocol;

using tests::EncodeJsonOrFail;

// Builds a new value on each call, so a test can alter its own and compare against an unaltered
// one. One port takes its protocol from a name and the other from a number, which sends both forms
// through every test that uses it.
HostEndpoint FullHostEndpoint() {
  return HostEndpoint{
      .typeMeta = {.kind = "HostEndpoint", .apiVersion = "nerova.dev/v3"},
      .metadata = {.name = "node-1-eth0", .resourceVersion = "5", .labels = {{"role", "edge"}}},
      .spec = {.node = "node-1",
               .interfaceName = "eth0",
               .expectedIPs = std::vector<std::string>{"10.0.0.1", "fd00::1"},
               .profiles = std::vector<std::string>{"edge", "default"},
               .ports = std::vector<EndpointPort>{{.name = "ssh", .protocol = Protocol::FromName("TCP"), .port = 22},
                                                  {.name = "dns", .protocol = Protocol::FromNumber(17), .port = 53}}},
  };
}

// A host endpoint with every field set and one with none match the checked-in forms and read back equal.
TEST(HostEndpoint, GoldenJsonRoundTrip) {
  struct Case {
    const char* golden;
    HostEndpoint endpoint;
  };
  const Case cases[] = {{"api/testdata/endpoints/host_endpoint_full.golden", FullHostEndpoint()},
                        {"api/testdata/endpoints/host_endpoint_empty.golden", HostEndpoint{}}};
  for (const Case& c : cases) {
    tests::ExpectGoldenJsonRoundTrip(c.golden, c.endpoint);
  }
}

// Ports write every key; a protocol named "6" is written as the number; present-but-empty lists
// are left out and read back as present when given as [].
TEST(HostEndpoint, PortsAndLists) {
  // No key is dropped for a zero value: an unset protocol appears as the number 0 and an unset
  // name as an empty string.
  EXPECT_EQ(EncodeJsonOrFail(EndpointPort{}), R"({"name":"","protocol":0,"port":0})");
  EXPECT_EQ(EncodeJsonOrFail(EndpointPort{.name = "x", .protocol = Protocol::FromName("6"), .port = 80}),
            R"({"name":"x","protocol":6,"port":80})");
  // Both lists are engaged optionals holding empty vectors, so the result shows that emptiness,
  // and not just absence, leaves a key out.
  EXPECT_EQ(EncodeJsonOrFail(HostEndpointSpec{.expectedIPs = std::vector<std::string>{}, .ports = std::vector<EndpointPort>{}}),
            "{}");
  // Reading does tell the two apart: [] gives an engaged optional and null a disengaged one. A
  // present but empty list therefore comes back absent after being written and read again.
  auto read = json::Decode<HostEndpointSpec>(R"({"profiles":[],"ports":null})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->profiles.has_value() && read->profiles->empty());
  EXPECT_FALSE(read->ports.has_value());
}

// Go's encoding/json, reading our JSON into mirror records and writing it back, gives our bytes.
TEST(HostEndpoint, MatchesGoReference) {
  NEROVA_REQUIRE_GO();
  // Replaces the first port's TCP with a protocol whose name is made of digits, the case in which
  // a name is written as a bare number.
  HostEndpoint numericName = FullHostEndpoint();
  numericName.spec.ports->at(0).protocol = Protocol::FromName("6");
  const std::vector<tests::GoJsonCase> cases = {
      {"HostEndpoint", EncodeJsonOrFail(HostEndpoint{})},
      {"HostEndpoint", EncodeJsonOrFail(FullHostEndpoint())},
      {"HostEndpoint", EncodeJsonOrFail(numericName)},
      {"HostEndpointList", EncodeJsonOrFail(HostEndpointList{})},
      {"HostEndpointList", EncodeJsonOrFail(HostEndpointList{.items = std::vector<HostEndpoint>{FullHostEndpoint()}})},
  };
  tests::ExpectGoWritesSameJson(
      {"api/testdata/endpoints/endpoints_reference.go", "platform/k8s/meta/testdata/meta_types.go",
       "api/numorstring/testdata/numorstring_types.go"}, cases);
}

// Taking the table by array reference lets the compiler deduce both the record type and N, so
// callers pass a check table as it is.
template <class T, size_t N>
std::vector<std::string> Failures(const CrdCheck<T> (&checks)[N], const T& record) {
  const std::vector<std::string_view> failed = FailedCheckMessages(std::span<const CrdCheck<T>>(checks), record);
  // The iterator pair builds each string from its view, giving a list that compares directly with
  // the expected strings.
  return {failed.begin(), failed.end()};
}

// The definition's spec rules: a node, and an interface name or expected addresses.
TEST(HostEndpoint, SpecChecks) {
  using Messages = std::vector<std::string>;
  const std::string kNeither = "at least one of interfaceName or expectedIPs must be specified";
  const std::string kNoNode = "node must be specified";
  struct Case {
    const char* name;
    HostEndpointSpec spec;
    Messages failures;
  };
  // An interface name of "*" satisfies the rule like any other name, while an empty address list
  // counts as no addresses. The last row breaks both rules and fixes the order of the messages:
  // the missing interface or addresses first, then the missing node.
  const Case cases[] = {
      {"all interfaces", {.node = "n", .interfaceName = "*"}, {}},
      {"expected addresses only", {.node = "n", .expectedIPs = std::vector<std::string>{"10.0.0.1"}}, {}},
      {"neither", {.node = "n"}, {kNeither}},
      {"empty expected addresses", {.node = "n", .expectedIPs = std::vector<std::string>{}}, {kNeither}},
      {"no node", {.interfaceName = "eth0"}, {kNoNode}},
      {"nothing", {}, {kNeither, kNoNode}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Failures(kHostEndpointSpecChecks, c.spec), c.failures);
  }
  // Failures returns only messages, so the reason of each check is compared separately.
  for (const auto& check : kHostEndpointSpecChecks) {
    EXPECT_EQ(check.reason, FieldErrorReason::kInvalid);
  }
}

// The definition's port rules: protocol TCP, UDP or SCTP in exact case or by number, port from 1.
TEST(HostEndpoint, PortChecks) {
  const std::string kProtocol = "protocol must be one of TCP, UDP, SCTP, or their numbers 6, 17, 132";
  const std::string kPort = "port should be greater than or equal to 1";
  struct Case {
    Protocol protocol;
    uint16_t port;
    std::vector<std::string> failures;
  };
  // Ports 1 and 65535 are the ends of the accepted range; uint16_t rules out anything higher. A
  // name of digits is judged by its number, so "6" passes and "1" fails. Each failing row breaks
  // one rule and expects one message.
  const Case cases[] = {
      {Protocol::FromName("TCP"), 80, {}},
      {Protocol::FromName("UDP"), 53, {}},
      {Protocol::FromName("SCTP"), 9, {}},
      {Protocol::FromNumber(17), 65535, {}},
      {Protocol::FromNumber(132), 1, {}},
      {Protocol::FromName("6"), 1, {}},
      {Protocol::FromName("tcp"), 80, {kProtocol}},
      {Protocol::FromName("ICMP"), 80, {kProtocol}},
      {Protocol::FromNumber(1), 80, {kProtocol}},
      {Protocol::FromName("1"), 80, {kProtocol}},
      {Protocol::FromName("TCP"), 0, {kPort}},
  };
  for (const Case& c : cases) {
    // The rows have no names, so the protocol and port identify a failing one.
    SCOPED_TRACE(c.protocol.String() + ":" + std::to_string(c.port));
    EXPECT_EQ(Failures(kEndpointPortChecks, EndpointPort{.name = "p", .protocol = c.protocol, .port = c.port}),
              c.failures);
  }
}

// Deep copies share nothing: changing the copy's ports, addresses or profiles leaves the source as it was.
TEST(HostEndpoint, DeepCopySharesNothing) {
  const HostEndpoint source = FullHostEndpoint();
  std::unique_ptr<HostEndpoint> copy = DeepCopy(&source);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(*copy, source);
  // The three changes differ in kind: an element edited in place, a list grown and a list removed.
  copy->spec.ports->at(0).protocol = Protocol::FromName("UDP");
  copy->spec.expectedIPs->push_back("10.0.0.2");
  copy->spec.profiles.reset();
  // Compares with a freshly built endpoint, because a source altered through shared storage could
  // still equal its copy.
  EXPECT_EQ(source, FullHostEndpoint());
  const HostEndpointSpec absent{};
  EXPECT_FALSE(DeepCopy(&absent)->ports.has_value()) << "an absent list stays absent";
  EXPECT_EQ(OpenAPIModelName<EndpointPort>(), "dev.nerova.api.v3.EndpointPort");
}

}  // namespace
}  // namespace nerova::api
