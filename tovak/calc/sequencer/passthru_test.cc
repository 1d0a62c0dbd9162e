
/*
 * Checks the messages that come out at the far end when datastore updates run through the
 * dispatcher, the handlers and a real sequencer. Each Send ends in a flush, and the expected texts
 * are those of that flush alone. The node test is one history on a single fixture, so its steps
 * build on each other; the second test sends the other kinds in one batch, then repeats and
 * deletes them; the third works through profile names.
 */
#include "api/bgp_configuration.h"
#include "api/ippool.h"
#include "api/profile.h"
#include "lib/apis/internalapi/node.h"
#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/values.h"
#include "lib/net/prefix.h"
#include "platform/k8s/core/service.h"
#include "platform/log/log.h"
#include "tests/support/calc/updates.h"
#include "tests/support/log_capture.h"
#include "tovak/calc/sequencer/passthru_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

using passthrutesting::SimpleNodes;
namespace model = backend::model;
namespace log = platform::log;
using apis::internalapi::Node;
using apis::internalapi::NodeAddress;
using apis::internalapi::NodeBGPSpec;
using backend::api::SyncStatus;
using backend::api::Update;
using tests::calc::Deletion;
using tests::calc::Put;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

model::ResourceKey NodeKey(std::string name) { return model::ResourceKey{.name = std::move(name), .kind = "Node"}; }

// The node is named "node2" whatever the update's key says. The handler goes by the key, so a step
// for "node3" can use the same helper.
Node MakeNode(std::optional<NodeBGPSpec> bgp, std::vector<NodeAddress> addresses = {},
              stdx::sortedmap::StringMap labels = {}) {
  Node node;
  node.metadata.name = "node2";
  node.metadata.labels = std::move(labels);
  node.spec.bgp = std::move(bgp);
  if (!addresses.empty()) {
    node.spec.addresses = std::move(addresses);
  }
  return node;
}

TEST_F(SimpleNodes, NodeHostMetadata) {
  // Set up before the steps run, so that the warning of the step with the malformed address is
  // captured.
  tests::LogCapture logs;
  const NodeBGPSpec bgp{.asNumber = api::numorstring::ASNumber(64512), .ipv4Address = "10.0.0.5/24"};
  // An empty flushed list means that the step's flush must produce no message at all.
  struct Step {
    std::string name;
    Update update;
    std::vector<std::string> flushed;
  };
  const std::vector<Step> steps = {
      {"BGPAddressKeepsItsHostPart", Put(NodeKey("node2"), MakeNode(bgp, {}, {{"zone", "a"}})),
       {"HostMetadataUpdate hostname: \"node2\" ipv4_addr: \"10.0.0.5/24\" asnumber: \"64512\" labels { key: \"zone\" "
        "value: \"a\" }"}},
      {"SameAgainSendsNothing", Put(NodeKey("node2"), MakeNode(bgp, {}, {{"zone", "a"}})), {}},
      {"NewLabelSends", Put(NodeKey("node2"), MakeNode(bgp, {}, {{"zone", "a"}, {"rack", "1"}})),
       {"HostMetadataUpdate hostname: \"node2\" ipv4_addr: \"10.0.0.5/24\" asnumber: \"64512\" labels { key: \"rack\" "
        "value: \"1\" } labels { key: \"zone\" value: \"a\" }"}},
      {"InvalidBGPAddressFallsBackToInternalIP",
       Put(NodeKey("node2"), MakeNode(NodeBGPSpec{.ipv4Address = "bogus"},
                                      {{.address = "192.0.2.9", .type = "ExternalIP"},
                                       {.address = "10.0.0.7", .type = "InternalIP"},
                                       {.address = "fd00::7", .type = "InternalIP"}})),
       {"HostMetadataUpdate hostname: \"node2\" ipv4_addr: \"10.0.0.7/32\" ipv6_addr: \"fd00::7/128\""}},
      {"NoBGPSectionUsesTheAddressList",
       Put(NodeKey("node2"), MakeNode(std::nullopt, {{.address = "192.0.2.9/24", .type = "ExternalIP"}})),
       {"HostMetadataUpdate hostname: \"node2\" ipv4_addr: \"192.0.2.9/24\""}},
      {"EmptyBGPSectionRemovesASentNode", Put(NodeKey("node2"), MakeNode(NodeBGPSpec{})),
       {"HostMetadataRemove hostname: \"node2\""}},
      {"EmptyBGPSectionOfAnUnsentNodeSendsNothing", Put(NodeKey("node3"), MakeNode(NodeBGPSpec{})), {}},
      {"BackAgain", Put(NodeKey("node2"), MakeNode(bgp)),
       {"HostMetadataUpdate hostname: \"node2\" ipv4_addr: \"10.0.0.5/24\" asnumber: \"64512\""}},
      {"Deletion", Deletion(NodeKey("node2")), {"HostMetadataRemove hostname: \"node2\""}},
      {"DeletionOfAnUnknownNode", Deletion(NodeKey("node4")), {}},
  };
  for (const Step& step : steps) {
    // One flush for each step, so that a message held back or sent too often shows up under the
    // name of the step that caused it.
    EXPECT_THAT(Send({step.update}), ElementsAreArray(step.flushed)) << step.name;
  }
  EXPECT_TRUE(logs.Logged(log::Level::kWarning, "Ignoring Node BGP address: not a CIDR"));
}

