// A Kubernetes node converted to the system's Node: owned annotations field by field, the
// filled fields, tunnel addresses from the pod CIDR and interfaces with bad addresses.

#include "lib/backend/k8s/resources/node_client.h"

#include "lib/apis/internalapi/node.h"
#include "lib/backend/k8s/resources/node_client_testing.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nerova::backend::k8s::resources {
namespace {

using namespace testing;
namespace internalapi = apis::internalapi;
namespace log = platform::log;

// Each owned annotation read with its check: what passes is taken as written, what fails is
// dropped on its own with an Info line, and the conversion never fails for it.
TEST(NodeConversion, AnnotationsFieldByField) {
  using Field = std::function<std::string(const internalapi::Node&)>;
  const Field bgp4 = [](const internalapi::Node& n) { return n.spec.bgp ? n.spec.bgp->ipv4Address : "-"; };
  const Field bgp6 = [](const internalapi::Node& n) { return n.spec.bgp ? n.spec.bgp->ipv6Address : "-"; };
  const Field rr = [](const internalapi::Node& n) { return n.spec.bgp ? n.spec.bgp->routeReflectorClusterID : "-"; };
  const Field ipip = [](const internalapi::Node& n) { return n.spec.bgp ? n.spec.bgp->ipv4IPIPTunnelAddr : "-"; };
  const Field as = [](const internalapi::Node& n) {
    return n.spec.bgp && n.spec.bgp->asNumber ? n.spec.bgp->asNumber->String() : "-";
  };
  const Field wg4 = [](const internalapi::Node& n) { return n.spec.wireguard ? n.spec.wireguard->interfaceIPv4Address : "-"; };
  const Field wg6 = [](const internalapi::Node& n) { return n.spec.wireguard ? n.spec.wireguard->interfaceIPv6Address : "-"; };
  const Field vx4 = [](const internalapi::Node& n) { return n.spec.ipv4VXLANTunnelAddr; };
  const Field mac4 = [](const internalapi::Node& n) { return n.spec.vxlanTunnelMACAddr; };
  const Field vx6 = [](const internalapi::Node& n) { return n.spec.ipv6VXLANTunnelAddr; };
  const Field mac6 = [](const internalapi::Node& n) { return n.spec.vxlanTunnelMACAddrV6; };
  const Field key4 = [](const internalapi::Node& n) { return n.status.wireguardPublicKey; };
  struct Case {
    std::string annotation;
    std::string value;
    Field field;
    std::string want;  // "-" for a part left unset
  };
  const std::vector<Case> cases = {
      {"IPv4Address", "10.0.0.1/24", bgp4, "10.0.0.1/24"},
      {"IPv4Address", "fd00::1", bgp4, "-"},
      {"IPv6Address", "fd00::1/64", bgp6, "fd00::1/64"},
      {"IPv6Address", "10.0.0.1", bgp6, "-"},
      {"RouteReflectorClusterID", "224.0.0.1", rr, "224.0.0.1"},
      {"RouteReflectorClusterID", "10.0.0.1/24", rr, "-"},
      {"IPv4IPIPTunnelAddr", "10.0.0.1", ipip, "10.0.0.1"},
      {"IPv4IPIPTunnelAddr", "10.0.0.0/24", ipip, "10.0.0.0/24"},
      {"IPv4IPIPTunnelAddr", "10.0.0.1/24", ipip, "-"},
      {"ASNumber", "1.10", as, "65546"},
      {"ASNumber", "64512", as, "64512"},
      {"ASNumber", "", as, "-"},
      {"ASNumber", "x", as, "-"},
      {"IPv4WireguardInterfaceAddr", "10.0.0.9", wg4, "10.0.0.9"},
      {"IPv4WireguardInterfaceAddr", "bad", wg4, "-"},
      {"IPv6WireguardInterfaceAddr", "fd00::9", wg6, "fd00::9"},
      {"IPv6WireguardInterfaceAddr", "fd00::9/64", wg6, "-"},
      {"IPv4VXLANTunnelAddr", "10.0.0.1", vx4, "10.0.0.1"},
      {"IPv4VXLANTunnelAddr", "10.0.0.1/24", vx4, ""},
      {"VXLANTunnelMACAddr", "00:1a:2b:3c:4d:5e", mac4, "00:1a:2b:3c:4d:5e"},
      {"VXLANTunnelMACAddr", "zz", mac4, ""},
      {"IPv6VXLANTunnelAddr", "fd00::1", vx6, "fd00::1"},
      {"IPv6VXLANTunnelAddr", "10.0.0.1", vx6, ""},
      {"VXLANTunnelMACAddrV6", "001a.2b3c.4d5e", mac6, "001a.2b3c.4d5e"},
      {"WireguardPublicKey", "not checked", key4, "not checked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.annotation + "=" + c.value);
    tests::LogCapture logs;
    NEROVA_ASSERT_OK_AND_ASSIGN(const model::KVPair pair,
                                K8sNodeToNerova(DecodeNode(NodeJson({{A(c.annotation), c.value}})), false));
    EXPECT_EQ(c.field(NodeOf(pair)), c.want);
    const bool dropped = c.want == "-" || c.want.empty();
    // An empty annotation reads as absent, but for ASNumber, whose empty text does not parse.
    const bool logged = dropped && (!c.value.empty() || c.annotation == "ASNumber");
    EXPECT_EQ(!logs.LinesAt(log::Level::kInfo).empty(), logged);
  }
}

// Without owned annotations: no BGP or WireGuard part, one orchestrator reference, the
// InternalIP and ExternalIP addresses in order, the pod CIDRs, and kube-labels holding the
// node's labels. BGP addresses come first among the addresses.
TEST(NodeConversion, FilledFields) {
  NEROVA_ASSERT_OK_AND_ASSIGN(const model::KVPair pair, K8sNodeToNerova(DecodeNode(NodeJson()), false));
  const internalapi::Node& node = NodeOf(pair);
  EXPECT_EQ(pair.key.String(), "Node(node-1)");
  EXPECT_FALSE(node.spec.bgp);
  EXPECT_FALSE(node.spec.wireguard);
  EXPECT_TRUE(node.status.wireguardPublicKey.empty());
  ASSERT_TRUE(node.spec.orchRefs);
  EXPECT_EQ(*node.spec.orchRefs,
            (std::vector<internalapi::OrchRef>{{.nodeName = "node-1", .orchestrator = "k8s"}}));
  ASSERT_TRUE(node.spec.addresses);
  EXPECT_EQ(*node.spec.addresses, (std::vector<internalapi::NodeAddress>{{.address = "192.168.1.10", .type = "InternalIP"},
                                                                         {.address = "203.0.113.7", .type = "ExternalIP"}}));
  EXPECT_EQ(node.status.podCIDRs, (std::vector<std::string>{"10.244.3.0/24", "fd00:10:244:3::/64"}));
  EXPECT_EQ(node.metadata.annotations.at(A("kube-labels")), R"({"kubernetes.io/hostname":"node-1","zone":"a"})");
  EXPECT_EQ(node.metadata.labels.at("zone"), "a");

  NEROVA_ASSERT_OK_AND_ASSIGN(
      const model::KVPair withBGP,
      K8sNodeToNerova(DecodeNode(NodeJson({{A("IPv4Address"), "10.0.0.1/24"}, {A("IPv6Address"), "fd00::1/64"},
                                           {A("labels"), R"({"mine":"x","zone":"theirs"})"}})),
                      false));
  const internalapi::Node& bgp = NodeOf(withBGP);
  ASSERT_TRUE(bgp.spec.addresses);
  ASSERT_EQ(bgp.spec.addresses->size(), 4u);
  EXPECT_EQ((*bgp.spec.addresses)[0], (internalapi::NodeAddress{.address = "10.0.0.1/24", .type = "NerovaNodeIP"}));
  EXPECT_EQ((*bgp.spec.addresses)[1], (internalapi::NodeAddress{.address = "fd00::1/64", .type = "NerovaNodeIP"}));
  EXPECT_EQ(bgp.metadata.labels.at("mine"), "x");
  EXPECT_EQ(bgp.metadata.labels.at("zone"), "a") << "a Kubernetes label wins over the stored one";
}

// With the pod CIDR as the source, the tunnel address is the CIDR's address plus one in the
// last byte; the WireGuard address follows it when the node has a key.
TEST(NodeConversion, PodCIDRTunnelAddresses) {
  struct Case {
    std::string podCIDR;
    std::optional<std::string> wireguardKey;
    std::string ipip;  // "-" for no BGP part, "error" for a failed conversion
    std::string wireguard;
  };
  const std::vector<Case> cases = {
      {"10.244.3.0/24", std::nullopt, "10.244.3.1", "-"},
      {"10.244.3.0/24", "key", "10.244.3.1", "10.244.3.1"},
      {"10.244.3.0/24", "", "10.244.3.1", "-"},
      {"10.0.0.255/24", std::nullopt, "10.0.0.0", "-"},
      {"fd00:10:244:3::/64", "key", "-", "-"},
      {"not-a-cidr", std::nullopt, "error", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.podCIDR);
    Json annotations = Json::object();
    if (c.wireguardKey) {
      annotations[A("WireguardPublicKey")] = *c.wireguardKey;
    }
    annotations[A("IPv4IPIPTunnelAddr")] = "10.9.9.9";
    Json json = NodeJson(annotations);
    json["spec"]["podCIDR"] = c.podCIDR;
    auto pair = K8sNodeToNerova(DecodeNode(json), true);
    if (c.ipip == "error") {
      EXPECT_FALSE(pair);
      continue;
    }
    ASSERT_TRUE(pair) << pair.error();
    const internalapi::Node& node = NodeOf(*pair);
    EXPECT_EQ(node.spec.bgp ? node.spec.bgp->ipv4IPIPTunnelAddr : "-", c.ipip);
    EXPECT_EQ(node.spec.wireguard ? node.spec.wireguard->interfaceIPv4Address : "-", c.wireguard);
  }
}

// Addresses of an interface that are not IP addresses are dropped one by one; an annotation
// that is not a list leaves the interfaces unset.
TEST(NodeConversion, InterfacesDropBadAddresses) {
  tests::LogCapture logs;
  NEROVA_ASSERT_OK_AND_ASSIGN(
      const model::KVPair pair,
      K8sNodeToNerova(
          DecodeNode(NodeJson({{A("Interfaces"), R"([{"name":"eth0","addresses":["10.0.0.1","bad","worse","fe80::1"]}])"}})),
          false));
  const internalapi::Node& node = NodeOf(pair);
  ASSERT_TRUE(node.spec.interfaces);
  ASSERT_EQ(node.spec.interfaces->size(), 1u);
  EXPECT_EQ((*node.spec.interfaces)[0].name, "eth0");
  EXPECT_EQ((*node.spec.interfaces)[0].addresses, (std::vector<std::string>{"10.0.0.1", "fe80::1"}));
  EXPECT_EQ(logs.LinesAt(log::Level::kError).size(), 2u);

  NEROVA_ASSERT_OK_AND_ASSIGN(const model::KVPair bad,
                              K8sNodeToNerova(DecodeNode(NodeJson({{A("Interfaces"), R"({"name":"eth0"})"}})), false));
  EXPECT_FALSE(NodeOf(bad).spec.interfaces);
  EXPECT_TRUE(logs.Logged(log::Level::kError, "Failed to unmarshal node interface annotation"));
}

}  // namespace
}  // namespace nerova::backend::k8s::resources
