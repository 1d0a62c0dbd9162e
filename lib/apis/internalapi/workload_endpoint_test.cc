/*
 * Pins how workload endpoint records are written as JSON, first against checked-in golden files
 * and literal strings, then against Go's own encoder. The same fully populated endpoint feeds the
 * golden, Go and deep-copy tests. It is rebuilt on every call, so a test can alter its copy and
 * still compare with a fresh one. The last test stands apart from the records and covers the
 * switch for virtual-machine address persistence.
 */
#include "lib/apis/internalapi/workload_endpoint.h"

#include "api/constants/constants.h"
#include "lib/apis/internalapi/qos_controls.h"
#include "lib/apis/internalapi/vm_address_persistence.h"
#include "lib/std/json/json.h"
#include "tests/support/go_compare.h"
#include "tests/support/go_reference.h"
#include "tests/support/json_golden.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nerova::apis::internalapi {
namespace {

namespace json = stdx::json;
using api::numorstring::DSCP;
using api::numorstring::Protocol;

using tests::EncodeJsonOrFail;

// Each numeric control gets a different value, so a value written under another control's key
// changes the output. egressMaxConnections is 2^63 - 1, the largest signed 64-bit integer; a
// double cannot hold it exactly, so an encoder that passed numbers through floating point would be
// caught.
QoSControls FullQoS() {
  return QoSControls{.ingressBandwidth = 1,
                     .ingressBurst = 2,
                     .ingressPeakrate = 3,
                     .ingressMinburst = 4,
                     .egressBandwidth = 5,
                     .egressBurst = 6,
                     .egressPeakrate = 7,
                     .egressMinburst = 8,
                     .ingressPacketRate = 9,
                     .ingressPacketBurst = 10,
                     .egressPacketRate = 11,
                     .egressPacketBurst = 12,
                     .ingressMaxConnections = 13,
                     .egressMaxConnections = 9223372036854775807,
                     .dscp = DSCP::FromName("AF11")};
}

// The two ports differ on purpose: the first names its protocol and sets hostPort and hostIP, the
// second gives protocol number 17 and leaves both host fields at their defaults. One value thus
// covers the name and number forms of a protocol and both states of the host fields. A change here
// also changes what the full golden file must hold.
WorkloadEndpoint FullEndpoint() {
  return WorkloadEndpoint{
      .typeMeta = {.kind = std::string(kKindWorkloadEndpoint), .apiVersion = std::string(api::constants::kGroupVersion)},
      .metadata = {.name = "node--1-k8s-web-eth0", .namespaceName = "prod", .labels = {{"app", "web"}}},
      .spec = {.orchestrator = "k8s",
               .workload = "web",
               .node = "node-1",
               .containerID = "abc123",
               .pod = "web",
               .endpoint = "eth0",
               .serviceAccountName = "default",
               .ipNetworks = std::vector<std::string>{"10.0.0.5/32", "fd00::5/128"},
               .ipNATs = std::vector<IPNAT>{{.internalIP = "10.0.0.5", .externalIP = "172.16.0.5"}},
               .ipv4Gateway = "10.0.0.1",
               .ipv6Gateway = "fd00::1",
               .profiles = std::vector<std::string>{"kns.prod", "ksa.prod.default"},
               .interfaceName = "nrv0ab12",
               .mac = "0e:2a:3b:4c:5d:6e",
               .ports = std::vector<WorkloadEndpointPort>{{.name = "http",
                                                           .protocol = Protocol::FromName("TCP"),
                                                           .port = 8080,
                                                           .hostPort = 80,
                                                           .hostIP = "192.168.0.10"},
                                                          {.name = "dns", .protocol = Protocol::FromNumber(17), .port = 53}},
               .allowSpoofedSourcePrefixes = std::vector<std::string>{"10.1.0.0/16"},
               .qosControls = FullQoS()},
  };
}

// An endpoint with every field set and one with none match the checked-in forms and read back equal.
TEST(WorkloadEndpoint, GoldenJsonRoundTrip) {
  struct Case {
    const char* golden;
    WorkloadEndpoint endpoint;
  };
  const Case cases[] = {{"lib/apis/internalapi/testdata/workload_endpoint_full.golden", FullEndpoint()},
                        {"lib/apis/internalapi/testdata/workload_endpoint_empty.golden", WorkloadEndpoint{}}};
  for (const Case& c : cases) {
    tests::ExpectGoldenJsonRoundTrip(c.golden, c.endpoint);
  }
}

// A port writes hostPort and hostIP even when unset; QoS controls with nothing set write {},
// and a zero DSCP that is present is still written.
TEST(WorkloadEndpoint, AlwaysWrittenAndOmittedKeys) {
  // The whole text is compared, so the order of the keys is pinned along with their presence.
  EXPECT_EQ(EncodeJsonOrFail(WorkloadEndpointPort{.name = "x", .protocol = Protocol::FromName("UDP"), .port = 1}),
            R"({"name":"x","protocol":"UDP","port":1,"hostPort":0,"hostIP":""})");
  // Neither address has an omit rule, so a default pair still writes both keys with empty strings.
  EXPECT_EQ(EncodeJsonOrFail(IPNAT{}), R"({"internalIP":"","externalIP":""})");
  EXPECT_EQ(EncodeJsonOrFail(QoSControls{}), "{}");
  EXPECT_EQ(EncodeJsonOrFail(QoSControls{.dscp = DSCP::FromNumber(0)}), R"({"dscp":0})");
  // Both optionals are engaged here, so what differs is the content rule: a list is judged by its
  // length, a record only by whether it is present.
  WorkloadEndpointSpec spec{.profiles = std::vector<std::string>{}, .qosControls = QoSControls{}};
  EXPECT_EQ(EncodeJsonOrFail(spec), R"({"qosControls":{}})") << "an empty list is left out, a present record is not";
}

// Go's encoding/json, reading our JSON into mirror records and writing it back, gives our bytes.
TEST(WorkloadEndpoint, MatchesGoReference) {
  NEROVA_REQUIRE_GO();
  // Protocol and DSCP are built from names made up of digits, "6" and "46", to check that Go
  // agrees on how such text is written. Reaching through ports and qosControls without a check is
  // fine because FullEndpoint sets both and lists two ports.
  WorkloadEndpoint numericNames = FullEndpoint();
  numericNames.spec.ports->at(0).protocol = Protocol::FromName("6");
  numericNames.spec.qosControls->dscp = DSCP::FromName("46");
  // The first string of each pair picks the Go mirror record that reads the text, so it must match
  // a type name in the Go sources passed below.
  const std::vector<tests::GoJsonCase> cases = {
      {"WorkloadEndpoint", EncodeJsonOrFail(WorkloadEndpoint{})},
      {"WorkloadEndpoint", EncodeJsonOrFail(FullEndpoint())},
      {"WorkloadEndpoint", EncodeJsonOrFail(numericNames)},
      {"WorkloadEndpointList", EncodeJsonOrFail(WorkloadEndpointList{})},
      {"WorkloadEndpointList", EncodeJsonOrFail(WorkloadEndpointList{.items = std::vector<WorkloadEndpoint>{FullEndpoint()}})},
      {"QoSControls", EncodeJsonOrFail(QoSControls{})},
      {"QoSControls", EncodeJsonOrFail(FullQoS())},
  };
  tests::ExpectGoWritesSameJson(
      {"lib/apis/internalapi/testdata/internal_reference.go", "platform/k8s/meta/testdata/meta_types.go",
       "api/numorstring/testdata/numorstring_types.go", "lib/apis/internalapi/testdata/qos_types.go"},
      cases);
}

// Changing the DSCP, a port or a profile of a deep copy leaves the source unchanged.
TEST(WorkloadEndpoint, DeepCopySharesNothing) {
  const WorkloadEndpoint source = FullEndpoint();
  std::unique_ptr<WorkloadEndpoint> copy = DeepCopy(&source);
  // Fatal on null, because the following lines dereference the copy.
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(*copy, source);
  // The edits reach an optional record, a list element's member, a string inside a list and a
  // whole list, so storage shared at any of these places would show up in the source.
  copy->spec.qosControls->dscp = DSCP::FromNumber(46);
  copy->spec.ports->at(1).port = 5353;
  copy->spec.profiles->at(0) = "other";
  copy->spec.ipNATs->clear();
  EXPECT_EQ(source, FullEndpoint());

  // The target starts with a pod name and one port, so a field that the copy skipped would survive
  // and break the comparison with an empty spec.
  WorkloadEndpointSpec target{.pod = "old", .ports = std::vector<WorkloadEndpointPort>{{}}};
  DeepCopyInto(WorkloadEndpointSpec{}, target);
  EXPECT_EQ(target, WorkloadEndpointSpec{}) << "DeepCopyInto overwrites every field, absent lists included";
  // The cast gives the null pointer a record type, which a bare nullptr lacks; null in gives null
  // out.
  EXPECT_EQ(DeepCopy(static_cast<const QoSControls*>(nullptr)), nullptr);
}

// Unset and every text but "Disabled" keep virtual-machine addresses.
TEST(VMAddressPersistence, OnlyDisabledTurnsItOff) {
  EXPECT_TRUE(VMAddressPersistenceEnabled(std::optional<VMAddressPersistence>{}));
  EXPECT_TRUE(VMAddressPersistenceEnabled(kVMAddressPersistenceEnabled));
  // The match is case-sensitive: lower-case "disabled" counts as any other text and leaves
  // persistence on.
  EXPECT_TRUE(VMAddressPersistenceEnabled("disabled"));
  EXPECT_FALSE(VMAddressPersistenceEnabled(std::optional<VMAddressPersistence>("Disabled")));
}

}  // namespace
}  // namespace nerova::apis::internalapi
