#pragma once
// platform/hns/api.h: what this system calls of the host networking service and of the host's
// network interfaces.
//
//   Hns             HNS, version 1 (JSON API): networks, endpoints, ACL and other endpoint
//                   policies, attachment to containers and to the host compartment
//   Hcn             HCN, version 2: networks and their policies (remote-subnet routes among
//                   them), host compute endpoints, namespaces
//   HostInterfaces  the host's interfaces with their addresses, and IPv4 forwarding
//
// The simulated service (simulator.h) implements all three; a Windows implementation would
// stand behind the same interfaces. Every implementation is safe to call from several threads.
//
//   NEROVA_TRY(HnsNetwork net, hns.GetNetworkByName("nerova-10-244-1-0"));
//   NEROVA_TRY(HnsEndpoint ep, hns.CreateEndpoint(request));   // ep.id and ep.macAddress are set
//   NEROVA_CHECK(hns.ApplyAclPolicies(ep.id, rules));            // the whole ACL set, in order
//
// Missing objects answer a NotFoundError (errors.h), whose text contains "not found". Object
// IDs are GUID text, answered in mixed case by HNS version 1 and in lower case by HCN; they are
// matched without regard to letter case. IDs a caller sends (an endpoint's "VirtualNetwork")
// are kept as sent.

#include "lib/std/errors/errors.h"
#include "platform/hns/acl/acl_policy.h"
#include "platform/hns/types.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::hns {

/// HNS, version 1.
class Hns {
 public:
  virtual ~Hns() = default;

  /// The network of that name, or NotFoundError (the network set-up treats any failed look-up
  /// as "no network"). Its subnets come back with "AddressPrefix" and "GatewayAddress" exactly
  /// as created, so comparing their texts decides whether a network can be reused.
  virtual Result<HnsNetwork> GetNetworkByName(std::string_view name) = 0;
  /// A network request: method "POST" with an empty path and the network document as body
  /// creates a network and answers it with its ID; "GET" with the network's ID as path and no
  /// body reads one back. The management address ("ManagementIP") may be empty for a while
  /// after the creation, and the "vEthernet (<network>)" interface that holds it appears later
  /// still: callers poll both.
  virtual Result<HnsNetwork> NetworkRequest(std::string_view method, std::string_view path, std::string_view body) = 0;
  /// Deletes the network of that ID, and its endpoints with it; NotFoundError when there is
  /// none.
  virtual Result<void> DeleteNetwork(std::string_view id) = 0;

  /// The endpoint of that name, or NotFoundError.
  virtual Result<HnsEndpoint> GetEndpointByName(std::string_view name) = 0;
  /// The endpoint of that ID, or NotFoundError.
  virtual Result<HnsEndpoint> GetEndpointById(std::string_view id) = 0;
  /// Every endpoint of the host, in the order they were created, with "VirtualNetworkName",
  /// "IsRemoteEndpoint", "SharedContainers" and "State". Endpoints that share an address are
  /// listed as they are, so in the agent's cache the later one wins.
  virtual Result<std::vector<HnsEndpoint>> ListEndpoints() = 0;
  /// Creates an endpoint from request (its ID must be empty; "VirtualNetwork" names an
  /// existing network). Answers the endpoint with its ID and its MAC, chosen as
  /// "00-15-5D-xx-xx-xx" when the request has none. An address already held by another
  /// endpoint is accepted: a caller that retries finds the leftover by listing and deletes it.
  virtual Result<HnsEndpoint> CreateEndpoint(const HnsEndpoint& request) = 0;
  /// Deletes the endpoint of that ID; NotFoundError when there is none.
  virtual Result<void> DeleteEndpoint(std::string_view id) = 0;

  /// Makes policies, in order, the endpoint's complete ACL set: its earlier ACL policies go
  /// (those given through HCN too, such as the default-deny rule of the pod set-up), its other
  /// policies stay; an empty list clears the ACL set. Each is sent as its EncodeAclPolicy
  /// document. NotFoundError for an unknown endpoint.
  virtual Result<void> ApplyAclPolicies(std::string_view endpointId,
                                        const std::vector<acl::HnsAclPolicy>& policies) = 0;
  /// Appends policies (any type, ACL included) to the endpoint's policies.
  virtual Result<void> AddEndpointPolicies(std::string_view endpointId, const std::vector<std::string>& policies) = 0;

  /// Attaches the endpoint to a container: the sandbox's attachment shows as "Attached", an
  /// application container's as "AttachedSharing". A pair already attached answers an HnsError
  /// with code kErrorEndpointAlreadyAttached (0xC037010E).
  virtual Result<void> HotAttachEndpoint(std::string_view containerId, std::string_view endpointId) = 0;
  /// Detaches the endpoint from a container; NotFoundError when it is not attached to it.
  virtual Result<void> HotDetachEndpoint(std::string_view containerId, std::string_view endpointId) = 0;
  /// Attaches the endpoint to host compartment 1, which adds a host interface holding the
  /// endpoint's address with its subnet's prefix length; one already attached there stays so
  /// (Ok) and adds nothing. A remote endpoint (VXLAN) is never attached.
  virtual Result<void> AttachToHostCompartment(std::string_view endpointId) = 0;

