#pragma once
// cni-plugin/pkg/dataplane/windows/container.h: a pod's container endpoint, created with its
// policies in the request's API generation.
//
//   CreateAndAttachContainerEP  the endpoint on the pod's network, attached to the container
//                               (version 1) or put into its namespace (version 2); four
//                               attempts, each failure followed by both clean-ups
//   CleanUpEndpointByIP         deletes the first endpoint holding the pod's address
//   CleanUpEndpointByName       deletes the endpoint of the pod's name

#include "cni-plugin/pkg/dataplane/windows/datastore.h"
#include "cni-plugin/pkg/dataplane/windows/endpoint.h"
#include "cni-plugin/pkg/dataplane/windows/network.h"
#include "cni-plugin/pkg/types/types.h"
#include "platform/cni/dispatch.h"
#include "platform/cni/result.h"
#include "platform/hns/types.h"

#include <optional>
#include <string>
#include <string_view>

namespace nerova::cni_plugin::dataplane::windows {

/// The endpoint a pod add made, of one generation.
struct ContainerEndpoint {
  std::optional<platform::hns::HnsEndpoint> v1{};
  std::optional<platform::hns::HcnEndpoint> v2{};

  const std::string& Id() const { return v1 ? v1->id : v2->id; }
  /// The MAC as HNS or HCN reports it.
  const std::string& MacAddress() const { return v1 ? v1->macAddress : v2->macAddress; }
};

/// What the endpoint is made of: the request, both views of its configuration, the result
/// (whose DNS part is the one chosen for the pod) and the pools of the pod's address.
struct ContainerRequest {
  const platform::cni::CmdArgs& args;
  const types::NetConf& conf;
  const HnsNetConf& hnsConf;
  const platform::cni::ResultCurrent& result;
  const IPAMPools& pools;
};

/// The pod's endpoint on network for podIp of subnet. An endpoint of the pod's name holding
/// another address is removed first. A failed attempt is followed by both clean-ups; after the
/// fourth, its error comes back. Waits 1 s between attempts on the host's clock.
Result<ContainerEndpoint> CreateAndAttachContainerEP(HostNetworking& host, const ContainerRequest& request,
                                                     const platform::hns::HnsNetwork& network,
                                                     const net::IPNet& subnet, const net::IP& podIp,
                                                     const platform::log::Entry& log);

/// Deletes the first endpoint (version 1, or HCN) holding podIp; none is success.
Result<void> CleanUpEndpointByIP(HostNetworking& host, bool v1, const net::IP& podIp, const platform::log::Entry& log);

/// Deletes the endpoint (version 1, or HCN) named name; none is success.
Result<void> CleanUpEndpointByName(HostNetworking& host, bool v1, std::string_view name,
                                   const platform::log::Entry& log);

}  // namespace nerova::cni_plugin::dataplane::windows