// Covers the kinds that are forwarded without comparing them with earlier values, and the names
// and kinds that must be left out.
TEST_F(SimpleNodes, ServicesPoolsBGPAndWireguard) {
  platform::k8s::core::Service svc;
  svc.metadata.name = "web";
  svc.metadata.namespaceName = "prod";
  svc.spec.type = "LoadBalancer";
  svc.spec.clusterIPs = {"10.96.0.10", "fd00:96::10"};
  svc.spec.externalIPs = {"203.0.113.1"};
  svc.spec.loadBalancerIP = "198.51.100.1";
  // "SCTP" and "UDP" are kept, while the empty protocol and the lower-case "tcp" are both expected
  // as "TCP". Only port 80 has a node port, and a zero one does not show in the text.
  svc.spec.ports = {{.protocol = "SCTP", .port = 9}, {.protocol = "", .port = 80, .nodePort = 30080},
                    {.protocol = "UDP", .port = 53}, {.protocol = "tcp", .port = 1}};
  svc.status.loadBalancer.ingress = {{.hostname = "lb.example"}, {.ip = "198.51.100.1"}};
  const model::ResourceKey svcKey{.name = "web", .namespaceName = "prod", .kind = "KubernetesService"};

  api::BGPConfiguration bgp;
  bgp.spec.serviceClusterIPs = std::vector<api::ServiceClusterIPBlock>{{.cidr = "10.96.0.0/12"}};
  model::IPPool pool;
  pool.cidr = net::MustParseCIDR("10.65.0.0/16");
  const model::IPPoolKey poolKey{.cidr = net::PrefixFromIPNet(pool.cidr)};
  model::Wireguard wg;
  wg.publicKey = "k4";
  wg.interfaceIPv4Addr = net::MustParseIP("10.65.0.1");

  // Six updates give four messages: the configuration "node.x" and the NetworkSet leave no trace.
  // The order is the sequencer's and not that of the input: the WireGuard record is put fifth and
  // comes out first, the service is put first and comes out last.
  EXPECT_THAT(
      Send({Put(svcKey, svc), Put(model::ResourceKey{.name = "node.x", .kind = "BGPConfiguration"}, bgp),
            Put(model::ResourceKey{.name = "default", .kind = "BGPConfiguration"}, bgp), Put(poolKey, pool),
            Put(model::WireguardKey{.nodeName = "node2"}, wg),
            Put(model::ResourceKey{.name = "x", .kind = "NetworkSet"}, api::Profile{})}),
      ElementsAre("WireguardEndpointUpdate hostname: \"node2\" public_key: \"k4\" interface_ipv4_addr: \"10.65.0.1\"",
                  "IPAMPoolUpdate id: \"10.65.0.0-16\" pool { cidr: \"10.65.0.0/16\" }",
                  "GlobalBGPConfigUpdate service_cluster_cidrs: \"10.96.0.0/12\"",
                  "ServiceUpdate name: \"web\" namespace: \"prod\" type: \"LoadBalancer\" cluster_ips: \"10.96.0.10\" "
                  "cluster_ips: \"fd00:96::10\" loadbalancer_ip: \"198.51.100.1\" external_ips: \"203.0.113.1\" ports "
                  "{ Protocol: \"SCTP\" Port: 9 } ports { Protocol: \"TCP\" Port: 80 NodePort: 30080 } ports { "
                  "Protocol: \"UDP\" Port: 53 } ports { Protocol: \"TCP\" Port: 1 } loadbalancer_ingress_ips: "
                  "\"198.51.100.1\""));
  // Forwarded again when repeated: the sequencer decides what reaches the dataplane.
  EXPECT_THAT(Send({Put(poolKey, pool)}), ElementsAre("IPAMPoolUpdate id: \"10.65.0.0-16\" pool { cidr: \"10.65.0.0/16\" }"));
  // Deleting the default BGP configuration shows as an update with no fields, while the other
  // three have removal messages of their own.
  EXPECT_THAT(Send({Deletion(svcKey), Deletion(model::ResourceKey{.name = "default", .kind = "BGPConfiguration"}),
                    Deletion(poolKey), Deletion(model::WireguardKey{.nodeName = "node2"})}),
              ElementsAre("WireguardEndpointRemove hostname: \"node2\"", "IPAMPoolRemove id: \"10.65.0.0-16\"",
                          "GlobalBGPConfigUpdate", "ServiceRemove name: \"web\" namespace: \"prod\""));
}

