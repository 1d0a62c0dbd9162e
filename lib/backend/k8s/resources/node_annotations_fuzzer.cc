// Fuzz entry point of the node conversion, over annotation values as anyone with write access
// to a node may set them. The input is put, as the value of every owned annotation, onto a
// small node; with a NUL byte, the text after it is the pod CIDR and the node is read with
// the pod CIDR as the tunnel source. Checked: reading never fails for an annotation (only an
// unparsable pod CIDR may fail it); every address kept passes its check; every interface
// address parses; and writing the Node back and reading it again gives the same `spec` (but
// for empty address lists, which read back absent) and status.

#include "lib/apis/internalapi/node.h"
#include "lib/backend/k8s/resources/node_client.h"
#include "lib/net/ip.h"
#include "lib/net/validate.h"
#include "tests/support/fuzz_input.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

namespace core = nerova::platform::k8s::core;
namespace internalapi = nerova::apis::internalapi;
namespace net = nerova::net;
namespace resources = nerova::backend::k8s::resources;
using nerova::tests::FuzzCheck;

bool Empty(const std::string& text) { return text.empty(); }

void CheckNode(const internalapi::Node& node) {
  if (node.spec.bgp) {
    FuzzCheck(Empty(node.spec.bgp->ipv4Address) || static_cast<bool>(net::ValidateCIDRv4(node.spec.bgp->ipv4Address)));
    FuzzCheck(Empty(node.spec.bgp->ipv6Address) || static_cast<bool>(net::ValidateCIDRv6(node.spec.bgp->ipv6Address)));
    FuzzCheck(Empty(node.spec.bgp->routeReflectorClusterID) ||
              net::ValidateIPv4Network(node.spec.bgp->routeReflectorClusterID));
  }
  FuzzCheck(Empty(node.spec.ipv4VXLANTunnelAddr) || static_cast<bool>(net::ValidateIPv4Network(node.spec.ipv4VXLANTunnelAddr)));
  FuzzCheck(Empty(node.spec.ipv6VXLANTunnelAddr) || static_cast<bool>(net::ValidateIPv6Network(node.spec.ipv6VXLANTunnelAddr)));
  FuzzCheck(Empty(node.spec.vxlanTunnelMACAddr) || static_cast<bool>(net::ValidateMAC(node.spec.vxlanTunnelMACAddr)));
  FuzzCheck(Empty(node.spec.vxlanTunnelMACAddrV6) || static_cast<bool>(net::ValidateMAC(node.spec.vxlanTunnelMACAddrV6)));
  for (const internalapi::NodeInterface& iface : node.spec.interfaces.value_or(std::vector<internalapi::NodeInterface>{})) {
    for (const std::string& address : iface.addresses.value_or(std::vector<std::string>{})) {
      FuzzCheck(net::ParseIP(address).has_value());
    }
  }
}

// The `spec` as a write and a read give it back: an interface's empty address list is left out
// of the JSON, so it reads back absent.
internalapi::NodeSpec Normalised(internalapi::NodeSpec spec) {
  if (spec.interfaces) {
    for (internalapi::NodeInterface& iface : *spec.interfaces) {
      if (iface.addresses && iface.addresses->empty()) {
        iface.addresses.reset();
      }
    }
  }
  return spec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nerova::tests::QuietLogsForFuzzing();
  const auto [value, podCIDR] = nerova::tests::SplitAtNul(nerova::tests::FuzzText(data, size));
  const bool usePodCIDR = value.size() < size;

  core::Node k8sNode;
  k8sNode.metadata.name = "node-1";
  k8sNode.spec.podCIDR = std::string(podCIDR);
  for (std::string_view name :
       {"IPv4Address", "IPv6Address", "ASNumber", "RouteReflectorClusterID", "IPv4IPIPTunnelAddr",
        "IPv4WireguardInterfaceAddr", "IPv6WireguardInterfaceAddr", "IPv4VXLANTunnelAddr", "VXLANTunnelMACAddr",
        "IPv6VXLANTunnelAddr", "VXLANTunnelMACAddrV6", "WireguardPublicKey", "Interfaces", "labels", "annotations"}) {
    k8sNode.metadata.annotations[resources::NodeAnnotation(name)] = std::string(value);
  }
  auto pair = resources::K8sNodeToNerova(k8sNode, usePodCIDR);
  FuzzCheck(static_cast<bool>(pair) || (usePodCIDR && !net::ParseCIDR(podCIDR)));
  if (!pair) {
    return 0;
  }
  const auto* node = pair->value.Get<internalapi::Node>();
  FuzzCheck(node != nullptr);
  CheckNode(*node);

  auto merged = resources::MergeNerovaNodeIntoK8sNode(*node, k8sNode);
  FuzzCheck(static_cast<bool>(merged));
  auto again = resources::K8sNodeToNerova(*merged, usePodCIDR);
  FuzzCheck(static_cast<bool>(again));
  const auto* reread = again->value.Get<internalapi::Node>();
  FuzzCheck(reread != nullptr && reread->spec == Normalised(node->spec) && reread->status == node->status);
  return 0;
}