  /// The features this HNS supports.
  virtual Result<SupportedFeatures> GetSupportedFeatures() = 0;

  /// POSTs network as a create request (NetworkRequest("POST", "", its JSON)).
  Result<HnsNetwork> CreateNetwork(const HnsNetwork& network);
  /// Reads a network back by ID (NetworkRequest("GET", id, "")).
  Result<HnsNetwork> GetNetworkById(std::string_view id) { return NetworkRequest("GET", id, ""); }
};
using HnsPtr = std::unique_ptr<Hns>;

/// HCN, version 2.
class Hcn {
 public:
  virtual ~Hcn() = default;

  /// Every network, in the order they were created, so "the first network matching" is the
  /// oldest.
  virtual Result<std::vector<HcnNetwork>> ListNetworks() = 0;
  /// The network of that ID, or NotFoundError. An Overlay network carries "ProviderAddress"
  /// (its management address) and "DrMacAddress" (dash form, upper case) from its creation;
  /// "HostRoute" only once it is added.
  virtual Result<HcnNetwork> GetNetworkById(std::string_view id) = 0;
  /// The network of that name, or NotFoundError.
  virtual Result<HcnNetwork> GetNetworkByName(std::string_view name) = 0;
  /// Appends the request's policies to the network's policies, their settings kept exactly as
  /// given.
  virtual Result<void> AddNetworkPolicy(std::string_view networkId, const PolicyRequest& request) = 0;
  /// Removes each of the network's policies that matches one of the request's: for
  /// "RemoteSubnetRoute" the four decoded settings fields must be equal (whatever spelling the
  /// stored settings have), for other types the settings documents.
  /// A request policy that matches nothing is an error (NotFoundError).
  virtual Result<void> RemoveNetworkPolicy(std::string_view networkId, const PolicyRequest& request) = 0;
  /// Succeeds when this HCN supports remote subnets; an error otherwise.
  virtual Result<void> RemoteSubnetSupported() = 0;

  /// Every endpoint, in the order they were created.
  virtual Result<std::vector<HcnEndpoint>> ListEndpoints() = 0;
  /// The endpoint of that name, or NotFoundError.
  virtual Result<HcnEndpoint> GetEndpointByName(std::string_view name) = 0;
  /// Creates an endpoint on the network request.hostComputeNetwork names; answers it with its
  /// ID and MAC. Both generations list it (its IP configurations carry the address without a
  /// prefix length).
  virtual Result<HcnEndpoint> CreateEndpoint(const HcnEndpoint& request) = 0;
  /// Deletes the endpoint of that ID; NotFoundError when there is none.
  virtual Result<void> DeleteEndpoint(std::string_view id) = 0;
  /// Applies a policy request to an endpoint. requestType "Add" appends the policies, "Remove"
  /// removes equal ones, "Update" replaces every policy of a type the request holds (also
  /// ones of that type given through HNS version 1). A default-deny ACL given by "Update" and
  /// one given by Hns::AddEndpointPolicies leave the same single ACL set in both generations.
  virtual Result<void> ApplyEndpointPolicy(std::string_view endpointId, std::string_view requestType,
                                           const PolicyRequest& request) = 0;
  /// Puts the endpoint into the namespace of that ID.
  virtual Result<void> AddNamespaceEndpoint(std::string_view namespaceId, std::string_view endpointId) = 0;
  /// Takes the endpoint out of the namespace; NotFoundError when it is not in it.
  virtual Result<void> RemoveNamespaceEndpoint(std::string_view namespaceId, std::string_view endpointId) = 0;
};
using HcnPtr = std::unique_ptr<Hcn>;

/// The host's network interfaces.
class HostInterfaces {
 public:
  virtual ~HostInterfaces() = default;

  /// Every interface, in index order.
  virtual Result<std::vector<HostInterface>> ListInterfaces() = 0;
  /// The addresses of the interface of that index, as IP networks.
  virtual Result<std::vector<IfAddr>> InterfaceAddrs(int32_t index) = 0;
  /// The addresses of every interface, loopback included.
  virtual Result<std::vector<IfAddr>> ListInterfaceAddrs() = 0;
  /// Enables IPv4 forwarding on the interface of that index.
  virtual Result<void> EnableForwarding(int32_t index) = 0;
};
using HostInterfacesPtr = std::unique_ptr<HostInterfaces>;

}  // namespace nerova::platform::hns