// Fills labelsToApply because that is the field the decoder reads, not the labels in the profile's
// metadata.
api::Profile ProfileWithLabels(stdx::sortedmap::StringMap labels) {
  api::Profile p;
  p.spec.labelsToApply = std::move(labels);
  return p;
}

TEST_F(SimpleNodes, ProfileDecoderNamesNamespacesAndServiceAccounts) {
  auto key = [](std::string name) { return model::ResourceKey{.name = std::move(name), .kind = "Profile"}; };
  // Every profile gets the same three labels, so differences in the output come from its name
  // alone: a service account turns "pnsa.team" into "team", a namespace turns "pnns.env" into
  // "env", and the remaining keys stay whole.
  const stdx::sortedmap::StringMap labels{{"pnsa.team", "a"}, {"pnns.env", "prod"}, {"plain", "b"}};
  // A service account's namespace ends at the first dot after "ksa.", so "ksa.ns1.sa.with.dots"
  // gives "ns1" and "sa.with.dots". "ksa.ns1" has no account name and, like "ordinary", sends
  // nothing.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"ksa.ns1.sa.with.dots",
       {"ServiceAccountUpdate id { namespace: \"ns1\" name: \"sa.with.dots\" } labels { key: \"plain\" value: \"b\" } "
        "labels { key: \"pnns.env\" value: \"prod\" } labels { key: \"team\" value: \"a\" }"}},
      {"ksa.ns1", {}},
      {"kns.ns1",
       {"NamespaceUpdate id { name: \"ns1\" } labels { key: \"env\" value: \"prod\" } labels { key: \"plain\" value: "
        "\"b\" } labels { key: \"pnsa.team\" value: \"a\" }"}},
      {"ordinary", {}},
  };
  for (const auto& [name, flushed] : cases) {
    EXPECT_THAT(Send({Put(key(name), ProfileWithLabels(labels))}), ElementsAreArray(flushed)) << name;
  }
  // The decoder keeps no record and passes on the removal of "kns.never-sent" as well; it is
  // missing from the flush because the sequencer drops it.
  EXPECT_THAT(Send({Deletion(key("ksa.ns1.sa.with.dots")), Deletion(key("kns.ns1")), Deletion(key("kns.never-sent"))}),
              ElementsAre("ServiceAccountRemove id { namespace: \"ns1\" name: \"sa.with.dots\" }",
                          "NamespaceRemove id { name: \"ns1\" }"));
}

}  // namespace
}  // namespace nerova::tovak::calc
