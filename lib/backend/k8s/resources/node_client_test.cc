#include "lib/backend/k8s/resources/node_client.h"

#include "lib/apis/internalapi/node.h"
#include "lib/backend/k8s/resources/native_clients_testing.h"
#include "lib/std/json/json.h"
#include "tests/support/k8s_apiserver/kubectl.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace nerova::backend::k8s::resources {
namespace {

using namespace testing;
namespace core = platform::k8s::core;
namespace internalapi = apis::internalapi;
namespace log = platform::log;

// A node as a cluster has it: labels, conditions, taints, capacity and a member no record
// models, with the given annotations.
Json NodeJson(Json annotations = Json::object()) {
  return {{"apiVersion", "v1"},
          {"kind", "Node"},
          {"metadata",
           {{"name", "node-1"},
            {"labels", {{"kubernetes.io/hostname", "node-1"}, {"zone", "a"}}},
            {"annotations", std::move(annotations)}}},
          {"spec",
           {{"podCIDR", "10.244.3.0/24"},
            {"podCIDRs", {"10.244.3.0/24", "fd00:10:244:3::/64"}},
            {"taints", {{{"key", "dedicated"}, {"value", "net"}, {"effect", "NoSchedule"}}}}}},
          {"status",
           {{"conditions",
             {{{"type", "Ready"},
               {"status", "True"},
               {"lastHeartbeatTime", "2024-01-01T00:00:00Z"},
               {"lastTransitionTime", "2024-01-01T00:00:00Z"},
               {"reason", "KubeletReady"},
               {"message", "kubelet is posting ready status"}}}},
            {"addresses",
             {{{"type", "InternalIP"}, {"address", "192.168.1.10"}},
              {{"type", "Hostname"}, {"address", "node-1"}},
              {{"type", "ExternalIP"}, {"address", "203.0.113.7"}}}},
            {"capacity", {{"cpu", "4"}, {"memory", "16Gi"}}},
            {"nodeInfo", {{"kubeletVersion", "v1.29.0"}}}}},
          {"futureField", {{"kept", true}}}};
}

core::Node DecodeNode(const Json& json) {
  auto node = stdx::json::Decode<core::Node>(json.dump());
  EXPECT_TRUE(node) << node.error();
  return node ? *node : core::Node{};
}

const internalapi::Node& NodeOf(const model::KVPair& pair) {
  static const internalapi::Node kNone;
  const auto* node = pair.value.Get<internalapi::Node>();
  EXPECT_NE(node, nullptr) << pair.key.String();
  return node != nullptr ? *node : kNone;
}

std::string A(std::string_view name) { return NodeAnnotation(name); }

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

class NodeClient : public NativeClientTest {
 protected:
  void SetUp() override {
    NativeClientTest::SetUp();
    client_ = NewNodeClient(clientset_, false);
  }

  Result<model::KVPair> Get() { return client_->Get(ctx_, Key(), ""); }
  static model::ResourceKey Key() { return {.name = "node-1", .kind = "Node"}; }

  // pair with its Node changed by change.
  static model::KVPair Changed(model::KVPair pair, const std::function<void(internalapi::Node&)>& change) {
    internalapi::Node node = NodeOf(pair);
    change(node);
    pair.value = model::Value::Make(std::move(node));
    return pair;
  }

  Json Stored() const { return server_.Stored(kNodes, "", "node-1").value_or(Json()); }

  K8sResourceClientPtr client_;
};

// Read, change, write, read: the write is a PUT of the status subresource; the node's own
// labels, `spec`, `status` and unknown members come back JSON-equal, only owned annotations
// change, and a label that shadows a Kubernetes one is dropped with a warning.
TEST_F(NodeClient, WriteChangesOnlyOwnedAnnotations) {
  NEROVA_REQUIRE_KUBECTL();
  const Json seeded = Seed(kNodes, NodeJson({{"other.io/keep", "yes"}, {A("IPv4Address"), "10.0.0.1/24"}}));
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair read, Get());
  EXPECT_EQ(read.revision, seeded["metadata"]["resourceVersion"]);

