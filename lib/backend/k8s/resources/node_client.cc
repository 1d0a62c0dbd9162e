/*
 * Translates between Kubernetes nodes and the system's Node, and serves Get, List, Watch and
 * Update on top of that translation. Reads pass through K8sNodeToNerova, which builds a fresh Node
 * from annotations, labels, status and pod CIDRs. Writes go the other way in two steps:
 * RestoreNerovaLabels strips the labels a read mixed in, then MergeRestoredNode turns fields into
 * annotations. The two directions mirror each other, so a field added to one needs its counterpart
 * in the other. Both take their key names from one shared constant table.
 */
#include "lib/backend/k8s/resources/node_client.h"

#include "api/constants/constants.h"
#include "api/numorstring/asnumber.h"
#include "lib/backend/k8s/resources/errors.h"
#include "lib/backend/k8s/resources/native_clients_internal.h"
#include "lib/backend/k8s/resources/paged_list.h"
#include "lib/backend/k8s/resources/storage_form.h"
#include "lib/backend/k8s/resources/watcher_converter.h"
#include "lib/backend/model/resource.h"
#include "lib/errors/errors.h"
#include "lib/net/ip.h"
#include "lib/net/validate.h"
#include "lib/std/json/json.h"
#include "platform/k8s/client/typed_client.h"
#include "platform/k8s/core/node.h"
#include "platform/log/log.h"

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nerova::backend::k8s::resources {
namespace {

namespace client = platform::k8s::client;
namespace core = platform::k8s::core;
namespace internalapi = apis::internalapi;
namespace log = platform::log;
using stdx::sortedmap::StringMap;

using Check = Result<void> (*)(std::string_view);

// The owned annotation keys, built once.
struct Keys {
  std::string ipv4Address = NodeAnnotation("IPv4Address");
  std::string ipv6Address = NodeAnnotation("IPv6Address");
  std::string asNumber = NodeAnnotation("ASNumber");
  std::string routeReflectorClusterID = NodeAnnotation("RouteReflectorClusterID");
  std::string ipv4IPIPTunnelAddr = NodeAnnotation("IPv4IPIPTunnelAddr");
  std::string ipv4WireguardInterfaceAddr = NodeAnnotation("IPv4WireguardInterfaceAddr");
  std::string ipv6WireguardInterfaceAddr = NodeAnnotation("IPv6WireguardInterfaceAddr");
  std::string ipv4VXLANTunnelAddr = NodeAnnotation("IPv4VXLANTunnelAddr");
  std::string vxlanTunnelMACAddr = NodeAnnotation("VXLANTunnelMACAddr");
  std::string ipv6VXLANTunnelAddr = NodeAnnotation("IPv6VXLANTunnelAddr");
  std::string vxlanTunnelMACAddrV6 = NodeAnnotation("VXLANTunnelMACAddrV6");
  std::string wireguardPublicKey = NodeAnnotation("WireguardPublicKey");
  std::string wireguardPublicKeyV6 = NodeAnnotation("WireguardPublicKeyV6");
  std::string interfaces = NodeAnnotation("Interfaces");
  // Unlike the keys above, this one is looked up in the Node's own annotations, not in those of
  // the Kubernetes node: a read puts it there and RestoreNerovaLabels takes it out again before a
  // write.
  std::string kubeLabels = NodeAnnotation("kube-labels");
};

// The table is a function-local static, so it is built on first use, once even when several
// threads arrive together, and the returned reference stays valid afterwards.
const Keys& K() {
  static const Keys keys;
  return keys;
}

// Returns a pointer into map, valid while that entry stays in place. Null means absent, which
// callers can tell apart from a value that is present but empty.
const stdx::compactstr::Text* Find(const StringMap& map, const std::string& key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// An annotation's value when it passes check; "" when absent, empty or invalid (logged).
std::string GetAnnotation(const core::Node& k8sNode, const std::string& key, Check check) {
  const stdx::compactstr::Text* value = Find(k8sNode.metadata.annotations, key);
  if (value == nullptr || value->empty()) {
    return {};
  }
  // A failed check yields the same "" as a missing annotation, so one bad value costs its own
  // field and the conversion goes on.
  if (Result<void> valid = check(*value); !valid) {
    log::WithError(valid.error()).Infof("Annotation %s=%s is invalid, ignoring it.", key, value->view());
    return {};
  }
  return std::string(value->view());
}

// The Kubernetes labels merged over the Node's, and remembered in its kube-labels annotation.
Result<void> MergeNerovaAndK8sLabels(const core::Node& k8sNode, internalapi::Node& node) {
  // Kubernetes wins on a shared key: with zone=a on the node and zone=b among the Node's labels,
  // the Node shows zone=a.
  for (const auto& [key, value] : k8sNode.metadata.labels) {
    node.metadata.labels[key] = value;
  }
  // The Kubernetes labels alone are encoded, not the merged map. RestoreNerovaLabels removes each
  // key recorded here, so encoding the merged map would make a write drop the Node's own labels
  // too.
  auto encoded = stdx::json::Encode(k8sNode.metadata.labels);
  if (!encoded) {
    log::WithError(encoded.error()).Error("Error marshalling node labels");
    return std::move(encoded).error();
  }
  node.metadata.annotations[K().kubeLabels] = std::move(*encoded);
  return Ok();
}

// The node's BGP address annotations first, then its InternalIP and ExternalIP addresses.
void FillAllAddresses(const core::Node& k8sNode, internalapi::Node& node) {
  // Gathered in a local list so that spec.addresses stays absent, rather than present and empty,
  // when nothing is found.
  std::vector<internalapi::NodeAddress> addresses;
  if (node.spec.bgp) {
    // These two have already passed their checks in K8sNodeToNerova and are copied as text, with
    // the type that marks them as the system's own. An address left empty by a failed check is
    // skipped.
    for (const std::string* address : {&node.spec.bgp->ipv4Address, &node.spec.bgp->ipv6Address}) {
      if (!address->empty()) {
        addresses.push_back({.address = *address, .type = std::string(internalapi::kNerovaNodeIP)});
      }
    }
  }
  for (const core::NodeAddress& address : k8sNode.status.addresses) {
    // Other address types, such as host names, are left out.
    if (address.type == core::kNodeExternalIP || address.type == core::kNodeInternalIP) {
      addresses.push_back({.address = address.address, .type = address.type});
    }
  }
  if (!addresses.empty()) {
    node.spec.addresses = std::move(addresses);
  }
}

// Reads the interface list from its JSON annotation. An annotation that is absent or does not
// decode leaves spec.interfaces absent, and neither case fails the conversion.
void FillAllInterfaces(const core::Node& k8sNode, internalapi::Node& node) {
  const stdx::compactstr::Text* annotation = Find(k8sNode.metadata.annotations, K().interfaces);
  if (annotation == nullptr) {
    return;
  }
  auto decoded = stdx::json::Decode<std::vector<internalapi::NodeInterface>>(*annotation);
  if (!decoded) {
    log::WithError(decoded.error()).Error("Failed to unmarshal node interface annotation");
    return;
  }
  for (internalapi::NodeInterface& iface : *decoded) {
    // An interface without an address list keeps it absent. The filtering below would otherwise
    // turn it into an empty list, which is a different value.
    if (!iface.addresses) {
      continue;
    }
    std::vector<std::string> kept;
    for (std::string& address : *iface.addresses) {
      if (!net::ParseIP(address)) {
        log::WithField("interface", iface.name).WithField("address", address).Error(
            "Invalid IP address in interface, skipping");
        continue;
      }
      kept.push_back(std::move(address));
    }
    iface.addresses = std::move(kept);
  }
  node.spec.interfaces = std::move(*decoded);
}

// The Node's labels without those that came from Kubernetes, and without kube-labels; node
// itself when it has no kube-labels.
Result<internalapi::Node> RestoreNerovaLabels(const internalapi::Node& node) {
  // Works on a copy because the caller's Node is const and must keep its merged labels.
  internalapi::Node restored = node;
  const stdx::compactstr::Text* annotation = Find(node.metadata.annotations, K().kubeLabels);
  if (annotation == nullptr || annotation->empty()) {
    return restored;
  }
  // A decoding error is returned, not skipped: without this list there is no telling which labels
  // came from Kubernetes, and they would be stored as the Node's own.
  auto k8sLabels = stdx::json::Decode<StringMap>(*annotation);
  if (!k8sLabels) {
    log::WithError(k8sLabels.error())
        .Error("Failed to unmarshal k8s node labels from " + K().kubeLabels + " annotation");
    return std::move(k8sLabels).error();
  }
  if (log::IsLevelEnabled(log::Level::kDebug)) {
    log::WithField("k8s", annotation->view()).Debug("Loaded label annotations");
  }
  // Example: kube-labels holds zone=a and arch=x, and the Node has zone=b and team=t. For zone a
  // warning is logged and the label removed, arch is no longer on the Node and is passed over, and
  // team is kept.
  for (const auto& [key, k8sValue] : *k8sLabels) {
    const auto it = restored.metadata.labels.find(key);
    if (it == restored.metadata.labels.end()) {
      continue;
    }
    if (it->second != k8sValue) {
      log::WithField("label", key.view())
          .WithField("newValue", it->second.view())
          .WithField("k8sValue", k8sValue.view())
          .Warning("Update to label that is shadowed by a Kubernetes label will be ignored.");
    }
    log::WithField("key", key.view()).Debug("Removing inherited k8s label");
    // Erasing here is sound because the loop walks the decoded list, not the map being changed. It
    // comes after the logging above, which still reads through the iterator.
    restored.metadata.labels.erase(it);
  }
  // The record describes one read and is rebuilt by the next, so it is removed before the Node's
  // annotations are stored.
  restored.metadata.annotations.erase(K().kubeLabels);
  return restored;
}

// Keeps the rule that an empty field has no annotation. It matches GetAnnotation, which gives ""
// for an absent key, so clearing a field and writing the Node removes the key from the node.
void SetOrRemove(StringMap& annotations, const std::string& key, const std::string& value) {
  if (value.empty()) {
    annotations.erase(key);
  } else {
    annotations[key] = value;
  }
}

// The Node's owned fields, its labels already restored, written into k8sNode's annotations.
core::Node MergeRestoredNode(const internalapi::Node& restored, core::Node k8sNode);

// Create and Delete are refused without using the clientset. The other calls convert with the same
// usePodCIDR_, so a node looks alike whether it came from Get, List, Watch or the reply to an
// Update.
class NodeClient final : public K8sResourceClient {
 public:
  NodeClient(ClientsetPtr clientset, bool usePodCIDR) : clientset_(std::move(clientset)), usePodCIDR_(usePodCIDR) {}

  Result<model::KVPair> Create(const Context&, model::KVPair& kv) override {
    return internal::Refused(log::Level::kWarning, "Operation Create is not supported on Node type", "Create",
                             kv.key);
  }
  Result<model::KVPair> Delete(const Context&, const model::Key& key, std::string_view,
                               const std::optional<std::string>&) override {
    return internal::Refused(log::Level::kWarning, "Operation Delete is not supported on Node type", "Delete", key);
  }
  // Goes through Delete, so it ends in the same refusal.
  Result<model::KVPair> DeleteKVP(const Context& ctx, model::KVPair& kv) override {
    return Delete(ctx, kv.key, kv.revision, kv.uid);
  }
  Result<void> EnsureInitialized() override { return Ok(); }

  // Restores the labels, fetches the current node, merges into its annotations, writes it through
  // the status subresource and converts the server's reply. The node is chosen by the pair's key;
  // the name inside the value is not consulted.
  Result<model::KVPair> Update(const Context& ctx, model::KVPair& kv) override {
    log::Debug("Received Update request on Node type");
    NEROVA_TRY(const model::ResourceKey* key, internal::ResourceKeyOf(kv.key));
    const auto* node = kv.value.Get<internalapi::Node>();
    if (node == nullptr) {
      return Error::New(fmt::format("value is not a Node: {}", kv.key.String()));
    }
    // The labels are restored first, so that a kube-labels that does not decode sends nothing.
    NEROVA_TRY(const internalapi::Node restored, RestoreNerovaLabels(*node));
    const client::NodeClient nodes = clientset_->Nodes();
    // The raw form holds the document beside its typed view. The typed view feeds the merge and
    // the document is what is sent back, so fields the typed view does not model survive.
    auto current = nodes.GetRaw(ctx, key->name);
    if (!current) {
      return K8sErrorToNerova(std::move(current).error(), kv.key);
    }
    const core::Node merged = MergeRestoredNode(restored, current->typed);
    // Of the merged node just the annotations are carried over; the rest of it is a working copy
    // that is thrown away.
    NEROVA_CHECK(current->SetAnnotations(merged.metadata.annotations));
    auto written = nodes.UpdateStatusRaw(ctx, *current);
    if (!written) {
      log::WithError(written.error()).Info("Error updating Node resource");
      return K8sErrorToNerova(std::move(written).error(), kv.key);
    }
    // Built from the reply, not from the input, so the returned pair has the revision after the
    // write, with Kubernetes labels and kube-labels merged in afresh.
    auto pair = K8sNodeToNerova(written->typed, usePodCIDR_);
    if (!pair) {
      log::Errorf("Failed to parse returned Node after call to update %+v", written->typed.metadata.name);
      return std::move(pair).error();
    }
    return std::move(*pair);
  }

  // The revision goes to the server as the resourceVersion; an empty one asks for the most recent
  // state.
  Result<model::KVPair> Get(const Context& ctx, const model::Key& key, std::string_view revision) override {
    log::Debug("Received Get request on Node type");
    NEROVA_TRY(const model::ResourceKey* resourceKey, internal::ResourceKeyOf(key));
    auto node = clientset_->Nodes().Get(ctx, resourceKey->name, {.resourceVersion = std::string(revision)});
    if (!node) {
      return K8sErrorToNerova(std::move(node).error(), key);
    }
    // This can fail although the request succeeded, for example on a pod CIDR that does not parse
    // when usePodCIDR_ is set.
    auto pair = K8sNodeToNerova(*node, usePodCIDR_);
    if (!pair) {
      log::WithError(pair.error()).Error("Couldn't convert k8s node.");
    }
    return pair;
  }

  Result<model::KVPairList> List(const Context& ctx, const model::ListInterface& list,
                                 std::string_view revision) override {
    const log::Entry logCxt = log::WithField("Resource", "Node");
    logCxt.Debug("Received List request");
    NEROVA_TRY(const model::ResourceListOptions* options, internal::ResourceListOptionsOf(list));
    const client::NodeClient nodes = clientset_->Nodes();
    const std::string name = options->name;
    // Fetches one page; PagedList supplies the context and paging options. The lambda borrows
    // nodes and name from this call's frame, so it must not be kept after List returns.
    const PageFunc<core::NodeList> page = [&](const Context& pageCtx, const client::ListOptions& pageOptions) {
      return nodes.List(pageCtx, internal::Named(pageOptions, name));
    };
    return PagedList<core::NodeList>(ctx, logCxt, revision, list, ToPairs(), page);
  }

  Result<api::WatchPtr> Watch(const Context& ctx, const model::ListInterface& list,
                              const api::WatchOptions& watchOptions) override {
    NEROVA_TRY(const model::ResourceListOptions* options, internal::ResourceListOptionsOf(list));
    if (!options->name.empty()) {
      log::WithField("name", options->name).Debug("Watching a single node");
    }
    auto k8sWatch = clientset_->Nodes().Watch(
        ctx, internal::K8sWatchOptions(watchOptions.revision, watchOptions.allowWatchBookmarks, options->name));
    if (!k8sWatch) {
      return K8sErrorToNerova(std::move(k8sWatch).error(), list);
    }
    // The converter takes over the Kubernetes watch and applies the same conversion as List to the
    // nodes in its events.
    return NewK8sWatcherConverterOneToMany<core::Node>(ctx, "Node", ToPairs(), std::move(*k8sWatch));
  }

 private:
  // Adapts the one-node conversion to the list-valued form that List and Watch expect. The flag is
  // copied into the lambda instead of capturing this, so the converter holds no pointer to the
  // client.
  ConvertK8sResourceToKVPairs<core::Node> ToPairs() const {
    return internal::OnePair<core::Node>(
        [usePodCIDR = usePodCIDR_](const core::Node& node) { return K8sNodeToNerova(node, usePodCIDR); });
  }

  ClientsetPtr clientset_;
  bool usePodCIDR_;
};

}  // namespace

std::string NodeAnnotation(std::string_view name) {
  std::string key(::nerova::api::constants::kAnnotationDomain);
  key += '/';
  key += name;
  return key;
}

Result<std::string> StaticTunnelAddress(std::string_view nodeName, std::string_view podCIDR) {
  auto parsed = net::ParseCIDR(podCIDR);
  if (!parsed) {
    log::Warningf("Invalid pod CIDR for node: %s, %s", nodeName, podCIDR);
    return std::move(parsed).error();
  }
  const net::IP ip = parsed->ip.To4();
  if (ip.IsEmpty()) {
    log::WithField("podCIDR", podCIDR).Info("Cannot pick an IPv4 tunnel address from the given CIDR");
    return std::string();
  }
  // b is a view into ip, so ip has to stay alive until the new address is built.
  const std::span<const uint8_t> b = ip.Bytes();
  return net::IP::V4(b[0], b[1], b[2], static_cast<uint8_t>(b[3] + 1)).String();
}

// Builds the Node in an order that matters: stored metadata before the Kubernetes labels, and the
// BGP part before the address list that reads it. Annotation values that fail their checks are
// dropped, while label encoding and pod CIDR errors end the conversion.
Result<model::KVPair> K8sNodeToNerova(const core::Node& k8sNode, bool usePodCIDR) {
  const Keys& keys = K();
  internalapi::Node node;
  node.typeMeta = {.kind = std::string(internalapi::kKindNode), .apiVersion = std::string(::nerova::api::constants::kGroupVersion)};
  node.metadata.name = k8sNode.metadata.name;
  // Comes before the label merge, so that Kubernetes labels are laid over the stored ones and
  // kube-labels is added to the stored annotations.
  SetNerovaMetadataFromK8sAnnotations(node.metadata, k8sNode.metadata);
  if (Result<void> merged = MergeNerovaAndK8sLabels(k8sNode, node); !merged) {
    log::WithError(merged.error()).Error("Failed to merge Nerova and Kubernetes labels.");
    return std::move(merged).error();
  }

  // Filled as a local and attached further down if anything was set, so a node without BGP
  // annotations has no spec.bgp at all.
  internalapi::NodeBGPSpec bgp;
  bgp.ipv4Address = GetAnnotation(k8sNode, keys.ipv4Address, net::ValidateCIDRv4);
  bgp.ipv6Address = GetAnnotation(k8sNode, keys.ipv6Address, net::ValidateCIDRv6);
  bgp.routeReflectorClusterID = GetAnnotation(k8sNode, keys.routeReflectorClusterID, net::ValidateIPv4Network);
  // Parsed here instead of through GetAnnotation because the field is an optional number, not
  // text. A value that does not parse leaves it unset.
  if (const stdx::compactstr::Text* asNumber = Find(k8sNode.metadata.annotations, keys.asNumber)) {
    auto parsed = ::nerova::api::numorstring::ASNumberFromString(*asNumber);
    if (parsed) {
      bgp.asNumber = *parsed;
    } else {
      log::WithError(parsed.error()).Infof("failed to read node AS number from annotation: %s", keys.asNumber);
    }
  }
  node.spec.orchRefs = std::vector<internalapi::OrchRef>{
      {.nodeName = k8sNode.metadata.name, .orchestrator = std::string(internalapi::kOrchestratorKubernetes)}};

  internalapi::NodeWireguardSpec wireguard;
  // Looked up early because it serves twice: its presence decides on the WireGuard address below,
  // and its text becomes the status key. The pointer refers into k8sNode, which does not change
  // here.
  const stdx::compactstr::Text* wireguardKey = Find(k8sNode.metadata.annotations, keys.wireguardPublicKey);
  // With usePodCIDR set but no pod CIDR on the node, the addresses come from the annotations as if
  // the flag were off.
  if (usePodCIDR && !k8sNode.spec.podCIDR.empty()) {
    // An unparsable pod CIDR returns from the whole conversion here. An IPv6 one gives "" and the
    // conversion continues.
    NEROVA_TRY(bgp.ipv4IPIPTunnelAddr, StaticTunnelAddress(k8sNode.metadata.name, k8sNode.spec.podCIDR));
    if (wireguardKey != nullptr && !wireguardKey->empty()) {
      wireguard.interfaceIPv4Address = bgp.ipv4IPIPTunnelAddr;
    }
  } else {
    bgp.ipv4IPIPTunnelAddr = GetAnnotation(k8sNode, keys.ipv4IPIPTunnelAddr, net::ValidateIPv4Network);
    wireguard.interfaceIPv4Address = GetAnnotation(k8sNode, keys.ipv4WireguardInterfaceAddr, net::ValidateIPv4Network);
    wireguard.interfaceIPv6Address = GetAnnotation(k8sNode, keys.ipv6WireguardInterfaceAddr, net::ValidateIPv6Network);
  }
  // Compared with a default value, so a single non-empty field is enough to attach the whole part.
  // MergeRestoredNode treats an absent part like one whose fields are all empty.
  if (bgp != internalapi::NodeBGPSpec{}) {
    node.spec.bgp = std::move(bgp);
  }
  if (wireguard != internalapi::NodeWireguardSpec{}) {
    node.spec.wireguard = std::move(wireguard);
  }

  node.spec.ipv4VXLANTunnelAddr = GetAnnotation(k8sNode, keys.ipv4VXLANTunnelAddr, net::ValidateIPv4Network);
  node.spec.vxlanTunnelMACAddr = GetAnnotation(k8sNode, keys.vxlanTunnelMACAddr, net::ValidateMAC);
  node.spec.ipv6VXLANTunnelAddr = GetAnnotation(k8sNode, keys.ipv6VXLANTunnelAddr, net::ValidateIPv6Network);
  node.spec.vxlanTunnelMACAddrV6 = GetAnnotation(k8sNode, keys.vxlanTunnelMACAddrV6, net::ValidateMAC);

  node.status.wireguardPublicKey = wireguardKey != nullptr ? std::string(wireguardKey->view()) : std::string();
  if (const stdx::compactstr::Text* v6 = Find(k8sNode.metadata.annotations, keys.wireguardPublicKeyV6)) {
    node.status.wireguardPublicKeyV6 = std::string(v6->view());
  }
  if (!k8sNode.spec.podCIDRs.empty()) {
    node.status.podCIDRs = k8sNode.spec.podCIDRs;
  }
  // Must follow the assignment of spec.bgp, whose addresses it puts at the head of the list.
  FillAllAddresses(k8sNode, node);
  FillAllInterfaces(k8sNode, node);

  model::KVPair pair{.key = model::ResourceKey{.name = k8sNode.metadata.name, .kind = std::string(internalapi::kKindNode)},
                     .revision = k8sNode.metadata.resourceVersion};
  // The pair's UID stays unset, rather than set to an empty text, when the node has none.
  if (!k8sNode.metadata.uid.empty()) {
    pair.uid = k8sNode.metadata.uid;
  }
  pair.value = model::Value::Make(std::move(node));
  return pair;
}

// The whole write conversion in one call, without a client. Update runs the same two steps
// separately so that label errors surface before it sends its first request.
Result<core::Node> MergeNerovaNodeIntoK8sNode(const internalapi::Node& node, core::Node k8sNode) {
  NEROVA_TRY(const internalapi::Node restored, RestoreNerovaLabels(node));
  return MergeRestoredNode(restored, std::move(k8sNode));
}

namespace {

// Expects a Node that has been through RestoreNerovaLabels; otherwise labels inherited from
// Kubernetes would be stored as its own. It works on its own copy of k8sNode, and annotations
// whose keys it does not own are carried along.
core::Node MergeRestoredNode(const internalapi::Node& restored, core::Node k8sNode) {
  const Keys& keys = K();
  SetK8sAnnotationsFromNerovaMetadata(k8sNode.metadata, restored.metadata);

  StringMap& annotations = k8sNode.metadata.annotations;
  const internalapi::NodeSpec& spec = restored.spec;
  SetOrRemove(annotations, keys.ipv4VXLANTunnelAddr, spec.ipv4VXLANTunnelAddr);
  SetOrRemove(annotations, keys.vxlanTunnelMACAddr, spec.vxlanTunnelMACAddr);
  SetOrRemove(annotations, keys.ipv6VXLANTunnelAddr, spec.ipv6VXLANTunnelAddr);
  SetOrRemove(annotations, keys.vxlanTunnelMACAddrV6, spec.vxlanTunnelMACAddrV6);
  // Both branches must cover the same keys. A BGP field added to the first but not to the second
  // would leave its old annotation behind once spec.bgp is gone.
  if (spec.bgp) {
    SetOrRemove(annotations, keys.ipv4Address, spec.bgp->ipv4Address);
    SetOrRemove(annotations, keys.ipv4IPIPTunnelAddr, spec.bgp->ipv4IPIPTunnelAddr);
    SetOrRemove(annotations, keys.ipv6Address, spec.bgp->ipv6Address);
    // Written as the plain number whatever form was read: a dotted "1.10" is 1 * 65536 + 10 and
    // goes back as "65546". An unset number becomes "", which removes the key.
    SetOrRemove(annotations, keys.asNumber,
                spec.bgp->asNumber ? std::to_string(spec.bgp->asNumber->Value()) : std::string());
    SetOrRemove(annotations, keys.routeReflectorClusterID, spec.bgp->routeReflectorClusterID);
  } else {
    for (const std::string* key : {&keys.ipv4Address, &keys.ipv4IPIPTunnelAddr, &keys.ipv6Address, &keys.asNumber,
                                   &keys.routeReflectorClusterID}) {
      annotations.erase(*key);
    }
  }
  if (spec.wireguard) {
    SetOrRemove(annotations, keys.ipv4WireguardInterfaceAddr, spec.wireguard->interfaceIPv4Address);
    SetOrRemove(annotations, keys.ipv6WireguardInterfaceAddr, spec.wireguard->interfaceIPv6Address);
  } else {
    annotations.erase(keys.ipv4WireguardInterfaceAddr);
    annotations.erase(keys.ipv6WireguardInterfaceAddr);
  }
  SetOrRemove(annotations, keys.wireguardPublicKey, restored.status.wireguardPublicKey);
  SetOrRemove(annotations, keys.wireguardPublicKeyV6, restored.status.wireguardPublicKeyV6);
  // Absent and empty differ here: no list removes the annotation, while an empty list is written
  // as "[]" and reads back as an empty list. An encoding error is logged and does not fail the
  // merge.
  if (spec.interfaces) {
    auto encoded = stdx::json::Encode(*spec.interfaces);
    if (encoded) {
      annotations[keys.interfaces] = std::move(*encoded);
    } else {
      log::WithError(encoded.error()).Error("Error serializing interfaces");
    }
  } else {
    annotations.erase(keys.interfaces);
  }
  return k8sNode;
}

}  // namespace

// The client keeps its own clientset pointer, and the flag is fixed for its lifetime.
K8sResourceClientPtr NewNodeClient(ClientsetPtr clientset, bool usePodCIDR) {
  return std::make_unique<NodeClient>(std::move(clientset), usePodCIDR);
}

}  // namespace nerova::backend::k8s::resources
