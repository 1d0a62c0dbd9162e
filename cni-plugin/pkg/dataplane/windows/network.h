#pragma once
// cni-plugin/pkg/dataplane/windows/network.h: the host's container networks in HNS.
//
//   CreateNetworkName      "<base>-a-b-c-d" for a subnet a.b.c.d/len
//   GetNthIP               the n-th address of a subnet (last octet only)
//   EnsureNetworkExists    the L2Bridge network of a subnet, reused or re-created
//   CreateAndAttachHostEP  the network's host endpoint, attached to host compartment 1
//   SetupL2bridgeNetwork   both of these, then forwarding on the host's interfaces once the
//                          network's management address shows on one of them
//   LookupManagementIface  the host interface holding an address
//   GetMacAddr             the MAC text of the host interface holding an address
//
// Every call reads the current HNS state afresh and repairs what does not match; nothing is
// kept between calls.

#include "lib/net/ip.h"
#include "lib/std/clock/clock.h"
#include "lib/std/errors/errors.h"
#include "platform/hns/api.h"
#include "platform/log/log.h"
#include "platform/os/process.h"
#include "platform/windows/named_mutex.h"

#include <string>
#include <string_view>

namespace nerova::cni_plugin::dataplane::windows {

/// What the dataplane reaches on the host. The referenced objects must outlive every call.
struct HostNetworking {
  platform::hns::Hns& hns;
  platform::hns::Hcn& hcn;
  platform::hns::HostInterfaces& interfaces;
  /// Runs powershell.exe (winutils::Powershell's runner).
  platform::os::ProcessRunner& powershell;
  /// Every wait of the set-up runs on it.
  stdx::clock::Clock& clock;
};

/// The base name, "-", then the subnet's network address with every "." replaced by "-" (the
/// prefix length is not part of it).
std::string CreateNetworkName(std::string_view baseName, const net::IPNet& subnet);

/// The subnet's network address with n added to its last octet alone (no carry). An IPv6
/// subnet, or a sum past 255, is an error.
Result<net::IP> GetNthIP(const net::IPNet& subnet, int n);

/// The host-wide CNI network mutex: "HarnelNerovaCNINetworkMutex", tried every 50 ms for 90 s.
platform::windows::MutexSpec CniNetworkMutex();

/// Takes the CNI network mutex; the releaser frees it.
Result<platform::windows::MutexReleaserPtr> AcquireLock(platform::windows::NamedMutexes& mutexes,
                                                        const platform::log::Entry& log);

/// Whether network has a subnet of exactly this prefix and gateway text (how a set-up decides
/// that an existing network can be reused).
bool HasSubnet(const platform::hns::HnsNetwork& network, std::string_view prefix, std::string_view gateway);

/// Deletes a network of the wanted name that does not match, logging either way.
Result<void> DeleteStaleNetwork(platform::hns::Hns& hns, const platform::hns::HnsNetwork& network,
                                const platform::log::Entry& log);

/// The L2Bridge network of that name for subnet: an existing one of that name with a subnet of
/// exactly this prefix and gateway (.1) text is reused whatever its type; otherwise one of
/// that name is deleted and a new one created.
Result<platform::hns::HnsNetwork> EnsureNetworkExists(platform::hns::Hns& hns, std::string_view networkName,
                                                      const net::IPNet& subnet, const platform::log::Entry& log);

/// The L2Bridge host endpoint endpointName on network, holding the subnet's second address:
/// reused when it holds that address (attached again when its network ID differs from the
/// network's, compared upper-cased), otherwise deleted and created anew and attached.
Result<platform::hns::HnsEndpoint> CreateAndAttachHostEP(platform::hns::Hns& hns, std::string_view endpointName,
                                                         const platform::hns::HnsNetwork& network,
                                                         const net::IPNet& subnet, const platform::log::Entry& log);

/// The first host interface with an address network that contains ip; an error when the
/// interfaces or one interface's addresses cannot be listed, or when none holds it.
Result<platform::hns::HostInterface> LookupManagementIface(platform::hns::HostInterfaces& interfaces,
                                                           const net::IP& ip, const platform::log::Entry& log);

/// The MAC text (lower case, ':' between octets) of the first host interface with an address
/// whose text before "/" is ip; empty when none has it.
std::string GetMacAddr(platform::hns::HostInterfaces& interfaces, std::string_view ip);

/// Switches on IPv4 forwarding on iface through PowerShell.
Result<void> EnableForwarding(HostNetworking& host, const platform::hns::HostInterface& iface,
                              const platform::log::Entry& log);

/// Polls the network every second, for at most 30 s, until the host interface holding its
/// management address shows; then enables forwarding there and on the interface holding the
/// host endpoint's address, and answers the network as last read.
Result<platform::hns::HnsNetwork> ChkMgmtIPandEnableForwarding(HostNetworking& host, std::string_view networkName,
                                                               const platform::hns::HnsEndpoint& hostEndpoint,
                                                               const platform::log::Entry& log);

/// The L2Bridge network for subnet with its host endpoint "<networkName>_ep" and forwarding on.
/// Takes no lock: callers that race with other set-ups hold the CNI network mutex.
Result<platform::hns::HnsNetwork> SetupL2bridgeNetwork(HostNetworking& host, std::string_view networkName,
                                                       const net::IPNet& subnet, const platform::log::Entry& log);

}  // namespace nerova::cni_plugin::dataplane::windows
