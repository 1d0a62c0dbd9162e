// The validation tags of the resource records, field by field, against the list of field rules
// the records must carry, and how the walk applies them at their edges.

#include "api/bgp_configuration.h"
#include "api/bgp_filter.h"
#include "api/bgp_peer.h"
#include "api/host_endpoint.h"
#include "api/ippool.h"
#include "api/ipreservation.h"
#include "api/kube_controllers_configuration.h"
#include "api/network_policy.h"
#include "api/network_set.h"
#include "api/node_status.h"
#include "api/numorstring/port.h"
#include "api/profile.h"
#include "api/rule.h"
#include "api/tier.h"
#include "api/tovak_configuration.h"
#include "lib/apis/internalapi/live_migration.h"
#include "lib/apis/internalapi/node.h"
#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/validator/v3/validator.h"

#include "lib/errors/errors.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::validator::v3 {
namespace {

namespace internalapi = apis::internalapi;
namespace numorstring = api::numorstring;
using platform::validator::FieldInfo;
using platform::validator::TypeInfo;
using platform::validator::TypeOf;

struct FieldRule {
  std::string_view name;
  std::string_view key;
  std::string_view tags;
};

struct RecordRules {
  const TypeInfo* type;
  std::string_view record;
  std::vector<FieldRule> fields;
};

// Every field rule that has an effect (tags of omitempty alone are left out), record by record.
const std::vector<RecordRules>& Expected() {
  static const std::vector<RecordRules> rules = {
      {&TypeOf<api::AutoHostEndpointConfig>(), "AutoHostEndpointConfig",
       {{"AutoCreate", "autoCreate", "omitempty,oneof=Enabled Disabled"},
        {"CreateDefaultHostEndpoint", "createDefaultHostEndpoint", "omitempty,createDefaultHostEndpoint"},
        {"Templates", "templates", "omitempty,dive"}}},
      {&TypeOf<api::BGPConfigurationSpec>(), "BGPConfigurationSpec",
       {{"ServiceLoadBalancerIPs", "serviceLoadBalancerIPs", "omitempty,dive"},
        {"ServiceExternalIPs", "serviceExternalIPs", "omitempty,dive"},
        {"ServiceClusterIPs", "serviceClusterIPs", "omitempty,dive"},
        {"Communities", "communities", "omitempty,dive"},
        {"PrefixAdvertisements", "prefixAdvertisements", "omitempty,dive"},
        {"ListenPort", "listenPort", "omitempty,gt=0"},
        {"IgnoredInterfaces", "ignoredInterfaces", "omitempty,dive,ignoredInterface"},
        {"LocalWorkloadPeeringIPV4", "localWorkloadPeeringIPV4", "omitempty,ipv4"},
        {"LocalWorkloadPeeringIPV6", "localWorkloadPeeringIPV6", "omitempty,ipv6"},
        {"IPv4NormalRoutePriority", "ipv4NormalRoutePriority", "omitempty,gte=1,lte=2147483646"},
        {"IPv6NormalRoutePriority", "ipv6NormalRoutePriority", "omitempty,gte=1,lte=2147483646"}}},
      {&TypeOf<api::BGPFilterAddCommunity>(), "BGPFilterAddCommunity",
       {{"Value", "value", "required"}}},
      {&TypeOf<api::BGPFilterCommunityMatch>(), "BGPFilterCommunityMatch",
       {{"Values", "values", "required"}}},
      {&TypeOf<api::BGPFilterPrefixLengthV4>(), "BGPFilterPrefixLengthV4",
       {{"Min", "min", "omitempty,bgpFilterPrefixLengthV4"},
        {"Max", "max", "omitempty,bgpFilterPrefixLengthV4"}}},
      {&TypeOf<api::BGPFilterPrefixLengthV6>(), "BGPFilterPrefixLengthV6",
       {{"Min", "min", "omitempty,bgpFilterPrefixLengthV6"},
        {"Max", "max", "omitempty,bgpFilterPrefixLengthV6"}}},
      {&TypeOf<api::BGPFilterPrependASPath>(), "BGPFilterPrependASPath",
       {{"Prefix", "prefix", "required"}}},
      {&TypeOf<api::BGPFilterRuleV4>(), "BGPFilterRuleV4",
       {{"CIDR", "cidr", "omitempty,netv4"},
        {"Source", "source", "omitempty,oneof=RemotePeers"},
        {"Interface", "interface", "omitempty,bgpFilterInterface"},
        {"PeerType", "peerType", "omitempty,oneof=eBGP iBGP"},
        {"Priority", "priority", "omitempty,gte=1,lte=2147483646"},
        {"Action", "action", "required"},
        {"Operations", "operations", "omitempty,dive"}}},
      {&TypeOf<api::BGPFilterRuleV6>(), "BGPFilterRuleV6",
       {{"CIDR", "cidr", "omitempty,netv6"},
        {"Source", "source", "omitempty,oneof=RemotePeers"},
        {"Interface", "interface", "omitempty,bgpFilterInterface"},
        {"PeerType", "peerType", "omitempty,oneof=eBGP iBGP"},
        {"Priority", "priority", "omitempty,gte=1,lte=2147483646"},
        {"Action", "action", "required"},
        {"Operations", "operations", "omitempty,dive"}}},
      {&TypeOf<api::BGPFilterSetPriority>(), "BGPFilterSetPriority",
       {{"Value", "value", "required,gte=1,lte=2147483646"}}},
      {&TypeOf<api::BGPFilterSpec>(), "BGPFilterSpec",
       {{"ExportV4", "exportV4", "omitempty,dive"},
        {"ImportV4", "importV4", "omitempty,dive"},
        {"ExportV6", "exportV6", "omitempty,dive"},
        {"ImportV6", "importV6", "omitempty,dive"}}},
      {&TypeOf<api::BGPPeerSpec>(), "BGPPeerSpec",
       {{"Node", "node", "omitempty,name"},
        {"NodeSelector", "nodeSelector", "omitempty,selector"},
        {"PeerIP", "peerIP", "omitempty,IP:port"},
        {"PeerSelector", "peerSelector", "omitempty,selector"},
        {"ReachableBy", "reachableBy", "omitempty,reachableBy"},
        {"Filters", "filters", "omitempty,dive,name"},
        {"LocalWorkloadSelector", "localWorkloadSelector", "omitempty,selector"}}},
      {&TypeOf<api::NerovaNodePeer>(), "NerovaNodePeer",
       {{"PeerIP", "peerIP", "omitempty,ip"}}},
      {&TypeOf<api::NerovaNodeRouteLearnedFrom>(), "NerovaNodeRouteLearnedFrom",
       {{"PeerIP", "peerIP", "omitempty,ip"}}},
      {&TypeOf<api::NerovaNodeStatusSpec>(), "NerovaNodeStatusSpec",
       {{"Node", "node", "required,name"},
        {"Classes", "classes", "required,unique"},
        {"UpdatePeriodSeconds", "updatePeriodSeconds", "required,gte=0,lte=86400"}}},
      {&TypeOf<api::Community>(), "Community",
       {{"Name", "name", "required,name"},
        {"Value", "value", "required"}}},
      {&TypeOf<api::EndpointPort>(), "EndpointPort",
       {{"Name", "name", "portName"},
        {"Port", "port", "gt=0"}}},
      {&TypeOf<api::EntityRule>(), "EntityRule",
       {{"Nets", "nets", "omitempty,dive,net"},
        {"Selector", "selector", "omitempty,selector"},
        {"NamespaceSelector", "namespaceSelector", "omitempty,selector"},
        {"Ports", "ports", "omitempty,dive"},
        {"NotNets", "notNets", "omitempty,dive,net"},
        {"NotSelector", "notSelector", "omitempty,selector"},
        {"NotPorts", "notPorts", "omitempty,dive"}}},
      {&TypeOf<api::TovakConfigurationSpec>(), "TovakConfigurationSpec",
       {{"NodeSelector", "nodeSelector", "omitempty,selector"},
        {"FeatureDetectOverride", "featureDetectOverride", "omitempty,keyValueList"},
        {"FeatureGates", "featureGates", "omitempty,keyValueList"},
        {"LogConnectionTransitions", "logConnectionTransitions", "omitempty,oneof=Disabled FirstResponseAfterLog"},
        {"LogDebugFilenameRegex", "logDebugFilenameRegex", "omitempty,regexp"},
        {"HealthTimeoutOverrides", "healthTimeoutOverrides", "omitempty,dive"},
        {"PrometheusMetricsHost", "prometheusMetricsHost", "omitempty,prometheusHost"},
        {"PrometheusMetricsClientAuth", "prometheusMetricsClientAuth",
         "omitempty,oneof=RequireAndVerifyClientCert RequireAnyClientCert VerifyClientCertIfGiven NoClientCert"},
        {"KubeNodePortRanges", "kubeNodePortRanges", "omitempty,dive"},
        {"NATOutgoingExclusions", "natOutgoingExclusions", "omitempty,oneof=IPPoolsOnly IPPoolsAndHostIPs"},
        {"DebugPort", "debugPort", "omitempty,gte=0,lte=65535"},
        {"IptablesNATOutgoingInterfaceFilter", "iptablesNATOutgoingInterfaceFilter", "omitempty,ifaceFilter"},
        {"NFTablesFlowTableDataIfacePattern", "nftablesFlowTableDataIfacePattern", "omitempty,regexp"},
        {"BPFOverlayHostSourceIP", "bpfOverlayHostSourceIP", "omitempty,oneof=TunnelAddress HostAddress"},
        {"BPFJITHardening", "bpfJITHardening", "omitempty,oneof=Auto Strict"},
        {"BPFConntrackLogLevel", "bpfConntrackLogLevel", "omitempty,oneof=Off Debug"},
        {"BPFConntrackCleanupMode", "bpfConntrackMode", "omitempty,oneof=Auto Userspace BPFProgram"},
        {"BPFLogFilters", "bpfLogFilters", "omitempty,bpfLogFilters"},
        {"BPFDataIfacePattern", "bpfDataIfacePattern", "omitempty,regexp"},
        {"BPFL3IfacePattern", "bpfL3IfacePattern", "omitempty,regexp"},
        {"BPFConnectTimeLoadBalancing", "bpfConnectTimeLoadBalancing", "omitempty,oneof=TCP Enabled Disabled"},
        {"BPFHostNetworkedNATWithoutCTLB", "bpfHostNetworkedNATWithoutCTLB", "omitempty,oneof=Enabled Disabled"},
        {"BPFDSROptoutCIDRs", "bpfDSROptoutCIDRs", "omitempty,cidrs"},
        {"BPFExtToServiceConnmark", "bpfExtToServiceConnmark", "omitempty,gte=0,lte=4294967295"},
        {"BPFKubeProxyHealthzPort", "bpfKubeProxyHealthzPort", "omitempty,gte=0,lte=65535"},
        {"BPFMapSizeConntrackCleanupQueue", "bpfMapSizeConntrackCleanupQueue", "omitempty,gte=1"},
        {"BPFForceTrackPacketsFromIfaces", "bpfForceTrackPacketsFromIfaces", "omitempty,ifaceFilterSlice"},
        {"BPFDisableGROForIfaces", "bpfDisableGROForIfaces", "omitempty,regexp"},
        {"BPFExcludeCIDRsFromNAT", "bpfExcludeCIDRsFromNAT", "omitempty,cidrs"},
        {"BPFAttachType", "bpfAttachType", "omitempty,oneof=TC TCX Netkit"},
        {"RouteTableRanges", "routeTableRanges", "omitempty,dive"},
        {"IPv4NormalRoutePriority", "ipv4NormalRoutePriority", "omitempty,gte=1,lte=2147483646"},
        {"IPv4ElevatedRoutePriority", "ipv4ElevatedRoutePriority", "omitempty,gte=1,lte=2147483646"},
        {"IPv6NormalRoutePriority", "ipv6NormalRoutePriority", "omitempty,gte=1,lte=2147483646"},
        {"IPv6ElevatedRoutePriority", "ipv6ElevatedRoutePriority", "omitempty,gte=1,lte=2147483646"},
        {"WireguardListeningPort", "wireguardListeningPort", "omitempty,gt=0,lte=65535"},
        {"WireguardListeningPortV6", "wireguardListeningPortV6", "omitempty,gt=0,lte=65535"},
        {"WireguardRoutingRulePriority", "wireguardRoutingRulePriority", "omitempty,gt=0,lt=32766"},
        {"WireguardInterfaceName", "wireguardInterfaceName", "omitempty,interface"},
        {"WireguardInterfaceNameV6", "wireguardInterfaceNameV6", "omitempty,interface"},
        {"AWSSrcDstCheck", "awsSrcDstCheck", "omitempty,oneof=DoNothing Enable Disable"},
        {"ServiceLoopPrevention", "serviceLoopPrevention", "omitempty,oneof=Drop Reject Disabled"},
        {"WorkloadSourceSpoofing", "workloadSourceSpoofing", "omitempty,oneof=Disabled Any"},
        {"MTUIfacePattern", "mtuIfacePattern", "omitempty,regexp"},
        {"LocalSubnetL2Reachability", "localSubnetL2Reachability", "omitempty,oneof=Disabled PodsAndLoadBalancers"},
        {"WindowsManageFirewallRules", "windowsManageFirewallRules", "omitempty,oneof=Enabled Disabled"},
        {"GoGCThreshold", "goGCThreshold", "omitempty,gte=-1"},
        {"GoMemoryLimitMB", "goMemoryLimitMB", "omitempty,gte=-1"},
        {"GoMaxProcs", "goMaxProcs", "omitempty,gte=-1"},
        {"BPFMaglevMaxEndpointsPerService", "bpfMaglevMaxEndpointsPerService", "omitempty,gt=0,lte=3000"},
        {"BPFMaglevMaxServices", "bpfMaglevMaxServices", "omitempty,gt=0,lte=3000"}}},
      {&TypeOf<api::GlobalNetworkPolicySpec>(), "GlobalNetworkPolicySpec",
       {{"Tier", "tier", "omitempty,name"},
        {"Ingress", "ingress", "omitempty,dive"},
        {"Egress", "egress", "omitempty,dive"},
        {"Selector", "selector", "selector"},
        {"ServiceAccountSelector", "serviceAccountSelector", "selector"},
        {"NamespaceSelector", "namespaceSelector", "selector"},
        {"PerformanceHints", "performanceHints", "omitempty,unique,dive,oneof=AssumeNeededOnEveryNode"}}},
      {&TypeOf<api::GlobalNetworkSetSpec>(), "GlobalNetworkSetSpec",
       {{"Nets", "nets", "omitempty,dive,cidr"}}},
      {&TypeOf<api::HostEndpointSpec>(), "HostEndpointSpec",
       {{"Node", "node", "omitempty,name"},
        {"InterfaceName", "interfaceName", "omitempty,interface"},
        {"ExpectedIPs", "expectedIPs", "omitempty,dive,ip"},
        {"Profiles", "profiles", "omitempty,dive,name"},
        {"Ports", "ports", "dive"}}},
      {&TypeOf<api::ICMPFields>(), "ICMPFields",
       {{"Type", "type", "omitempty,gte=0,lte=254"},
        {"Code", "code", "omitempty,gte=0,lte=255"}}},
      {&TypeOf<api::IPPoolSpec>(), "IPPoolSpec",
       {{"CIDR", "cidr", "net"},
        {"NodeSelector", "nodeSelector", "omitempty,selector"},
        {"NamespaceSelector", "namespaceSelector", "omitempty,selector"}}},
      {&TypeOf<api::IPReservationSpec>(), "IPReservationSpec",
       {{"ReservedCIDRs", "reservedCIDRs", "cidrs,omitempty"}}},
      {&TypeOf<api::KubeControllersConfigurationSpec>(), "KubeControllersConfigurationSpec",
       {{"HealthChecks", "healthChecks", "omitempty,oneof=Enabled Disabled"}}},
      {&TypeOf<api::MigrationControllerConfig>(), "MigrationControllerConfig",
       {{"PolicyNameMigrator", "policyNameMigrator", "omitempty,oneof=Enabled Disabled"}}},
      {&TypeOf<api::NetworkPolicySpec>(), "NetworkPolicySpec",
       {{"Tier", "tier", "omitempty,name"},
        {"Ingress", "ingress", "omitempty,dive"},
        {"Egress", "egress", "omitempty,dive"},
        {"Selector", "selector", "selector"},
        {"ServiceAccountSelector", "serviceAccountSelector", "selector"},
        {"PerformanceHints", "performanceHints", "omitempty,unique,dive,oneof=AssumeNeededOnEveryNode"}}},
      {&TypeOf<api::NetworkSetSpec>(), "NetworkSetSpec",
       {{"Nets", "nets", "omitempty,dive,cidr"}}},
      {&TypeOf<api::NodeControllerConfig>(), "NodeControllerConfig",
       {{"SyncLabels", "syncLabels", "omitempty,oneof=Enabled Disabled"}}},
      {&TypeOf<api::PrefixAdvertisement>(), "PrefixAdvertisement",
       {{"CIDR", "cidr", "required,net"},
        {"Communities", "communities", "required"}}},
      {&TypeOf<api::ProfileSpec>(), "ProfileSpec",
       {{"Ingress", "ingress", "omitempty,dive"},
        {"Egress", "egress", "omitempty,dive"},
        {"LabelsToApply", "labelsToApply", "omitempty,labels"}}},
      {&TypeOf<api::ServiceAccountMatch>(), "ServiceAccountMatch",
       {{"Names", "names", "omitempty,dive,name"},
        {"Selector", "selector", "omitempty,selector"}}},
      {&TypeOf<api::ServiceClusterIPBlock>(), "ServiceClusterIPBlock",
       {{"CIDR", "cidr", "omitempty,net"}}},
      {&TypeOf<api::ServiceExternalIPBlock>(), "ServiceExternalIPBlock",
       {{"CIDR", "cidr", "omitempty,net"}}},
      {&TypeOf<api::ServiceLoadBalancerIPBlock>(), "ServiceLoadBalancerIPBlock",
       {{"CIDR", "cidr", "omitempty,net"}}},
      {&TypeOf<api::ServiceMatch>(), "ServiceMatch",
       {{"Name", "name", "omitempty,name"},
        {"Namespace", "namespace", "omitempty,name"}}},
      {&TypeOf<api::StagedGlobalNetworkPolicySpec>(), "StagedGlobalNetworkPolicySpec",
       {{"Tier", "tier", "omitempty,name"},
        {"Ingress", "ingress", "omitempty,dive"},
        {"Egress", "egress", "omitempty,dive"},
        {"Selector", "selector", "selector"},
        {"ServiceAccountSelector", "serviceAccountSelector", "selector"},
        {"NamespaceSelector", "namespaceSelector", "selector"},
        {"PerformanceHints", "performanceHints", "omitempty,unique,dive,oneof=AssumeNeededOnEveryNode"}}},
      {&TypeOf<api::StagedNetworkPolicySpec>(), "StagedNetworkPolicySpec",
       {{"Tier", "tier", "omitempty,name"},
        {"Ingress", "ingress", "omitempty,dive"},
        {"Egress", "egress", "omitempty,dive"},
        {"Selector", "selector", "selector"},
        {"ServiceAccountSelector", "serviceAccountSelector", "selector"},
        {"PerformanceHints", "performanceHints", "omitempty,unique,dive,oneof=AssumeNeededOnEveryNode"}}},
      {&TypeOf<api::Template>(), "Template",
       {{"GenerateName", "generateName", "omitempty,name"},
        {"InterfaceCIDRs", "interfaceCIDRs", "cidrs"},
        {"InterfacePattern", "interfacePattern", "omitempty,regexp"},
        {"Labels", "labels", "omitempty,labels"},
        {"NodeSelector", "nodeSelector", "omitempty,selector"}}},
      {&TypeOf<api::TierSpec>(), "TierSpec",
       {{"DefaultAction", "defaultAction", "omitempty,oneof=Deny Pass"}}},
      {&TypeOf<numorstring::Port>(), "Port",
       {{"PortName", "portName", "omitempty,portName"}}},
      {&TypeOf<internalapi::IPNAT>(), "IPNAT",
       {{"InternalIP", "internalIP", "omitempty,ip"},
        {"ExternalIP", "externalIP", "omitempty,ip"}}},
      {&TypeOf<internalapi::LiveMigrationTarget>(), "LiveMigrationTarget",
       {{"Selector", "selector", "omitempty,selector"}}},
      {&TypeOf<internalapi::NodeAddress>(), "NodeAddress",
       {{"Address", "address", "net"},
        {"Type", "type", "omitempty,ipType"}}},
      {&TypeOf<internalapi::NodeBGPSpec>(), "NodeBGPSpec",
       {{"IPv4Address", "ipv4Address", "omitempty,cidrv4"},
        {"IPv6Address", "ipv6Address", "omitempty,cidrv6"},
        {"IPv4IPIPTunnelAddr", "ipv4IPIPTunnelAddr", "omitempty,ipv4"},
        {"RouteReflectorClusterID", "routeReflectorClusterID", "omitempty,ipv4"}}},
      {&TypeOf<internalapi::NodeInterface>(), "NodeInterface",
       {{"Name", "name", "omitempty,name"}}},
      {&TypeOf<internalapi::NodeSpec>(), "NodeSpec",
       {{"IPv4VXLANTunnelAddr", "ipv4VXLANTunnelAddr", "omitempty,ipv4"},
        {"VXLANTunnelMACAddr", "vxlanTunnelMACAddr", "omitempty,mac"},
        {"IPv6VXLANTunnelAddr", "ipv6VXLANTunnelAddr", "omitempty,ipv6"},
        {"VXLANTunnelMACAddrV6", "vxlanTunnelMACAddrV6", "omitempty,mac"}}},
      {&TypeOf<internalapi::NodeStatus>(), "NodeStatus",
       {{"WireguardPublicKey", "wireguardPublicKey", "omitempty,wireguardPublicKey"},
        {"WireguardPublicKeyV6", "wireguardPublicKeyV6", "omitempty,wireguardPublicKey"}}},
      {&TypeOf<internalapi::NodeWireguardSpec>(), "NodeWireguardSpec",
       {{"InterfaceIPv4Address", "interfaceIPv4Address", "omitempty,ipv4"},
        {"InterfaceIPv6Address", "interfaceIPv6Address", "omitempty,ipv6"}}},
      {&TypeOf<internalapi::WorkloadEndpointPort>(), "WorkloadEndpointPort",
       {{"Name", "name", "omitempty,portName"},
        {"Port", "port", "gt=0"},
        {"HostIP", "hostIP", "omitempty,net"}}},
      {&TypeOf<internalapi::WorkloadEndpointSpec>(), "WorkloadEndpointSpec",
       {{"Orchestrator", "orchestrator", "omitempty,name"},
        {"Workload", "workload", "omitempty,name"},
        {"Node", "node", "omitempty,name"},
        {"ContainerID", "containerID", "omitempty,containerID"},
        {"Pod", "pod", "omitempty,name"},
        {"Endpoint", "endpoint", "omitempty,name"},
        {"ServiceAccountName", "serviceAccountName", "omitempty,name"},
        {"IPNetworks", "ipNetworks", "omitempty,dive,net"},
        {"IPNATs", "ipNATs", "omitempty,dive"},
        {"IPv4Gateway", "ipv4Gateway", "omitempty,ipv4"},
        {"IPv6Gateway", "ipv6Gateway", "omitempty,ipv6"},
        {"Profiles", "profiles", "omitempty,dive,name"},
        {"InterfaceName", "interfaceName", "interface"},
        {"MAC", "mac", "omitempty,mac"},
        {"Ports", "ports", "dive,omitempty"},
        {"AllowSpoofedSourcePrefixes", "allowSpoofedSourcePrefixes", "omitempty,dive,cidr"}}},
  };
  return rules;
}

const FieldInfo* FindField(const TypeInfo& type, std::string_view key) {
  for (const FieldInfo& field : type.fields) {
    if (field.key == key) {
      return &field;
    }
  }
  return nullptr;
}

// Each listed field carries its rule under its name, and no other field of the record has one.
TEST(FieldRules, RecordsCarryTheListedTags) {
  for (const RecordRules& record : Expected()) {
    SCOPED_TRACE(record.record);
    EXPECT_EQ(record.type->name, record.record);
    std::set<std::string_view> listed;
    for (const FieldRule& rule : record.fields) {
      SCOPED_TRACE(rule.key);
      listed.insert(rule.key);
      const FieldInfo* field = FindField(*record.type, rule.key);
      ASSERT_NE(field, nullptr) << "no field with this JSON key";
      EXPECT_EQ(field->name, rule.name);
      EXPECT_EQ(field->tags, rule.tags);
    }
    for (const FieldInfo& field : record.type->fields) {
      if (!field.tags.empty() && field.tags != "omitempty") {
        EXPECT_TRUE(listed.contains(field.key)) << field.key << " carries " << field.tags << ", which is not listed";
      }
    }
  }
}

// The names of the fields that fail, in order; "" when the object passes.
template <class T>
std::string FailingFields(T& object) {
  const Result<void> r = Validate(object);
  if (r) {
    return "";
  }
  const auto* validation = errors::As<errors::ErrorValidation>(r.error());
  if (validation == nullptr) {
    return "not a validation error: " + r.error().Message();
  }
  std::string names;
  for (const errors::ErroredField& field : validation->ErroredFields()) {
    if (!field.reason.starts_with("Reason: failed to validate Field:")) {
      continue;  // a struct rule's finding: those have tests of their own
    }
    names += (names.empty() ? "" : " ") + field.name;
  }
  return names;
}

api::BGPFilterRuleV4 FilterRule() {
  api::BGPFilterRuleV4 rule;
  rule.action = "Accept";
  return rule;
}

// The tags applied by the walk where their edges fall.
TEST(FieldRules, EdgesOfTheTags) {
  struct Case {
    std::string name;
    std::string (*failing)();
    std::string want;
  };
  const std::vector<Case> cases = {
      {"listen port 0 is left out by omitempty",
       [] {
         api::BGPConfiguration c;
         c.spec.listenPort = 0;
         return FailingFields(c);
       },
       ""},
      {"filter priority bounds",
       [] {
         api::BGPFilter f;
         f.spec.exportV4 = std::vector<api::BGPFilterRuleV4>{FilterRule(), FilterRule(), FilterRule()};
         (*f.spec.exportV4)[0].priority = 2147483646;
         (*f.spec.exportV4)[1].priority = 2147483647;
         (*f.spec.exportV4)[2].priority = 0;
         return FailingFields(f);
       },
       "Priority Priority"},
      {"ICMP type 255 fails, code 255 passes",
       [] {
         api::GlobalNetworkPolicy p;
         api::Rule rule{.action = "Allow"};
         rule.icmp = api::ICMPFields{.type = 255, .code = 255};
         rule.notICMP = api::ICMPFields{.type = 0, .code = 0};
         p.spec.ingress = std::vector<api::Rule>{rule};
         return FailingFields(p);
       },
       "Type"},
      {"performance hints unique, policy types not",
       [] {
         api::NetworkPolicy p;
         p.spec.types = std::vector<api::PolicyType>{"Ingress", "Ingress"};
         p.spec.performanceHints = std::vector<api::PolicyPerformanceHint>{"AssumeNeededOnEveryNode",
                                                                          "AssumeNeededOnEveryNode"};
         return FailingFields(p);
       },
       "PerformanceHints"},
      {"an absent reserved-CIDR list has nothing to refuse",
       [] {
         api::IPReservation r;
         return FailingFields(r);
       },
       ""},
      {"rules without omitempty accept or refuse the empty text",
       [] {
         api::IPPool pool;  // empty CIDR: net accepts it
         api::GlobalNetworkPolicy policy;  // empty selectors: all()
         internalapi::WorkloadEndpoint wep;  // empty interface name: refused
         api::HostEndpoint hep;
         hep.spec.ports = std::vector<api::EndpointPort>{{.name = "", .port = 1}};  // empty port name: refused
         return FailingFields(pool) + "|" + FailingFields(policy) + "|" + FailingFields(wep) + "|" +
                FailingFields(hep);
       },
       "||InterfaceName|Name"},
      {"agent configuration numbers with 64-bit headroom",
       [] {
         api::TovakConfiguration c;
         c.spec.goGCThreshold = -1;
         c.spec.bpfExtToServiceConnmark = 4294967295;
         c.spec.debugPort = 0;
         api::TovakConfiguration bad;
         bad.spec.goGCThreshold = -2;
         bad.spec.bpfExtToServiceConnmark = 4294967296;
         bad.spec.debugPort = 65536;
         bad.spec.routeTableRanges = std::vector<api::RouteTableIDRange>{{.min = 1, .max = 2}};
         return FailingFields(c) + "|" + FailingFields(bad);
       },
       "|DebugPort BPFExtToServiceConnmark GoGCThreshold"},
      {"a workload endpoint port that is wholly zero is skipped",
       [] {
         internalapi::WorkloadEndpoint wep;
         wep.spec.interfaceName = "cali0";
         wep.spec.ports = std::vector<internalapi::WorkloadEndpointPort>{{}, {.name = "x"}};
         return FailingFields(wep);
       },
       "Port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.failing(), c.want);
  }
}

}  // namespace
}  // namespace nerova::validator::v3
