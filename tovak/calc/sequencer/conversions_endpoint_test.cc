// The conversions of endpoints, pools, hosts and the global BGP configuration into their
// dataplane messages.
#include "tovak/calc/sequencer/conversions.h"

#include "api/bgp_configuration.h"
#include "lib/backend/model/values.h"
#include "lib/net/mac.h"
#include "lib/net/prefix.h"
#include "tovak/calc/istio_calculator.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

namespace model = backend::model;

// Converts a bare endpoint, a full one and one whose QoS holds only a DSCP. The first two are
// compared as whole texts, so a field set by mistake fails the test as surely as a missing one.
TEST(Conversions, WorkloadEndpointFields) {
  model::WorkloadEndpoint bare;
  bare.state = "active";
  bare.name = "cali1";
  pb::WorkloadEndpoint bareMsg = ModelWorkloadEndpointToProto(bare, {}, std::nullopt, {});
  // No QoS, skip or peer submessage may appear here, which shows that absent optionals create
  // nothing.
  EXPECT_EQ(bareMsg.ShortDebugString(), "state: \"active\" name: \"cali1\"");

  model::WorkloadEndpoint full = bare;
  // The upper-case address is expected back in lower case.
  full.mac = *net::ParseMAC("0A:1B:2C:3D:4E:5F");
  full.profileIDs = std::vector<std::string>{"kns.prod", "ksa.prod.default"};
  full.ipv4Nets = std::vector{net::MustParseCIDR("10.0.0.5/32")};
  full.ipv6Nets = std::vector{net::MustParseCIDR("fd00::5/128")};
  full.ipv4NAT = std::vector{model::IPNAT{.intIP = net::MustParseIP("10.0.0.5"), .extIP = net::MustParseIP("172.16.0.5")}};
  full.allowSpoofedSourcePrefixes = std::vector{net::MustParseCIDR("192.168.0.0/16")};
  full.annotations = stdx::sortedmap::StringMap{{"team", "a"}};
  // These labels drive two results: the launcher value has to raise the ingress skip, and the
  // empty VMI name has to win over "vm1".
  full.labels = stdx::uniquelabels::Make(stdx::uniquelabels::StringMap{{"kubevirt.io", "virt-launcher"},
                                          {"kubevirt.io/vmi-name", ""},
                                          {"vm.kubevirt.io/name", "vm1"}});
  apis::internalapi::QoSControls qos;
  // Only an egress limit is set, so in the expected skip_redir Egress comes from this rate and
  // Ingress from the launcher label.
  qos.egressPacketRate = 100;
  // AF11 is code point 10, the dscp value expected in qos_policies.
  qos.dscp = api::numorstring::DSCP::FromName("AF11");
  full.qosControls = qos;
  // This entry is the source of is_istio_ambient in the expected text; nothing in the stored
  // endpoint sets it.
  std::vector<EndpointComputedDataPtr> computed{std::make_shared<ComputedIstioEndpoint>()};
  pb::WorkloadEndpoint msg =
      ModelWorkloadEndpointToProto(full, computed, EndpointBGPPeer{.v3PeerName = "peer1"}, {});
  // The text lists fields by field number and not in the order the conversion sets them, so moving
  // a setter does not change it.
  EXPECT_EQ(msg.ShortDebugString(),
            "state: \"active\" name: \"cali1\" mac: \"0a:1b:2c:3d:4e:5f\" profile_ids: \"kns.prod\" profile_ids: "
            "\"ksa.prod.default\" ipv4_nets: \"10.0.0.5/32\" ipv6_nets: \"fd00::5/128\" ipv4_nat { ext_ip: "
            "\"172.16.0.5\" int_ip: \"10.0.0.5\" } allow_spoofed_source_prefixes: \"192.168.0.0/16\" annotations { "
            "key: \"team\" value: \"a\" } qos_controls { EgressPacketRate: 100 } local_bgp_peer { bgp_peer_name: "
            "\"peer1\" } skip_redir { Egress: true Ingress: true } qos_policies { dscp: 10 } is_istio_ambient: true");
  // An empty name does not show in the text above, so it needs a check of its own.
  EXPECT_EQ(msg.live_migration_vmi_name(), "") << "the VMI-ID label wins even when empty";

  // With the launcher and VMI labels gone, the name falls back to the VM label and nothing forces
  // an ingress skip.
  full.labels = stdx::uniquelabels::Make(stdx::uniquelabels::StringMap{{"vm.kubevirt.io/name", "vm1"}});
  // Replaces the controls as a whole, so the egress packet rate of the previous case is gone and
  // both skip flags stay false.
  full.qosControls = apis::internalapi::QoSControls{.dscp = api::numorstring::DSCP::FromName("AF11")};
  msg = ModelWorkloadEndpointToProto(full, {}, std::nullopt, {});
  EXPECT_EQ(msg.live_migration_vmi_name(), "vm1");
  EXPECT_FALSE(msg.has_skip_redir()) << "a DSCP alone sets no redirect skip";
  // The submessage exists although no limit is set, because the controls themselves are present.
  EXPECT_TRUE(msg.has_qos_controls());
  EXPECT_EQ(msg.qos_policies_size(), 1);
}

