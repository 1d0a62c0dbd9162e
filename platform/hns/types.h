#pragma once
// platform/hns/types.h: the records of the Windows host networking service, as its JSON APIs
// name them.
//
//   HnsNetwork, HnsSubnet, HnsEndpoint, SupportedFeatures   HNS (version 1, JSON API)
//   HcnNetwork, HcnEndpoint, HcnPolicy, PolicyRequest        HCN (version 2)
//   RemoteSubnetRoute                                        the settings of a remote-subnet route
//   HostInterface, IfAddr                                    the host's network interfaces
//
// Records are plain values; each describes its fields once for the JSON codec, with the member
// names and omit rules of the service's own documents. Raw policy documents are carried as
// stdx::json::RawJson: the service treats them as opaque, and so do the records.

#include "lib/std/errors/errors.h"
#include "lib/std/json/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::hns {

/// One subnet of an HNS network.
struct HnsSubnet {
  std::string addressPrefix;
  std::string gatewayAddress;
  std::optional<std::vector<stdx::json::RawJson>> policies;

  bool operator==(const HnsSubnet&) const = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("HnsSubnet", json::Field("AddressPrefix", &HnsSubnet::addressPrefix, json::kOmitEmpty),
                        json::Field("GatewayAddress", &HnsSubnet::gatewayAddress, json::kOmitEmpty),
                        json::Field("Policies", &HnsSubnet::policies, json::kOmitEmpty));
  }
};

/// An HNS (version 1) network. `managementIp` stays empty until the host has given the network
/// its management address, some time after creation.
struct HnsNetwork {
  std::string id;
  std::string name;
  std::string type;  // "L2Bridge", "Overlay", ...
  std::string networkAdapterName;
  std::optional<std::vector<stdx::json::RawJson>> policies;
  std::optional<std::vector<HnsSubnet>> subnets;
  std::string dnsSuffix;
  std::string dnsServerList;
  std::string managementIp;

  bool operator==(const HnsNetwork&) const = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("HnsNetwork", json::Field("ID", &HnsNetwork::id, json::kOmitEmpty),
                        json::Field("Name", &HnsNetwork::name, json::kOmitEmpty),
                        json::Field("Type", &HnsNetwork::type, json::kOmitEmpty),
                        json::Field("NetworkAdapterName", &HnsNetwork::networkAdapterName, json::kOmitEmpty),
                        json::Field("Policies", &HnsNetwork::policies, json::kOmitEmpty),
                        json::Field("Subnets", &HnsNetwork::subnets, json::kOmitEmpty),
                        json::Field("DNSSuffix", &HnsNetwork::dnsSuffix, json::kOmitEmpty),
                        json::Field("DNSServerList", &HnsNetwork::dnsServerList, json::kOmitEmpty),
                        json::Field("ManagementIP", &HnsNetwork::managementIp, json::kOmitEmpty));
  }
};

/// Endpoint states as HNS reports them; only the two attached ones are live.
inline constexpr std::string_view kStateCreated = "Created";
inline constexpr std::string_view kStateAttached = "Attached";
inline constexpr std::string_view kStateAttachedSharing = "AttachedSharing";
inline constexpr std::string_view kStateDetached = "Detached";

/// An HNS (version 1) endpoint. `policies` holds every endpoint policy as a raw document, ACL
/// policies included.
struct HnsEndpoint {
  std::string id;
  std::string name;
  std::string virtualNetwork;      // the network's ID, as the creator sent it
  std::string virtualNetworkName;  // filled in by HNS
  std::optional<std::vector<stdx::json::RawJson>> policies;
  std::string macAddress;  // "00-15-5D-xx-xx-xx" when HNS chose it
  std::string ipAddress;
  std::string dnsSuffix;
  std::string dnsServerList;
  std::string gatewayAddress;
  bool isRemoteEndpoint = false;
  std::optional<std::vector<std::string>> sharedContainers;
  std::string state;

