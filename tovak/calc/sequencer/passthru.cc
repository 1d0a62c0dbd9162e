/*
 * Translates datastore updates into calls on a PassthruCallbacks receiver, through two handlers
 * registered on the all-updates dispatcher. One branches on the key's type and, for resources, on
 * the kind; the other takes only Profile resources and decides by the profile's name. An update
 * without a value is a deletion and becomes a remove call, except that the default BGP
 * configuration is then passed on as a null pointer. Only the node branch remembers what it sent;
 * the others forward repeats as they come.
 */
#include "tovak/calc/sequencer/passthru.h"

#include "api/bgp_configuration.h"
#include "api/profile.h"
#include "lib/backend/k8s/conversion/profile.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/values.h"
#include "lib/resources/node_address.h"
#include "platform/log/log.h"
#include "tovak/types/types.h"

namespace nerova::tovak::calc {

namespace log = platform::log;
namespace model = backend::model;
namespace core = platform::k8s::core;
using apis::internalapi::Node;
using backend::api::Update;

namespace {

// Removed from the keys of a service account's labels: "pnsa.team" is sent as "team".
constexpr std::string_view kServiceAccountLabelPrefix = "pnsa.";
constexpr std::string_view kNamespaceLabelPrefix = "pnns.";

// A profile's labels to apply, the prefix removed from the keys that start with it.
google::protobuf::Map<std::string, std::string> StripLabelPrefix(const api::Profile* profile,
                                                                 std::string_view prefix) {
  google::protobuf::Map<std::string, std::string> labels;
  // With no profile or no labels the result is an empty map, and the caller's update still goes
  // out, without labels.
  if (profile == nullptr || !profile->spec.labelsToApply) {
    return labels;
  }
  for (const auto& [k, v] : *profile->spec.labelsToApply) {
    std::string_view key(k);
    // A key without the prefix is kept whole, so "pnns.env" stays as it is under the prefix
    // "pnsa.". If "pnsa.team" and "team" are both present they end up as one entry, and the one
    // visited later wins.
    if (key.starts_with(prefix)) {
      key.remove_prefix(prefix.size());
    }
    labels[std::string(key)] = std::string(std::string_view(v));
  }
  return labels;
}

}  // namespace

std::pair<std::string, bool> ParseCIDRKeepingAddress(std::string_view text) {
  Result<net::ParsedCIDR> parsed = net::ParseCIDR(text);
  if (!parsed) {
    return {std::string(), false};
  }
  return {net::IPNet(parsed->ip, parsed->net.mask).String(), true};
}

std::string ExtractNodeAddress(const Node& node, int ipVersion) {
  if (node.spec.bgp) {
    const std::string& address = ipVersion == 4 ? node.spec.bgp->ipv4Address : node.spec.bgp->ipv6Address;
    if (!address.empty()) {
      auto [cidr, ok] = ParseCIDRKeepingAddress(address);
      if (ok) {
        return cidr;
      }
      // A malformed address only warns, and the search goes on in the node's address list, just as
      // it does without a warning for an empty one.
      log::WithFields({{"ipVersion", ipVersion}, {"address", address}}).Warn("Ignoring Node BGP address: not a CIDR");
    }
  }
  // The whole list is searched for an InternalIP before any ExternalIP is considered, so the order
  // of the two types in the list does not matter.
  std::optional<resources::NodeAddressMatch> match = resources::FindNodeAddress(node, "InternalIP", ipVersion);
  if (!match) {
    match = resources::FindNodeAddress(node, "ExternalIP", ipVersion);
  }
  if (!match) {
    return {};
  }
  return net::IPNet(match->ip, match->cidr.mask).String();
}

pb::ServiceUpdate KubernetesServiceToProto(const core::Service& service) {
  pb::ServiceUpdate msg;
  msg.set_name(service.metadata.name);
  msg.set_namespace_(service.metadata.namespaceName);
  msg.set_type(service.spec.type);
  for (const std::string& ip : service.spec.clusterIPs) {
    msg.add_cluster_ips(ip);
  }
  msg.set_loadbalancer_ip(service.spec.loadBalancerIP);
  for (const std::string& ip : service.spec.externalIPs) {
    msg.add_external_ips(ip);
  }
  for (const core::ServicePort& port : service.spec.ports) {
    pb::ServicePort* p = msg.add_ports();
    // The comparison is exact. An empty protocol, which Kubernetes defines as TCP, and any other
    // spelling such as "tcp" are sent as "TCP".
    p->set_protocol(port.protocol == "UDP" || port.protocol == "SCTP" ? port.protocol : std::string("TCP"));
    p->set_port(port.port);
    p->set_nodeport(port.nodePort);
  }
  for (const core::LoadBalancerIngress& ingress : service.status.loadBalancer.ingress) {
    // A load balancer may publish only a hostname; such an entry has no address and would
    // otherwise add an empty string to the list.
    if (!ingress.ip.empty()) {
      msg.add_loadbalancer_ingress_ips(ingress.ip);
    }
  }
  return msg;
}

void DataplanePassthru::RegisterWith(const dispatcher::Dispatchers& dispatchers) {
  dispatcher::Dispatcher& root = dispatchers.AllUpdates();
  // One handler serves all three key types, since OnUpdate tells them apart again. It captures
  // this, so the object must outlive the dispatcher's use of it.
  auto handler = [this](const Update& u) { return OnUpdate(u); };
  root.Register(model::IPPoolKey{}, handler);
  root.Register(model::WireguardKey{}, handler);
  root.Register(model::ResourceKey{}, handler);
}

bool DataplanePassthru::OnUpdate(const Update& update) {
  if (const auto* pool = update.key.Get<model::IPPoolKey>()) {
    if (auto value = update.value.Shared<model::IPPool>()) {
      log::Debugf("Passing-through IPPool update %v", pool->String());
      callbacks_->OnIPPoolUpdate(*pool, std::move(value));
    } else {
      log::Debugf("Passing-through IPPool deletion %v", pool->String());
      callbacks_->OnIPPoolRemove(*pool);
    }
  } else if (const auto* wg = update.key.Get<model::WireguardKey>()) {
    if (auto value = update.value.Shared<model::Wireguard>()) {
      callbacks_->OnWireguardUpdate(wg->nodeName, std::move(value));
    } else {
      callbacks_->OnWireguardRemove(wg->nodeName);
    }
  } else if (const auto* res = update.key.Get<model::ResourceKey>()) {
    if (res->kind == "BGPConfiguration") {
      // Configurations under other names, such as "node.x", are dropped. On deletion the receiver
      // gets a null pointer in place of a configuration, as there is no separate remove call.
      if (res->name == "default") {
        callbacks_->OnGlobalBGPConfigUpdate(update.value.Get<api::BGPConfiguration>());
      }
    } else if (res->kind == "KubernetesService") {
      if (const auto* service = update.value.Get<core::Service>()) {
        callbacks_->OnServiceUpdate(std::make_shared<const pb::ServiceUpdate>(KubernetesServiceToProto(*service)));
      } else {
        // A deletion carries no service, so the name and namespace have to come from the key.
        pb::ServiceRemove remove;
        remove.set_name(res->name);
        remove.set_namespace_(res->namespaceName);
        callbacks_->OnServiceRemove(std::make_shared<const pb::ServiceRemove>(std::move(remove)));
      }
    } else if (res->kind == "Node") {
      OnNodeUpdate(res->name, update.value.Get<Node>());
    } else {
      log::Debugf("Ignoring update for resource: %v", res->String());
    }
  }
  return false;
}

// Sends a node's host metadata when it differs from what was last sent for that name, and a
// removal only for a node in nodeInfo_, so that every removal follows an earlier update.
void DataplanePassthru::OnNodeUpdate(const std::string& name, const Node* node) {
  auto previous = nodeInfo_.find(name);
  const bool hadPrevious = previous != nodeInfo_.end();
  // A BGP section present but empty stands for a node without host metadata.
  if (node == nullptr || (node->spec.bgp && *node->spec.bgp == apis::internalapi::NodeBGPSpec{})) {
    if (hadPrevious) {
      // Erasing invalidates the iterator, so nothing after this line may use previous.
      nodeInfo_.erase(previous);
      callbacks_->OnHostMetadataRemove(name);
    }
    return;
  }
  HostInfo info;
  // Either address may come out empty; the metadata is stored and sent all the same.
  info.ip4Addr = ExtractNodeAddress(*node, 4);
  info.ip6Addr = ExtractNodeAddress(*node, 6);
  for (const auto& [k, v] : node->metadata.labels) {
    info.labels.emplace(std::string(k), std::string(std::string_view(v)));
  }
  if (node->spec.bgp && node->spec.bgp->asNumber) {
    info.asnumber = node->spec.bgp->asNumber->String();
  }
  // Compares just the extracted addresses, labels and AS number, so a change to other parts of the
  // node sends nothing.
  if (hadPrevious && previous->second == info) {
    return;
  }
  nodeInfo_.insert_or_assign(name, info);
  callbacks_->OnHostMetadataUpdate(name, info);
}

void ProfileDecoder::RegisterWith(const dispatcher::Dispatchers& dispatchers) {
  dispatcher::Dispatcher& root = dispatchers.AllUpdates();
  root.Register(model::ResourceKey{}, [this](const Update& u) { return OnUpdate(u); });
}

// Tries the name as a service account first, then as a namespace; a profile that is neither is
// ignored.
bool ProfileDecoder::OnUpdate(const Update& update) {
  const auto* key = update.key.Get<model::ResourceKey>();
  // Registration is by key type, so resources of other kinds arrive here too and must be turned
  // away.
  if (key == nullptr || key->kind != "Profile") {
    return false;
  }
  const auto* profile = update.value.Get<api::Profile>();
  namespace conversion = backend::k8s::conversion;
  if (Result<conversion::ServiceAccountName> sa = conversion::ProfileNameToServiceAccount(key->name)) {
    types::ServiceAccountID id{.namespaceName = sa->namespaceName, .name = sa->name};
    // Deletion is judged by the missing value and not by a null profile, which StripLabelPrefix
    // accepts and turns into no labels.
    if (!update.value.HasValue()) {
      callbacks_->OnServiceAccountRemove(id);
      return false;
    }
    pb::ServiceAccountUpdate msg;
    msg.mutable_id()->set_namespace_(id.namespaceName);
    msg.mutable_id()->set_name(id.name);
    *msg.mutable_labels() = StripLabelPrefix(profile, kServiceAccountLabelPrefix);
    callbacks_->OnServiceAccountUpdate(std::make_shared<const pb::ServiceAccountUpdate>(std::move(msg)));
  } else if (Result<std::string> ns = conversion::ProfileNameToNamespace(key->name)) {
    types::NamespaceID id{.name = *ns};
    if (!update.value.HasValue()) {
      callbacks_->OnNamespaceRemove(id);
      return false;
    }
    pb::NamespaceUpdate msg;
    msg.mutable_id()->set_name(id.name);
    *msg.mutable_labels() = StripLabelPrefix(profile, kNamespaceLabelPrefix);
    callbacks_->OnNamespaceUpdate(std::make_shared<const pb::NamespaceUpdate>(std::move(msg)));
  } else {
    log::Debugf("Ignoring profile %v: neither a namespace nor a service account", key->name);
  }
  return false;
}

}  // namespace nerova::tovak::calc
