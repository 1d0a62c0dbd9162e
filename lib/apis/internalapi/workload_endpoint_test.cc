#include "lib/apis/internalapi/workload_endpoint.h"

#include "api/constants/constants.h"
#include "api/crd_check.h"
#include "lib/apis/internalapi/qos_controls.h"
#include "lib/apis/internalapi/vm_address_persistence.h"
#include "lib/std/json/json.h"
#include "tests/support/go_compare.h"
#include "tests/support/go_reference.h"
#include "tests/support/json_golden.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace nerova::apis::internalapi {
namespace {

namespace json = stdx::json;
using api::numorstring::DSCP;
using api::numorstring::Protocol;

using tests::EncodeJsonOrFail;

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
  EXPECT_EQ(EncodeJsonOrFail(WorkloadEndpointPort{.name = "x", .protocol = Protocol::FromName("UDP"), .port = 1}),
            R"({"name":"x","protocol":"UDP","port":1,"hostPort":0,"hostIP":""})");
  EXPECT_EQ(EncodeJsonOrFail(IPNAT{}), R"({"internalIP":"","externalIP":""})");
  EXPECT_EQ(EncodeJsonOrFail(QoSControls{}), "{}");
  EXPECT_EQ(EncodeJsonOrFail(QoSControls{.dscp = DSCP::FromNumber(0)}), R"({"dscp":0})");
  WorkloadEndpointSpec spec{.profiles = std::vector<std::string>{}, .qosControls = QoSControls{}};
  EXPECT_EQ(EncodeJsonOrFail(spec), R"({"qosControls":{}})") << "an empty list is left out, a present record is not";
}

// Go's encoding/json, reading our JSON into mirror records and writing it back, gives our bytes.
TEST(WorkloadEndpoint, MatchesGoReference) {
  NEROVA_REQUIRE_GO();
  WorkloadEndpoint numericNames = FullEndpoint();
  numericNames.spec.ports->at(0).protocol = Protocol::FromName("6");
  numericNames.spec.qosControls->dscp = DSCP::FromName("46");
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
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(*copy, source);
  copy->spec.qosControls->dscp = DSCP::FromNumber(46);
  copy->spec.ports->at(1).port = 5353;
  copy->spec.profiles->at(0) = "other";
  copy->spec.ipNATs->clear();
  EXPECT_EQ(source, FullEndpoint());

  WorkloadEndpointSpec target{.pod = "old", .ports = std::vector<WorkloadEndpointPort>{{}}};
  DeepCopyInto(WorkloadEndpointSpec{}, target);
  EXPECT_EQ(target, WorkloadEndpointSpec{}) << "DeepCopyInto overwrites every field, absent lists included";
  EXPECT_EQ(DeepCopy(static_cast<const QoSControls*>(nullptr)), nullptr);
}