// Covers the conversions that need no tiers or rules, again by whole text, so unset fields such as
// the VXLAN mode or the IPv6 address must stay out.
TEST(Conversions, PoolsHostsAndGlobalBGP) {
  EXPECT_EQ(CIDRToIPPoolID(ip::MustParseCIDROrIP("10.65.0.0/16")), "10.65.0.0-16");
  EXPECT_EQ(CIDRToIPPoolID(ip::MustParseCIDROrIP("fd00::/64")), "fd00::-64");

  model::IPPool pool;
  pool.cidr = net::MustParseCIDR("10.65.0.0/16");
  pool.ipipMode = "cross-subnet";
  pool.masquerade = true;
  pool.allowedUses = std::vector<std::string>{"Workload", "Tunnel"};
  EXPECT_EQ(IPPoolToProto(ip::MustParseCIDROrIP("10.65.0.0/16"), pool).ShortDebugString(),
            "id: \"10.65.0.0-16\" pool { cidr: \"10.65.0.0/16\" masquerade: true ipip_mode: \"cross-subnet\" "
            "allowed_uses: \"Workload\" allowed_uses: \"Tunnel\" }");

  EXPECT_EQ(HostInfoToProto("node1", HostInfo{.ip4Addr = "10.0.0.5/24", .labels = {{"zone", "a"}}, .asnumber = "64512"})
                .ShortDebugString(),
            "hostname: \"node1\" ipv4_addr: \"10.0.0.5/24\" asnumber: \"64512\" labels { key: \"zone\" value: \"a\" }");

  api::BGPConfiguration bgp;
  // The empty entry comes last here and first in the external ranges below, so skipping is checked
  // at both ends of a list.
  bgp.spec.serviceClusterIPs = std::vector<api::ServiceClusterIPBlock>{{.cidr = "10.96.0.0/12"}, {.cidr = ""}};
  bgp.spec.serviceExternalIPs = std::vector<api::ServiceExternalIPBlock>{{.cidr = ""}, {.cidr = "203.0.113.0/24"}};
  bgp.spec.serviceLoadBalancerIPs = std::vector<api::ServiceLoadBalancerIPBlock>{{.cidr = "198.51.100.0/24"}};
  bgp.spec.localWorkloadPeeringIPV4 = "169.254.0.1";
  EXPECT_EQ(GlobalBGPConfigToProto(&bgp).ShortDebugString(),
            "service_cluster_cidrs: \"10.96.0.0/12\" service_external_cidrs: \"203.0.113.0/24\" "
            "service_loadbalancer_cidrs: \"198.51.100.0/24\" local_workload_peering_ip_v4: \"169.254.0.1\"");
  // Zero bytes means that no field at all is set for a null configuration.
  EXPECT_EQ(GlobalBGPConfigToProto(nullptr).ByteSizeLong(), 0u);
}

}  // namespace
}  // namespace nerova::tovak::calc