  bool operator==(const HnsEndpoint&) const = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("HnsEndpoint", json::Field("ID", &HnsEndpoint::id, json::kOmitEmpty),
                        json::Field("Name", &HnsEndpoint::name, json::kOmitEmpty),
                        json::Field("VirtualNetwork", &HnsEndpoint::virtualNetwork, json::kOmitEmpty),
                        json::Field("VirtualNetworkName", &HnsEndpoint::virtualNetworkName, json::kOmitEmpty),
                        json::Field("Policies", &HnsEndpoint::policies, json::kOmitEmpty),
                        json::Field("MacAddress", &HnsEndpoint::macAddress, json::kOmitEmpty),
                        json::Field("IPAddress", &HnsEndpoint::ipAddress, json::kOmitEmpty),
                        json::Field("DNSSuffix", &HnsEndpoint::dnsSuffix, json::kOmitEmpty),
                        json::Field("DNSServerList", &HnsEndpoint::dnsServerList, json::kOmitEmpty),
                        json::Field("GatewayAddress", &HnsEndpoint::gatewayAddress, json::kOmitEmpty),
                        json::Field("IsRemoteEndpoint", &HnsEndpoint::isRemoteEndpoint, json::kOmitEmpty),
                        json::Field("SharedContainers", &HnsEndpoint::sharedContainers, json::kOmitEmpty),
                        json::Field("State", &HnsEndpoint::state, json::kOmitEmpty));
  }
};

/// The ACL features an HNS version supports.
struct AclFeatures {
  bool aclAddressLists = false;
  bool aclNoHostRulePriority = false;
  bool aclPortRanges = false;
  bool aclRuleId = false;

  bool operator==(const AclFeatures&) const = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("AclFeatures", json::Field("AclAddressLists", &AclFeatures::aclAddressLists),
                        json::Field("AclNoHostRulePriority", &AclFeatures::aclNoHostRulePriority),
                        json::Field("AclPortRanges", &AclFeatures::aclPortRanges),
                        json::Field("AclRuleId", &AclFeatures::aclRuleId));
  }
};

/// What HNS answers for its supported features.
struct SupportedFeatures {
  AclFeatures acl;

  bool operator==(const SupportedFeatures&) const = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("SupportedFeatures", json::Field("Acl", &SupportedFeatures::acl));
  }
};

/// One policy of an HCN network or endpoint: its type and its settings document.
struct HcnPolicy {
  std::string type;
  stdx::json::RawJson settings;

  bool operator==(const HcnPolicy&) const = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("HcnPolicy", json::Field("Type", &HcnPolicy::type),
                        json::Field("Settings", &HcnPolicy::settings, json::kOmitEmpty));
  }
};

/// Policy types this system reads or writes on HCN networks.
inline constexpr std::string_view kRemoteSubnetRoute = "RemoteSubnetRoute";
inline constexpr std::string_view kDrMacAddress = "DrMacAddress";
inline constexpr std::string_view kProviderAddress = "ProviderAddress";
inline constexpr std::string_view kHostRoute = "HostRoute";

/// A request that adds policies to, or removes them from, an HCN network or endpoint.
struct PolicyRequest {
  std::vector<HcnPolicy> policies;

  bool operator==(const PolicyRequest&) const = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("PolicyRequest", json::Field("Policies", &PolicyRequest::policies));
  }
};

/// The settings of a "RemoteSubnetRoute" network policy. Two routes are the same when all four
/// fields are equal.
struct RemoteSubnetRoute {
  std::string destinationPrefix;
  uint16_t isolationId = 0;
  std::string providerAddress;
  std::string distributedRouterMacAddress;  // "66-0a-1b-2c-3d-4e"

  bool operator==(const RemoteSubnetRoute&) const = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("RemoteSubnetRoute", json::Field("DestinationPrefix", &RemoteSubnetRoute::destinationPrefix),
                        json::Field("IsolationId", &RemoteSubnetRoute::isolationId),
                        json::Field("ProviderAddress", &RemoteSubnetRoute::providerAddress),
                        json::Field("DistributedRouterMacAddress", &RemoteSubnetRoute::distributedRouterMacAddress));
  }
};

/// A request holding one "RemoteSubnetRoute" policy with these settings.
Result<PolicyRequest> RemoteSubnetRouteRequest(const RemoteSubnetRoute& route);

/// An HCN (version 2) network.
struct HcnNetwork {
  std::string id;
  std::string name;
  std::string type;
  std::vector<HcnPolicy> policies;

  bool operator==(const HcnNetwork&) const = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("HcnNetwork", json::Field("ID", &HcnNetwork::id, json::kOmitEmpty),
                        json::Field("Name", &HcnNetwork::name, json::kOmitEmpty),
                        json::Field("Type", &HcnNetwork::type, json::kOmitEmpty),
                        json::Field("Policies", &HcnNetwork::policies, json::kOmitEmpty));
  }
};

struct HcnDns {
  std::string domain;
  std::optional<std::vector<std::string>> search;
  std::optional<std::vector<std::string>> serverList;
  std::optional<std::vector<std::string>> options;