// Whole-spec checks: single-address networks, gateway families, NAT addresses inside the networks.
TEST(WorkloadEndpoint, SpecChecks) {
  struct Case {
    const char* name;
    WorkloadEndpointSpec spec;
    const char* failure;  // message of the first failing check, or null when all pass
  };
  auto nets = [](std::vector<std::string> n) { return std::optional<std::vector<std::string>>(std::move(n)); };
  auto nat = [](std::string internalIP) { return std::optional<std::vector<IPNAT>>({{.internalIP = internalIP}}); };
  const Case cases[] = {
      {"nothing set", {}, nullptr},
      {"single v4 address", {.ipNetworks = nets({"10.0.0.1"})}, nullptr},
      {"v4 /32", {.ipNetworks = nets({"10.0.0.1/32"})}, nullptr},
      {"v6 /128", {.ipNetworks = nets({"fd00::1/128"})}, nullptr},
      {"v4 network", {.ipNetworks = nets({"10.0.0.0/24"})}, "IP network contains multiple addresses"},
      {"v4 network with host bits", {.ipNetworks = nets({"10.0.0.1/24"})}, "IP network contains multiple addresses"},
      {"prefix with leading zeros", {.ipNetworks = nets({"10.0.0.1/0032"})}, nullptr},
      {"not an address", {.ipNetworks = nets({"10.0.0.300"})}, "invalid CIDR"},
      {"prefix too long", {.ipNetworks = nets({"10.0.0.1/33"})}, "invalid CIDR"},
      {"text after a NUL", {.ipNetworks = nets({std::string("10.0.0.1\0x", 10)})}, "invalid CIDR"},
      {"v4 gateway", {.ipv4Gateway = "10.0.0.1", .ipv6Gateway = "fd00::1"}, nullptr},
      {"mapped v4 gateway", {.ipv4Gateway = "::ffff:10.0.0.1"}, nullptr},
      {"v6 address as v4 gateway", {.ipv4Gateway = "fd00::1"}, "invalid IPv4 gateway address specified"},
      {"v4 address as v6 gateway", {.ipv6Gateway = "10.0.0.1"}, "invalid IPv6 gateway address specified"},
      {"unparsable gateway", {.ipv6Gateway = "gw"}, "invalid CIDR"},
      {"NAT inside", {.ipNetworks = nets({"fd00::5/128", "10.0.0.5/32"}), .ipNATs = nat("10.0.0.5")}, nullptr},
      {"NAT outside", {.ipNetworks = nets({"10.0.0.5/32"}), .ipNATs = nat("10.0.0.6")},
       "NAT is not in the endpoint networks"},
      {"NAT without networks", {.ipNATs = nat("10.0.0.5")}, "NAT is not in the endpoint networks"},
      {"NAT in an IPv6 network", {.ipNetworks = nets({"fd00::5/128"}), .ipNATs = nat("10.0.0.5")},
       "NAT is not in the endpoint networks"},
      {"NAT in an IPv4-mapped network", {.ipNetworks = nets({"::ffff:10.0.0.5/128"}), .ipNATs = nat("10.0.0.5")},
       nullptr},
      {"IPv4-mapped network", {.ipNetworks = nets({"::ffff:10.0.0.0/120"})}, "IP network contains multiple addresses"},
      {"NAT address unparsable", {.ipNetworks = nets({"10.0.0.5/32"}), .ipNATs = nat("")}, "invalid InternalIP CIDR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char* failure = nullptr;
    for (const auto& check : kWorkloadEndpointSpecChecks) {
      if (!check.holds(c.spec)) {
        failure = check.message.data();
        break;
      }
    }
    if (c.failure == nullptr) {
      EXPECT_EQ(failure, nullptr) << failure;
    } else {
      ASSERT_NE(failure, nullptr);
      EXPECT_STREQ(failure, c.failure);
    }
  }
}

// Port checks: a protocol that carries ports, and a name unless a host port is set; NAT checks:
// two single addresses that parse, of one IP version.
TEST(WorkloadEndpoint, PortAndNatChecks) {
  auto failures = []<class T, size_t N>(const api::CrdCheck<T>(&checks)[N], const T& record) {
    const std::vector<std::string_view> failed = api::FailedCheckMessages(std::span<const api::CrdCheck<T>>(checks), record);
    return std::vector<std::string>(failed.begin(), failed.end());
  };
  using Messages = std::vector<std::string>;
  const std::string noPorts = "WorkloadEndpointPort protocol does not support ports.";
  const std::string noName = "WorkloadEndpointPort name must not be empty if no HostPort is specified";
  EXPECT_EQ(failures(kWorkloadEndpointPortChecks, WorkloadEndpointPort{.name = "a", .protocol = Protocol::FromName("TCP")}),
            Messages{});
  EXPECT_EQ(failures(kWorkloadEndpointPortChecks, WorkloadEndpointPort{.protocol = Protocol::FromNumber(6), .hostPort = 80}),
            Messages{});
  EXPECT_EQ(failures(kWorkloadEndpointPortChecks, WorkloadEndpointPort{.protocol = Protocol::FromNumber(17)}),
            Messages{noName});
  EXPECT_EQ(failures(kWorkloadEndpointPortChecks, WorkloadEndpointPort{.name = "a", .protocol = Protocol::FromName("ICMP")}),
            Messages{noPorts});

  EXPECT_EQ(failures(kIPNATChecks, IPNAT{.internalIP = "10.0.0.1", .externalIP = "172.16.0.1"}), Messages{});
  EXPECT_EQ(failures(kIPNATChecks, IPNAT{.internalIP = "::ffff:10.0.0.1", .externalIP = "172.16.0.1"}), Messages{});
  EXPECT_EQ(failures(kIPNATChecks, IPNAT{.internalIP = "10.0.0.1", .externalIP = "fd00::1"}),
            Messages{"mismatched IP versions"});
  EXPECT_EQ(failures(kIPNATChecks, IPNAT{}), (Messages{"invalid IP address", "invalid IP address"}))
      << "empty text is no address";
  EXPECT_EQ(failures(kIPNATChecks, IPNAT{.internalIP = "10.0.0.1"}), Messages{"invalid IP address"});
  EXPECT_EQ(failures(kIPNATChecks, IPNAT{.internalIP = "10.0.0.0/24", .externalIP = "10.0.1.1"}),
            Messages{"invalid IP address"});
  EXPECT_EQ(failures(kIPNATChecks, IPNAT{.internalIP = "x", .externalIP = "10.0.0.1"}), Messages{"invalid IP address"});
}

// Unset and every text but "Disabled" keep virtual-machine addresses.
TEST(VMAddressPersistence, OnlyDisabledTurnsItOff) {
  EXPECT_TRUE(VMAddressPersistenceEnabled(std::optional<VMAddressPersistence>{}));
  EXPECT_TRUE(VMAddressPersistenceEnabled(kVMAddressPersistenceEnabled));
  EXPECT_TRUE(VMAddressPersistenceEnabled("disabled"));
  EXPECT_FALSE(VMAddressPersistenceEnabled(std::optional<VMAddressPersistence>("Disabled")));
}

}  // namespace
}  // namespace nerova::apis::internalapi
