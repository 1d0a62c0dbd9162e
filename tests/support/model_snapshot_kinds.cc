// tests/support/model_snapshot_kinds.cc: small but complete v3 objects of every registered
// resource kind, for the full snapshot.

#include "tests/support/model_snapshot_internal.h"

#include "api/bgp_configuration.h"
#include "api/bgp_filter.h"
#include "api/bgp_peer.h"
#include "api/cluster_information.h"
#include "api/constants/constants.h"
#include "api/host_endpoint.h"
#include "api/ipam.h"
#include "api/ippool.h"
#include "api/ipreservation.h"
#include "api/kube_controllers_configuration.h"
#include "api/network_policy.h"
#include "api/network_set.h"
#include "api/node_status.h"
#include "api/numorstring/asnumber.h"
#include "api/numorstring/port.h"
#include "api/numorstring/protocol.h"
#include "api/profile.h"
#include "api/rule.h"
#include "api/tier.h"
#include "api/tovak_configuration.h"
#include "lib/apis/internalapi/ipam.h"
#include "lib/apis/internalapi/live_migration.h"
#include "lib/apis/internalapi/node.h"
#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/backend/model/key.h"
#include "lib/backend/model/resource.h"
#include "lib/net/mac.h"
#include "platform/k8s/core/service.h"
#include "platform/k8s/discovery/endpoint_slice.h"
#include "platform/k8s/meta/int_or_string.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerova::tests::model_snapshot::internal {
namespace {

using namespace backend::model;  // NOLINT(google-build-using-namespace): as in model_snapshot.cc
namespace internalapi = apis::internalapi;
namespace meta = platform::k8s::meta;
using api::numorstring::Port;
using api::numorstring::Protocol;

// Object i of a kind: named "<kind in lower case>-<i>", in namespace ns-<i % 200> when the kind
// is namespaced, labelled like the workloads.
template <class T>
T Object(std::string_view kind, int i) {
  // Just the metadata is filled here. Makers then set the spec and may replace the name, and both
  // must happen before AsResource, which builds the key from the object's name and namespace as
  // they stand at that call.
  T object;
  // The lower-case spelling comes from the registry entry. A kind without one keeps its own
  // spelling in the name instead of dereferencing null.
  const ResourceInfo* info = ResourceInfoForKind(kind);
  object.metadata.name = std::string(info != nullptr ? info->KindLower() : kind) + "-" + N(i);
  // The kind string decides this, not T, so one C++ type can serve kinds of different scope.
  // Objects i and i + 200 share a namespace, yet their keys differ because the name carries the
  // whole index.
  if (IsNamespaced(kind)) {
    object.metadata.namespaceName = "ns-" + N(i % 200);
  }
  // Both labels follow from i, and 50 is even, so an app keeps one tier: 3 and 53 both give app-3
  // with backend.
  object.metadata.labels = {{"app", "app-" + N(i % 50)}, {"tier", i % 2 == 0 ? "frontend" : "backend"}};
  return object;
}

// Everything in the rule follows from i, so equal indexes give equal rules. For example, 3 gives a
// Deny from app-3 to port 1003, and 4 gives an Allow from app-4 to port 1004.
api::Rule V3Rule(int i) {
  api::Rule rule{.action = std::string(i % 3 == 0 ? api::kActionDeny : api::kActionAllow)};
  rule.protocol = Protocol::FromName("TCP");
  rule.source.selector = "app == 'app-" + N(i % 50) + "'";
  // For i of zero or more the sum stays within 1000 to 1999, so the cast to 16 bits loses nothing.
  // Index 1000 comes back to port 1000.
  rule.destination.ports = std::vector<Port>{Port::Single(static_cast<uint16_t>(1000 + i % 1000))};
  return rule;
}

// Fills the spec fields that the policy types share, so T must have tier, order, selector,
// ingress, egress and types in its spec. Fields particular to one type, such as stagedAction, are
// left to the caller.
template <class T>
T V3Policy(std::string_view kind, int i) {
  T policy = Object<T>(kind, i);
  policy.spec.tier = "default";
  // The index is part of the order, so two policies of one kind do not tie.
  policy.spec.order = 100 + i;
  // Uses the same i % 50 as the app label from Object, so the selector names a label value that
  // generated objects carry.
  policy.spec.selector = "app == 'app-" + N(i % 50) + "'";
  // The ingress rules and the egress rule use three consecutive indexes, so exactly one of the
  // three is a Deny. With i = 4, rules 4 and 5 allow on ingress and rule 6 denies on egress; with
  // i = 3 the Deny is the first ingress rule.
  policy.spec.ingress = std::vector<api::Rule>{V3Rule(i), V3Rule(i + 1)};
  policy.spec.egress = std::vector<api::Rule>{V3Rule(i + 2)};
  policy.spec.types =
      std::vector<api::PolicyType>{std::string(api::kPolicyTypeIngress), std::string(api::kPolicyTypeEgress)};
  return policy;
}

}  // namespace

