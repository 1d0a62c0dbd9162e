#pragma once
// node/pkg/autodetect/autodetect.h: which address a node uses for one IP version, and the
// filtered listing of the host's interfaces.
//
//   Interface             an interface's name and its address CIDRs (the address itself, not
//                         the network, with the prefix length)
//   Enumeration           the host's interfaces as the platform lists them: names and address
//                         texts (HostEnumeration: getifaddrs)
//   InterfaceLister       GetInterfaces over some enumeration, as address configuration hands
//                         it down
//   AutoDetectCIDR        the method grammar: first-found, interface=, cidr=, can-reach=,
//                         skip-interface=, kubernetes-internal-ip
//   FilteredEnumeration   the first usable address of the interfaces the lists select
//   GetInterfaces         the interfaces the name lists select, with their addresses of the
//                         versions asked for
//   GetLocalCIDR          an address given the prefix of the host interface that holds it
//   ReachDestination      the local address a UDP socket to the destination would use
//
//   auto cidr = AutoDetectCIDR("can-reach=10.0.0.1", 4, nullptr, HostLister());
//   if (cidr) { node.spec.bgp->ipv4Address = cidr->String(); }
//
// Name expressions are RE2 patterns searched anywhere in the name. Usable addresses are global
// unicast ones (private ranges included). Everything runs on the caller's thread; only an
// unknown method ends the process (node::state::Terminate).

#include "lib/net/ip.h"
#include "lib/std/errors/errors.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::k8s::core {
struct Node;
}  // namespace nerova::platform::k8s::core

namespace nerova::node::autodetect {

/// One host interface with its addresses of the versions asked for.
struct Interface {
  std::string name;
  std::vector<net::IPNet> cidrs;

  friend bool operator==(const Interface&, const Interface&) = default;
};

/// One interface as the platform's enumeration gives it: its name, and its address list as
/// "address/prefix" texts or the reason that list could not be read.
struct EnumeratedInterface {
  std::string name;
  std::vector<std::string> addresses;
  std::optional<Error> addressError;
};

/// The host's interfaces in the platform's order.
using Enumeration = std::function<Result<std::vector<EnumeratedInterface>>()>;

/// getifaddrs: every interface in the order of its first entry, its addresses in list order.
Enumeration HostEnumeration();

/// Include expressions, exclude expressions, IP versions: the selected interfaces.
using InterfaceLister = std::function<Result<std::vector<Interface>>(
    const std::vector<std::string>& include, const std::vector<std::string>& exclude, const std::vector<int>& versions)>;

/// GetInterfaces over enumeration (the host's by default).
InterfaceLister ListerOver(Enumeration enumeration = HostEnumeration());

/// The default exclusion list: container bridges, Docker, NAT switches, the node's own host
/// endpoint and Windows loopback.
const std::vector<std::string>& DefaultInterfaceExclusions();

/// The CIDR the method finds for version (4 or 6), or nothing after a logged reason. k8sNode
/// may be null (no Kubernetes cluster); lister serves kubernetes-internal-ip, enumeration the
/// other methods.
std::optional<net::IPNet> AutoDetectCIDR(std::string_view method, int version, const platform::k8s::core::Node* k8sNode,
                                         const InterfaceLister& lister,
                                         const Enumeration& enumeration = HostEnumeration());

/// The chosen interface and CIDR.
struct Chosen {
  Interface iface;
  net::IPNet cidr;
};

/// The first usable address, in interface order and then address order, of the interfaces
/// that include and exclude select and, when cidrs is not empty, lying in one of them.
Result<Chosen> FilteredEnumeration(const std::vector<std::string>& include, const std::vector<std::string>& exclude,
                                   const std::vector<net::IPNet>& cidrs, int version,
                                   const Enumeration& enumeration = HostEnumeration());

/// The interfaces whose name matches one of include (or include is empty) and none of exclude,
/// walked from the enumeration's last to its first, each with its addresses of the versions.
Result<std::vector<Interface>> GetInterfaces(const Enumeration& enumeration, const std::vector<std::string>& include,
                                             const std::vector<std::string>& exclude, const std::vector<int>& versions);

/// What GetLocalCIDR found: a CIDR text, or the text given, with an error or without.
struct LocalCIDR {
  std::string text;
  std::optional<Error> error;
};

/// text unchanged when it holds "/" or no interface holds it; else the CIDR of the interface
/// address equal to it. The text with an error when it is no address of the version (for 6 any
/// address is taken) or the lister fails.
LocalCIDR GetLocalCIDR(std::string_view text, int version, const InterfaceLister& lister);

/// The interface CIDR of the local address a UDP socket connected to port 80 of destination
/// chooses (nothing is sent).
Result<net::IPNet> ReachDestination(std::string_view destination, int version,
                                    const Enumeration& enumeration = HostEnumeration());

/// Splits a method's list at commas with any white space around them ("" gives one "").
std::vector<std::string> SplitList(std::string_view list);

}  // namespace nerova::node::autodetect