  model::KVPair changed = Changed(read, [](internalapi::Node& node) {
    node.spec.bgp->ipv4Address = "10.0.0.2/24";
    node.spec.bgp->asNumber = ::nerova::api::numorstring::ASNumber(65546);
    node.spec.ipv4VXLANTunnelAddr = "10.244.3.7";
    node.spec.interfaces = std::vector<internalapi::NodeInterface>{{.name = "eth0", .addresses = std::vector<std::string>{"10.0.0.2"}}};
    node.metadata.labels["mine"] = "x";
    node.metadata.labels["zone"] = "b";
  });
  server_.ClearRequests();
  tests::LogCapture logs;
  NEROVA_ASSERT_OK_AND_ASSIGN(const model::KVPair written, client_->Update(ctx_, changed));
  EXPECT_TRUE(logs.Logged(log::Level::kWarning, "Update to label that is shadowed by a Kubernetes label will be ignored."));

  const std::vector<RequestRecord> puts = RequestsOf("PUT");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].path, "/api/v1/nodes/node-1/status");

  Json stored = Stored();
  Json annotations = stored["metadata"]["annotations"];
  auto unordered = [](const Json& j) { return nlohmann::json::parse(j.dump()); };
  EXPECT_EQ(unordered(annotations), unordered(Json{{"other.io/keep", "yes"},
                               {A("IPv4Address"), "10.0.0.2/24"},
                               {A("labels"), R"({"mine":"x"})"},
                               {A("IPv4VXLANTunnelAddr"), "10.244.3.7"},
                               {A("ASNumber"), "65546"},
                               {A("Interfaces"), R"([{"name":"eth0","addresses":["10.0.0.2"]}])"}}))
      << annotations.dump();
  Json before = seeded;
  for (Json* doc : {&before, &stored}) {
    (*doc)["metadata"].erase("annotations");
    (*doc)["metadata"].erase("resourceVersion");
  }
  EXPECT_EQ(stored, before) << "everything but the owned annotations is as it was";

  EXPECT_EQ(NodeOf(written).metadata.labels.at("zone"), "a");
  EXPECT_EQ(NodeOf(written).metadata.labels.at("mine"), "x");
  NEROVA_ASSERT_OK_AND_ASSIGN(const model::KVPair reread, Get());
  EXPECT_EQ(reread.revision, written.revision);
  EXPECT_EQ(NodeOf(reread).spec.bgp->asNumber->Value(), 65546u);

  tests::k8s_apiserver::Kubectl kubectl(url_);
  NEROVA_ASSERT_OK_AND_ASSIGN(auto shown, kubectl.Run({"get", "node", "node-1", "-o",
                                                       "jsonpath={.metadata.annotations.nerova\\.dev/IPv4Address}"}));
  EXPECT_EQ(shown.out, "10.0.0.2/24") << shown.err;
}

// A Node without a BGP part removes the five BGP annotations (and without a WireGuard part
// the two interface addresses); annotations of other fields stay.
TEST_F(NodeClient, NoBGPPartRemovesBGPAnnotations) {
  Seed(kNodes, NodeJson({{A("IPv4Address"), "10.0.0.1/24"},
                         {A("IPv6Address"), "fd00::1/64"},
                         {A("ASNumber"), "64512"},
                         {A("RouteReflectorClusterID"), "224.0.0.1"},
                         {A("IPv4IPIPTunnelAddr"), "10.0.0.1"},
                         {A("IPv4WireguardInterfaceAddr"), "10.0.0.9"},
                         {A("IPv4VXLANTunnelAddr"), "10.244.3.7"}}));
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair read, Get());
  model::KVPair changed = Changed(read, [](internalapi::Node& node) {
    node.spec.bgp.reset();
    node.spec.wireguard.reset();
  });
  ASSERT_OK(client_->Update(ctx_, changed));
  EXPECT_EQ(Stored()["metadata"]["annotations"], (Json{{A("IPv4VXLANTunnelAddr"), "10.244.3.7"}}));
}