  bool operator==(const HcnDns&) const = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("HcnDns", json::Field("Domain", &HcnDns::domain, json::kOmitEmpty),
                        json::Field("Search", &HcnDns::search, json::kOmitEmpty),
                        json::Field("ServerList", &HcnDns::serverList, json::kOmitEmpty),
                        json::Field("Options", &HcnDns::options, json::kOmitEmpty));
  }
};

struct HcnRoute {
  std::string nextHop;
  std::string destinationPrefix;

  bool operator==(const HcnRoute&) const = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("HcnRoute", json::Field("NextHop", &HcnRoute::nextHop, json::kOmitEmpty),
                        json::Field("DestinationPrefix", &HcnRoute::destinationPrefix, json::kOmitEmpty));
  }
};

struct HcnIpConfig {
  std::string ipAddress;
  uint8_t prefixLength = 0;

  bool operator==(const HcnIpConfig&) const = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("HcnIpConfig", json::Field("IpAddress", &HcnIpConfig::ipAddress, json::kOmitEmpty),
                        json::Field("PrefixLength", &HcnIpConfig::prefixLength, json::kOmitEmpty));
  }
};

struct HcnSchemaVersion {
  int32_t major = 2;
  int32_t minor = 0;

  bool operator==(const HcnSchemaVersion&) const = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("HcnSchemaVersion", json::Field("Major", &HcnSchemaVersion::major),
                        json::Field("Minor", &HcnSchemaVersion::minor));
  }
};

/// An HCN (version 2) host compute endpoint.
struct HcnEndpoint {
  std::string id;
  std::string name;
  std::string hostComputeNetwork;
  std::string hostComputeNamespace;
  std::vector<HcnPolicy> policies;
  std::vector<HcnIpConfig> ipConfigurations;
  HcnDns dns;
  std::vector<HcnRoute> routes;
  std::string macAddress;
  HcnSchemaVersion schemaVersion;

  bool operator==(const HcnEndpoint&) const = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("HcnEndpoint", json::Field("ID", &HcnEndpoint::id, json::kOmitEmpty),
                        json::Field("Name", &HcnEndpoint::name, json::kOmitEmpty),
                        json::Field("HostComputeNetwork", &HcnEndpoint::hostComputeNetwork, json::kOmitEmpty),
                        json::Field("HostComputeNamespace", &HcnEndpoint::hostComputeNamespace, json::kOmitEmpty),
                        json::Field("Policies", &HcnEndpoint::policies, json::kOmitEmpty),
                        json::Field("IpConfigurations", &HcnEndpoint::ipConfigurations, json::kOmitEmpty),
                        json::Field("Dns", &HcnEndpoint::dns),
                        json::Field("Routes", &HcnEndpoint::routes, json::kOmitEmpty),
                        json::Field("MacAddress", &HcnEndpoint::macAddress, json::kOmitEmpty),
                        json::Field("SchemaVersion", &HcnEndpoint::schemaVersion));
  }
};

/// Interface flags, with the bit values of Go's net.Flags.
enum InterfaceFlag : uint32_t {
  kFlagUp = 1u << 0,
  kFlagBroadcast = 1u << 1,
  kFlagLoopback = 1u << 2,
  kFlagPointToPoint = 1u << 3,
  kFlagMulticast = 1u << 4,
  kFlagRunning = 1u << 5,
};

/// One network interface of the host.
struct HostInterface {
  int32_t index = 0;
  int32_t mtu = 1500;
  std::string name;
  std::string hardwareAddr;  // octets as two lower-case hex digits joined by ':'; empty for none
  uint32_t flags = 0;

  bool operator==(const HostInterface&) const = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("HostInterface", json::Field("Index", &HostInterface::index),
                        json::Field("MTU", &HostInterface::mtu), json::Field("Name", &HostInterface::name),
                        json::Field("HardwareAddr", &HostInterface::hardwareAddr),
                        json::Field("Flags", &HostInterface::flags));
  }
};

/// One address of a host interface: an IP network ("10.0.0.4" with prefix length 24), or a
/// bare IP when the prefix length is absent. The text is kept as the host reports it, so it
/// may also be something that is neither, which readers skip.
struct IfAddr {
  std::string address;
  std::optional<int32_t> prefixLength;

  /// "address/prefix", or the address alone for a bare IP.
  std::string String() const;

  bool operator==(const IfAddr&) const = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("IfAddr", json::Field("Address", &IfAddr::address),
                        json::Field("PrefixLength", &IfAddr::prefixLength, json::kOmitEmpty));
  }
};

/// Reads "a.b.c.d/n" (or a bare address) into an IfAddr without checking the address.
IfAddr ParseIfAddr(std::string_view text);

}  // namespace nerova::platform::hns