const std::vector<std::pair<std::string_view, MakeResource>>& V3Kinds() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid; the language makes this initialisation safe across threads. The lambdas capture
  // nothing, which is what lets them convert to the plain function pointer MakeResource, so a
  // maker gets its kind as an argument. The table holds the kind names as views, so their text
  // must outlive it.
  static const std::vector<std::pair<std::string_view, MakeResource>> kinds = {
      {kKindBGPPeer,
       [](std::string_view kind, int i) {
         auto peer = Object<api::BGPPeer>(kind, i);
         peer.spec.node = "node-" + N(i % 500);
         peer.spec.peerIP = V4(192, 0, 2, i % 250 + 1);
         // Gives 64512 to 64611, inside the range reserved for private AS numbers.
         peer.spec.asNumber = api::numorstring::ASNumber(64512 + static_cast<uint32_t>(i % 100));
         return AsResource(kind, std::move(peer));
       }},
      {kKindBGPConfiguration,
       [](std::string_view kind, int i) {
         auto config = Object<api::BGPConfiguration>(kind, i);
         // Replaces the name that Object made, and the key follows because AsResource reads it
         // afterwards.
         config.metadata.name = "node.node-" + N(i);
         config.spec.logSeverityScreen = "Info";
         config.spec.nodeToNodeMeshEnabled = true;
         config.spec.asNumber = api::numorstring::ASNumber(64512);
         return AsResource(kind, std::move(config));
       }},
      {kKindClusterInformation,
       [](std::string_view kind, int i) {
         auto info = Object<api::ClusterInformation>(kind, i);
         // Adding 1000 keeps the suffix at four digits up to index 8999, so the identifiers have
         // equal length: index 7 ends in 1007.
         info.spec.clusterGUID = "4f0e8c2a5d6b4e1f9a3c7b2d1e0f" + N(1000 + i);
         info.spec.clusterType = "k8s,bgp,kubeadm";
         info.spec.nerovaVersion = "v1.0." + N(i % 10);
         info.spec.datastoreReady = true;
         return AsResource(kind, std::move(info));
       }},
      {kKindTovakConfiguration,
       [](std::string_view kind, int i) {
         (void)kind;
         // The name is chosen here without Object, so kind is not needed. Index 0 takes "default"
         // and later indexes take a node name, which keeps the keys distinct.
         return TovakConfigurationResource(i == 0 ? "default" : "node.node-" + N(i));
       }},
      {kKindGlobalNetworkPolicy,
       [](std::string_view kind, int i) { return AsResource(kind, V3Policy<api::GlobalNetworkPolicy>(kind, i)); }},
      {kKindStagedGlobalNetworkPolicy,
       [](std::string_view kind, int i) {
         auto policy = V3Policy<api::StagedGlobalNetworkPolicy>(kind, i);
         policy.spec.stagedAction = std::string(api::kStagedActionSet);
         return AsResource(kind, std::move(policy));
       }},
      {kKindHostEndpoint,
       [](std::string_view kind, int i) {
         auto hep = Object<api::HostEndpoint>(kind, i);
         hep.spec.node = "node-" + N(i % 500);
         hep.spec.interfaceName = "eth0";
         // The index is split in base 250 over the last two octets, so 999 gives 192.168.3.250.
         // Addresses are distinct and valid for i below 64,000; at that point the third octet
         // would be 256.
         hep.spec.expectedIPs = std::vector<std::string>{V4(192, 168, i / 250, i % 250 + 1)};
         hep.spec.profiles = std::vector<std::string>{"host-default"};
         return AsResource(kind, std::move(hep));
       }},
      {kKindGlobalNetworkSet,
       [](std::string_view kind, int i) {
         auto set = Object<api::GlobalNetworkSet>(kind, i);
         // The third octet wraps at 256, so set 256 holds the same nets as set 0. The sets remain
         // separate objects because their names differ.
         set.spec.nets = std::vector<std::string>{V4(203, 0, i % 256, 0) + "/24", V4(198, 51, i % 256, 0) + "/24"};
         return AsResource(kind, std::move(set));
       }},
      {kKindIPPool,
       [](std::string_view kind, int i) {
         auto pool = Object<api::IPPool>(kind, i);
         pool.spec.cidr = V4(10, 128 + (i >> 8), i & 255, 0) + "/24";
         pool.spec.vxlanMode = "Never";
         pool.spec.ipipMode = "Never";
         pool.spec.natOutgoing = true;
         pool.spec.nodeSelector = "all()";
         return AsResource(kind, std::move(pool));
       }},
      {kKindIPReservation,
       [](std::string_view kind, int i) {
         auto reservation = Object<api::IPReservation>(kind, i);
         reservation.spec.reservedCIDRs = std::vector<std::string>{V4(10, 200, i % 256, 0) + "/28"};
         return AsResource(kind, std::move(reservation));
       }},
      {kKindNetworkPolicy,
       [](std::string_view kind, int i) { return AsResource(kind, V3Policy<api::NetworkPolicy>(kind, i)); }},
      {kKindStagedNetworkPolicy,
       [](std::string_view kind, int i) {
         auto policy = V3Policy<api::StagedNetworkPolicy>(kind, i);
         policy.spec.stagedAction = std::string(api::kStagedActionSet);
         return AsResource(kind, std::move(policy));
       }},
      {kKindStagedKubernetesNetworkPolicy,
       [](std::string_view kind, int i) {
         // Starts from Object and not V3Policy because this spec is filled through podSelector and
         // policyTypes, with a label map in place of a selector expression.
         auto policy = Object<api::StagedKubernetesNetworkPolicy>(kind, i);
         policy.spec.stagedAction = std::string(api::kStagedActionSet);
         policy.spec.podSelector.matchLabels = {{"app", "app-" + N(i % 50)}};
         policy.spec.policyTypes = std::vector<std::string>{"Ingress"};
         return AsResource(kind, std::move(policy));
       }},
      {kKindKubernetesEndpointSlice,
       [](std::string_view kind, int i) {
         auto slice = Object<platform::k8s::discovery::EndpointSlice>(kind, i);
         slice.addressType = "IPv4";
         slice.endpoints = std::vector<platform::k8s::discovery::Endpoint>{
             {.addresses = std::vector<std::string>{V4(10, 0, i / 250, i % 250 + 1)},
              .conditions = {.ready = true},
              .nodeName = "node-" + N(i % 500)}};
         slice.ports =
             std::vector<platform::k8s::discovery::EndpointPort>{{.name = "http", .protocol = "TCP", .port = 8080}};
         return AsResource(kind, std::move(slice));
       }},
      {kKindNetworkSet,
       [](std::string_view kind, int i) {
         auto set = Object<api::NetworkSet>(kind, i);
         set.spec.nets = std::vector<std::string>{V4(10, 250, i % 256, 0) + "/24"};
         return AsResource(kind, std::move(set));
       }},
      {kKindTier,
       [](std::string_view kind, int i) {
         auto tier = Object<api::Tier>(kind, i);
         tier.spec.order = 1000 + i;
         tier.spec.defaultAction = std::string(api::kActionDeny);
         return AsResource(kind, std::move(tier));
       }},
      {kKindNerovaNodeStatus,
       [](std::string_view kind, int i) {
         auto status = Object<api::NerovaNodeStatus>(kind, i);
         status.spec.node = "node-" + N(i % 500);
         status.spec.classes = std::vector<api::NodeStatusClassType>{std::string(api::kNodeStatusClassTypeAgent)};
         return AsResource(kind, std::move(status));
       }},
      {kKindProfile,
       [](std::string_view kind, int i) {
         auto profile = Object<api::Profile>(kind, i);
         profile.spec.ingress = std::vector<api::Rule>{V3Rule(i)};
         // This rule sets an action and nothing else, so a profile holds one rule with matches and
         // one without.
         profile.spec.egress = std::vector<api::Rule>{api::Rule{.action = std::string(api::kActionAllow)}};
         profile.spec.labelsToApply = std::map<std::string, std::string>{{"nerova.dev/name", "ns-" + N(i % 200)}};
         return AsResource(kind, std::move(profile));
       }},
      {kKindKubeControllersConfiguration,
       [](std::string_view kind, int i) {
         auto config = Object<api::KubeControllersConfiguration>(kind, i);
         config.spec.logSeverityScreen = "Info";
         config.spec.healthChecks = "Enabled";
         config.spec.prometheusMetricsPort = 9094;
         return AsResource(kind, std::move(config));
       }},
      {kKindBGPFilter,
       [](std::string_view kind, int i) {
         auto filter = Object<api::BGPFilter>(kind, i);
         api::BGPFilterRuleV4 rule;
         rule.cidr = V4(10, i % 256, 0, 0) + "/16";
         rule.matchOperator = "In";
         rule.action = "Accept";
         filter.spec.exportV4 = std::vector<api::BGPFilterRuleV4>{rule};
         return AsResource(kind, std::move(filter));
       }},
      {kKindIPAMConfiguration,
       [](std::string_view kind, int i) {
         auto config = Object<api::IPAMConfiguration>(kind, i);
         config.spec.autoAllocateBlocks = true;
         config.spec.maxBlocksPerHost = 4;
         return AsResource(kind, std::move(config));
       }},
      {internalapi::kKindNode,
       [](std::string_view kind, int i) {
         auto node = Object<internalapi::Node>(kind, i);
         node.spec.bgp = internalapi::NodeBGPSpec{.ipv4Address = V4(192, 168, i / 250, i % 250 + 1) + "/24"};
         // Reads the name that Object has already set, so the reference and the node's own name
         // agree.
         node.spec.orchRefs =
             std::vector<internalapi::OrchRef>{{.nodeName = node.metadata.name, .orchestrator = "k8s"}};
         node.spec.addresses = std::vector<internalapi::NodeAddress>{
             {.address = V4(192, 168, i / 250, i % 250 + 1), .type = "InternalIP"}};
         return AsResource(kind, std::move(node));
       }},
      {internalapi::kKindWorkloadEndpoint, [](std::string_view kind, int i) { return AsResource(kind, Endpoint(i)); }},
      {internalapi::kKindIPAMConfig,
       [](std::string_view kind, int i) {
         auto config = Object<internalapi::IPAMConfig>(kind, i);
         config.spec.autoAllocateBlocks = true;
         // Alternates with the index so that both values of the flag occur.
         config.spec.strictAffinity = i % 2 == 0;
         return AsResource(kind, std::move(config));
       }},
      {internalapi::kKindBlockAffinity,
       [](std::string_view kind, int i) {
         auto affinity = Object<internalapi::BlockAffinity>(kind, i);
         affinity.spec.state = "confirmed";
         affinity.spec.node = "node-" + N(i % 500);
         affinity.spec.type = "host";
         affinity.spec.cidr = V4(10, 64 + (i >> 10), (i >> 2) & 255, (i & 3) * 64) + "/26";
         // The field holds text, not a bool, hence the quoted word.
         affinity.spec.deleted = "false";
         return AsResource(kind, std::move(affinity));
       }},
      {internalapi::kKindLiveMigration,
       [](std::string_view kind, int i) {
         auto migration = Object<internalapi::LiveMigration>(kind, i);
         // Source and target are described differently, the source by the workload's identity and
         // the target by a selector expression, but both are built from the same vm-<i>.
         migration.spec.source = internalapi::LiveMigrationSource{
             .workload = internalapi::WorkloadIdentifier{
                 .hostname = "node-" + N(i % 500), .orchestratorID = "k8s", .workloadID = "vm-" + N(i)}};
         migration.spec.target = internalapi::LiveMigrationTarget{.selector = "vm == 'vm-" + N(i) + "'"};
         return AsResource(kind, std::move(migration));
       }},
      {kKindKubernetesService,
       [](std::string_view kind, int i) {
         auto service = Object<platform::k8s::core::Service>(kind, i);
         // Port 80 forwards to 8080, the port that the generated endpoint slices list.
         service.spec.ports = std::vector<platform::k8s::core::ServicePort>{
             {.name = "http", .protocol = "TCP", .port = 80, .targetPort = meta::IntOrString::FromInt(8080)}};
         service.spec.selector = {{"app", "app-" + N(i % 50)}};
         service.spec.clusterIP = V4(10, 96, i / 250, i % 250 + 1);
         // Copies clusterIP, so it has to come after the line that sets it.
         service.spec.clusterIPs = {service.spec.clusterIP};
         service.spec.type = std::string(platform::k8s::core::kServiceTypeClusterIP);
         return AsResource(kind, std::move(service));
       }},
      {kKindKubernetesNetworkPolicy,
       [](std::string_view kind, int i) {
         // Stored under the Kubernetes kind but held as an api::NetworkPolicy, so the kind string
         // and the C++ type differ on purpose. AsResource takes the key's kind from the string and
         // the value type from the object.
         auto policy = V3Policy<api::NetworkPolicy>(kind, i);
         policy.metadata.name = "knp.default." + policy.metadata.name;
         return AsResource(kind, std::move(policy));
       }},
      {kKindKubernetesClusterNetworkPolicy,
       [](std::string_view kind, int i) {
         auto policy = V3Policy<api::GlobalNetworkPolicy>(kind, i);
         // Puts the prefix before the name from Object, so the lower-case kind and the index stay
         // in it and names remain distinct.
         policy.metadata.name = "kcnp." + policy.metadata.name;
         return AsResource(kind, std::move(policy));
       }},
  };
  return kinds;
}

}  // namespace nerova::tests::model_snapshot::internal