// A write that lands between the client's read and its PUT makes the PUT a conflict; a
// kube-labels that is no JSON object fails before anything is sent.
TEST_F(NodeClient, ConflictsAndRefusedWrites) {
  Seed(kNodes, NodeJson());
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair read, Get());
  server_.BeforeNext({.verb = "update", .resource = "nodes"}, [&] {
    Json other = Stored();
    other["metadata"]["annotations"]["someone.else/wrote"] = "yes";
    Seed(kNodes, other);
  });
  auto conflicted = client_->Update(ctx_, read);
  ASSERT_FALSE(conflicted);
  EXPECT_NE(errors::As<errors::ErrorResourceUpdateConflict>(conflicted.error()), nullptr) << conflicted.error();

  model::KVPair badLabels =
      Changed(read, [](internalapi::Node& node) { node.metadata.annotations[A("kube-labels")] = "[1]"; });
  server_.ClearRequests();
  EXPECT_FALSE(client_->Update(ctx_, badLabels));
  EXPECT_TRUE(server_.Requests().empty());

  for (const std::string op : {"Create", "Delete", "DeleteKVP"}) {
    Result<model::KVPair> r = op == "Create"   ? client_->Create(ctx_, read)
                              : op == "Delete" ? client_->Delete(ctx_, read.key, read.revision, std::nullopt)
                                               : client_->DeleteKVP(ctx_, read);
    EXPECT_EQ(RefusedOperation(r), op == "DeleteKVP" ? "Delete" : op);
  }
  EXPECT_TRUE(server_.Requests().empty());
}

// The pair's revision is not compared: a Node read before someone else changed an owned
// annotation overwrites that change (conflicts show only between the client's read and PUT).
TEST_F(NodeClient, StaleNodeOverwritesNewerAnnotations) {
  Seed(kNodes, NodeJson({{A("IPv4Address"), "10.0.0.1/24"}}));
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair stale, Get());
  Json newer = Stored();
  newer["metadata"]["annotations"][A("IPv4Address")] = "10.0.0.5/24";
  Seed(kNodes, newer);
  NEROVA_ASSERT_OK_AND_ASSIGN(const model::KVPair written, client_->Update(ctx_, stale));
  EXPECT_NE(written.revision, stale.revision);
  EXPECT_EQ(Stored()["metadata"]["annotations"][A("IPv4Address")], "10.0.0.1/24");
}

// Lists and watches by name send the name selector and give that node only.
TEST_F(NodeClient, ListAndWatchOneNode) {
  Seed(kNodes, NodeJson());
  Json other = NodeJson();
  other["metadata"]["name"] = "node-2";
  Seed(kNodes, other);
  NEROVA_ASSERT_OK_AND_ASSIGN(const auto all, client_->List(ctx_, ListOptions("Node"), ""));
  EXPECT_EQ(NamesOf(all), (std::vector<std::string>{"/node-1", "/node-2"}));
  server_.ClearRequests();
  NEROVA_ASSERT_OK_AND_ASSIGN(const auto one, client_->List(ctx_, ListOptions("Node", "", "node-2"), ""));
  EXPECT_EQ(NamesOf(one), std::vector<std::string>{"/node-2"});
  ASSERT_EQ(RequestsOf("GET").size(), 1u);
  EXPECT_EQ(RequestsOf("GET")[0].Query("fieldSelector"), "metadata.name=node-2");

  NEROVA_ASSERT_OK_AND_ASSIGN(auto watch, client_->Watch(ctx_, ListOptions("Node", "", "node-2"), {.revision = all.revision}));
  WaitForWatches(kNodes, 1);
  Seed(kNodes, NodeJson());
  Seed(kNodes, other);
  auto event = NextEvent(*watch);
  ASSERT_TRUE(event && event->newPair);
  EXPECT_EQ(event->newPair->key.String(), "Node(node-2)");
}

}  // namespace
}  // namespace nerova::backend::k8s::resources
