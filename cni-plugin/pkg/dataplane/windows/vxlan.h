#pragma once
// cni-plugin/pkg/dataplane/windows/vxlan.h: the host's Overlay network for VXLAN.
//
//   SetupVxlanNetwork           the Overlay network of a subnet and its remote host endpoint
//   EnsureVxlanNetworkExists    the Overlay network, reused or re-created, with its HostRoute
//   CreateAndAttachVxlanHostEP  the remote host endpoint carrying the provider address
//   GetDRMACAddr                the network's distributed-router MAC

#include "cni-plugin/pkg/dataplane/windows/network.h"
#include "lib/net/mac.h"

#include <cstdint>
#include <string_view>

namespace nerova::cni_plugin::dataplane::windows {

/// The Overlay network for subnet with VSID vni (0 means 4096; 1 to 4095 are refused before
/// HNS is asked), then its remote host endpoint "<networkName>_ep". Takes no lock.
Result<platform::hns::HnsNetwork> SetupVxlanNetwork(HostNetworking& host, std::string_view networkName,
                                                    const net::IPNet& subnet, uint64_t vni,
                                                    const platform::log::Entry& log);

/// The Overlay network: reused when its type is exactly "Overlay" with a subnet of exactly this
/// prefix and gateway; otherwise re-created and waited for (management address, then its
/// interface, 5 s each polled every 500 ms). Gets a "HostRoute" policy when it has none.
Result<platform::hns::HnsNetwork> EnsureVxlanNetworkExists(HostNetworking& host, std::string_view networkName,
                                                           const net::IPNet& subnet, uint64_t vni,
                                                           const platform::log::Entry& log);

/// The remote host endpoint on network: reused when it names the network's ID exactly and has a
/// "PA" policy with the network's management address; otherwise re-created. Never attached.
Result<platform::hns::HnsEndpoint> CreateAndAttachVxlanHostEP(HostNetworking& host, std::string_view endpointName,
                                                              const platform::hns::HnsNetwork& network,
                                                              const net::IPNet& subnet,
                                                              const platform::log::Entry& log);

/// The DR MAC of the network of that name, when its provider address is its management address.
Result<net::MAC> GetDRMACAddr(HostNetworking& host, std::string_view networkName, const platform::log::Entry& log);

}  // namespace nerova::cni_plugin::dataplane::windows
