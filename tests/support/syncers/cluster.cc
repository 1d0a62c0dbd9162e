/*
 * Builds test input for the policy agent's syncer: a made-up cluster as key-value pairs, and the
 * list of resource kinds to follow with their processors. Every object is computed from its loop
 * index, with no randomness, so the same shape gives the same names, labels and addresses each
 * time. The loops agree through shared naming patterns such as "node{}", "ns{}" and "web-{}",
 * which is how endpoints land on existing nodes and policies find endpoints to select. Changing a
 * pattern or a modulus in one loop can break its match in another.
 */
#include "tests/support/syncers/cluster.h"

#include "api/network_policy.h"
#include "api/network_set.h"
#include "api/ippool.h"
#include "api/tovak_configuration.h"
#include "lib/apis/internalapi/node.h"
#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/syncersv1/updateprocessors/configuration.h"
#include "lib/backend/syncersv1/updateprocessors/endpoints.h"
#include "lib/backend/syncersv1/updateprocessors/nodes.h"
#include "lib/backend/syncersv1/updateprocessors/policies.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

namespace nerova::tests::syncers {
namespace {

namespace model = nerova::backend::model;
namespace up = nerova::backend::syncersv1::updateprocessors;
namespace internalapi = apis::internalapi;
using nerova::api::numorstring::Port;
using nerova::api::numorstring::Protocol;

template <class T>
model::KVPair Pair(std::string_view kind, T object) {
  // The key must copy the name and namespace out first: the return statement moves object into the
  // value, after which its metadata can't be relied on.
  model::ResourceKey key{.name = object.metadata.name, .namespaceName = object.metadata.namespaceName,
                         .kind = std::string(kind)};
  return {.key = std::move(key), .value = model::Value::Make(std::move(object))};
}

// Integer division rounds down, so 1000 endpoints give 33 nodes (1000 / 30) and 10 endpoints would
// give 0 policies (10 / 25) without the floor of 1. That floor also keeps i % nodes and i %
// namespaces from dividing by zero. A negative count is treated like 0.
int Share(int given, int endpoints, int divisor) { return given > 0 ? given : std::max(1, endpoints / divisor); }

// The app value shifts with the policy number while the team, service account and port depend on r
// alone. Policy 45 with r = 7 gives (45 + 7) % 50, so web-2 with team-7, sa-7 and port 8007.
// Neighbouring policies therefore repeat app values but pair them with other teams, so their rules
// differ. The 50 here must match the modulus of the endpoints' app label.
std::vector<nerova::api::Rule> PolicyRules(int policy) {
  std::vector<nerova::api::Rule> rules;
  for (int r = 0; r < 10; ++r) {
    rules.push_back(nerova::api::Rule{
        .action = "Allow",
        .protocol = Protocol::FromName("TCP"),
        .source = {.selector = fmt::format("app == 'web-{}'", (policy + r) % 50),
                   .namespaceSelector = fmt::format("team == 'team-{}'", r),
                   .serviceAccounts = nerova::api::ServiceAccountMatch{
                       .names = std::vector<std::string>{fmt::format("sa-{}", r), "default"},
                       .selector = "role != 'batch'"}},
        .destination = {.ports = std::vector<Port>{Port::Single(static_cast<uint16_t>(8000 + r))}}});
  }
  return rules;
}

}  // namespace

std::vector<model::KVPair> SyntheticCluster(const ClusterShape& shape) {
  const int n = shape.endpoints;
  const int policies = Share(shape.policies, n, 25);
  const int networkSets = Share(shape.networkSets, n, 100);
  const int nodes = Share(shape.nodes, n, 30);
  const int namespaces = Share(shape.namespaces, n, 100);
  std::vector<model::KVPair> pairs;
  // With the default shape this is 1000 + 40 + 10 + 50 + 33 + 1 = 1134. Namespaces are left out
  // because they appear only as names inside other objects and get no pair of their own; the final
  // 1 is the agent configuration.
  pairs.reserve(n + policies + networkSets + shape.pools + nodes + 1);

  for (int i = 0; i < n; ++i) {
    // The same "node{}" pattern and bound as the node loop below, so each endpoint names a node
    // that is also in the result.
    const std::string node = fmt::format("node{}", i % nodes);
    internalapi::WorkloadEndpoint wep{
        .metadata = {.name = fmt::format("{}-k8s-pod{}-eth0", node, i),
                     .namespaceName = fmt::format("ns{}", i % namespaces),
                     .labels = {{"app", fmt::format("web-{}", i % 50)},
                                {"tier", i % 2 == 0 ? "front" : "back"},
                                {"team", fmt::format("team-{}", i % 10)},
                                {"version", fmt::format("v{}", i % 3)},
                                {"zone", fmt::format("zone-{}", i % 4)}}},
        .spec = {.orchestrator = "k8s",
                 .node = node,
                 .pod = fmt::format("pod{}", i),
                 .endpoint = "eth0",
                 .serviceAccountName = fmt::format("sa-{}", i % 10),
                 .ipNetworks = std::vector<std::string>{fmt::format("10.{}.{}.{}/32", i % 50, (i / 250) % 256, i % 250),
                                                        fmt::format("fd00::{:x}:{:x}/128", i >> 16, i & 0xffff)},
                 .profiles = std::vector<std::string>{fmt::format("kns.ns{}", i % namespaces)},
                 .interfaceName = fmt::format("cali{:x}", i),
                 .ports = std::vector<internalapi::WorkloadEndpointPort>{
                     {.name = "http", .protocol = Protocol::FromName("TCP"), .port = 80},
                     {.name = "dns", .protocol = Protocol::FromName("UDP"), .port = 53}}}};
    pairs.push_back(Pair(internalapi::kKindWorkloadEndpoint, std::move(wep)));
  }
  for (int i = 0; i < policies; ++i) {
    // Each policy has its own order. In the default shape, policy 13 sits in ns3 and selects
    // web-13, which is endpoints 13, 63, 113 and so on up to 963. All 20 are in ns3 too, because
    // 10 namespaces divide the 50 app values evenly; a namespace count that does not divide 50
    // spreads them over several namespaces.
    nerova::api::NetworkPolicy policy{
        .metadata = {.name = fmt::format("policy{}", i), .namespaceName = fmt::format("ns{}", i % namespaces)},
        .spec = {.order = static_cast<double>(i),
                 .ingress = PolicyRules(i),
                 .selector = fmt::format("app == 'web-{}'", i % 50),
                 .types = std::vector<std::string>{"Ingress"},
                 .serviceAccountSelector = "role != 'batch'"}};
    pairs.push_back(Pair(model::kKindNetworkPolicy, std::move(policy)));
  }
  for (int i = 0; i < networkSets; ++i) {
    std::vector<std::string> nets;
    for (int j = 0; j < 100; ++j) {
      nets.push_back(fmt::format("172.{}.{}.{}/32", 16 + i % 16, (i / 16) % 256, j));
    }
    pairs.push_back(Pair(model::kKindGlobalNetworkSet,
                         nerova::api::GlobalNetworkSet{.metadata = {.name = fmt::format("set{}", i),
                                                                    .labels = {{"kind", "external"}}},
                                                       .spec = {.nets = std::move(nets)}}));
  }
  for (int i = 0; i < shape.pools; ++i) {
    pairs.push_back(Pair(model::kKindIPPool,
                         nerova::api::IPPool{.metadata = {.name = fmt::format("pool{}", i)},
                                             .spec = {.cidr = fmt::format("10.{}.0.0/16", i), .ipipMode = "Always",
                                                      .natOutgoing = true}}));
  }
  for (int i = 0; i < nodes; ++i) {
    pairs.push_back(Pair(internalapi::kKindNode,
                         internalapi::Node{.metadata = {.name = fmt::format("node{}", i)},
                                           .spec = {.bgp = internalapi::NodeBGPSpec{
                                                        .ipv4Address = fmt::format("192.168.{}.{}/16", i / 256, i % 256),
                                                        .ipv4IPIPTunnelAddr = fmt::format("10.200.{}.{}", i / 256, i % 256)},
                                                    .ipv4VXLANTunnelAddr = fmt::format("10.201.{}.{}", i / 256, i % 256)}}));
  }
  // Added whatever the shape, even with no endpoints.
  pairs.push_back(Pair(model::kKindTovakConfiguration,
                       nerova::api::TovakConfiguration{.metadata = {.name = "default"},
                                                       .spec = {.logSeverityScreen = "Info",
                                                                .failsafeInboundHostPorts =
                                                                    std::vector<nerova::api::ProtoPort>{
                                                                        {.protocol = "TCP", .port = 22, .net = ""}}}}));
  return pairs;
}

// Covers more kinds than SyntheticCluster creates: it fills six of these, and the others simply
// have nothing to list from it. A kind added to the cluster needs an entry here too, or a syncer
// built from this list won't follow it.
std::vector<nerova::backend::watchersyncer::ResourceType> AgentResourceTypes() {
  auto kind = [](std::string_view name, nerova::backend::api::SyncerUpdateProcessorPtr processor) {
    return nerova::backend::watchersyncer::ResourceType{
        .listInterface = model::ResourceListOptions{.kind = std::string(name)}, .updateProcessor = std::move(processor)};
  };
  return {
      kind(model::kKindClusterInformation, up::NewClusterInfoUpdateProcessor()),
      kind(model::kKindTovakConfiguration, up::NewTovakConfigUpdateProcessor()),
      kind(model::kKindGlobalNetworkPolicy, up::NewGlobalNetworkPolicyUpdateProcessor()),
      kind(model::kKindStagedGlobalNetworkPolicy, up::NewStagedGlobalNetworkPolicyUpdateProcessor()),
      kind(model::kKindNetworkPolicy, up::NewNetworkPolicyUpdateProcessor()),
      kind(model::kKindStagedNetworkPolicy, up::NewStagedNetworkPolicyUpdateProcessor()),
      kind(model::kKindStagedKubernetesNetworkPolicy, up::NewStagedKubernetesNetworkPolicyUpdateProcessor()),
      kind(model::kKindTier, up::NewTierUpdateProcessor()),
      kind(model::kKindProfile, up::NewProfileUpdateProcessor()),
      kind(internalapi::kKindWorkloadEndpoint, up::NewWorkloadEndpointUpdateProcessor()),
      kind(model::kKindHostEndpoint, up::NewHostEndpointUpdateProcessor()),
      kind(model::kKindNetworkSet, up::NewNetworkSetUpdateProcessor()),
      kind(model::kKindGlobalNetworkSet, up::NewGlobalNetworkSetUpdateProcessor()),
      kind(model::kKindIPPool, up::NewIPPoolUpdateProcessor()),
      kind(internalapi::kKindNode, up::NewTovakNodeUpdateProcessor(false)),
  };
}

}  // namespace nerova::tests::syncers
