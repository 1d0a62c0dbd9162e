/*
 * Keeps an index from service addresses and node ports to service port names, and answers lookups
 * from it. Resource updates arrive through the dispatcher callback, which takes the write lock and
 * lets the indexer add or withdraw one service's entries. Each key holds a list with one entry per
 * service, and a lookup merges that list into a single answer. The specs are stored as well,
 * because withdrawing a service means replaying the spec it was indexed with.
 */
#include "tovak/calc/lookups/service_lookups_cache.h"

#include "lib/net/ip.h"
#include "platform/log/log.h"

#include <algorithm>
#include <mutex>

namespace nerova::tovak::calc {

namespace log = platform::log;
namespace model = backend::model;
namespace core = platform::k8s::core;

std::optional<IPBytes> IPStringToArray(std::string_view text) {
  text = text.substr(0, text.find('/'));
  if (text.empty() || text == core::kClusterIPNone) {
    return std::nullopt;
  }
  auto parsed = net::ParseCIDROrIP(text);
  if (!parsed) {
    return std::nullopt;
  }
  return IPToArray(parsed->ip);
}

std::optional<IPBytes> IPToArray(const net::IP& ip) {
  const net::IP ip16 = ip.To16();
  if (ip16.Size() != 16) {
    return std::nullopt;
  }
  IPBytes out{};
  std::copy(ip16.Bytes().begin(), ip16.Bytes().end(), out.begin());
  return out;
}

Result<LookupsCacheMetrics> RegisterLookupsCacheMetrics(prometheus::Registry& registry) {
  NEROVA_TRY(auto* endpoints,
             registry.RegisterGauge({.name = "tovak_collector_lookupcache_endpoints",
                                     .help = "Total number of entries currently residing in the endpoints lookup cache."}));
  NEROVA_TRY(auto* networkSets,
             registry.RegisterGauge(
                 {.name = "tovak_collector_lookupcache_networksets",
                  .help = "Total number of entries currently residing in the network set lookup cache."}));
  NEROVA_TRY(auto* services,
             registry.RegisterGauge({.name = "tovak_collector_lookupcache_services",
                                     .help = "Total number of entries currently residing in the services lookup cache."}));
  // Adding with no labels gives each family a single series. The family owns the gauge, so these
  // pointers are borrowed.
  return LookupsCacheMetrics{
      .endpoints = &endpoints->Add({}), .networkSets = &networkSets->Add({}), .services = &services->Add({})};
}

// The comparison is case-sensitive, and all unknown texts share the number 0, which ProtocolText
// turns back into the empty text.
int ProtocolNumber(std::string_view protocol) {
  if (protocol == "TCP") return 6;
  if (protocol == "UDP") return 17;
  if (protocol == "SCTP") return 132;
  return 0;
}

namespace {

std::string ProtocolText(int proto) {
  switch (proto) {
    case 6:
      return "TCP";
    case 17:
      return "UDP";
    case 132:
      return "SCTP";
    default:
      return "";
  }
}

// Records name under key; a different name already there becomes "*".
template <class Map, class Key>
void RecordName(Map& names, const Key& key, const std::string& name) {
  auto [it, inserted] = names.try_emplace(key, name);
  if (!inserted && it->second != name) {
    it->second = "*";
  }
}

// Does not look for duplicates, so each call must be paired with one RemoveFrom of an equal name.
template <class Map, class Key>
void AddTo(Map& index, const Key& key, ServicePortName name) {
  index[key].push_back(std::move(name));
}

// Removes at most one entry, found by comparing all four fields. An emptied list is erased with
// its key, so the index does not keep keys of departed services.
template <class Map, class Key>
void RemoveFrom(Map& index, const Key& key, const ServicePortName& name) {
  auto it = index.find(key);
  if (it == index.end()) {
    return;
  }
  auto& list = it->second;
  if (auto pos = std::find(list.begin(), list.end(), name); pos != list.end()) {
    list.erase(pos);
  }
  if (list.empty()) {
    index.erase(it);
  }
}

// Reduces several services on one key to one answer, replacing each differing field by "*" on its
// own. For example, ns1/a port "http" and ns1/b port "http" give namespace "ns1", name "*" and
// port "http". The protocol needs no check, because it is part of the key and so equal throughout
// the list.
std::optional<ServicePortName> Merge(const std::vector<ServicePortName>* list) {
  if (list == nullptr || list->empty()) {
    return std::nullopt;
  }
  ServicePortName answer = list->front();
  for (size_t i = 1; i < list->size(); ++i) {
    const auto& other = (*list)[i];
    if (other.name != answer.name) answer.name = "*";
    if (other.port != answer.port) answer.port = "*";
    if (other.namespaceName != answer.namespaceName) answer.namespaceName = "*";
  }
  return answer;
}

// The pointer refers into the map and is good only until the map next changes.
template <class Map, class Key>
const std::vector<ServicePortName>* Find(const Map& index, const Key& key) {
  auto it = index.find(key);
  return it == index.end() ? nullptr : &it->second;
}

}  // namespace

// Adding and removing share this path. The entries depend on nothing but the key and the spec, so
// a removal with the stored spec rebuilds exactly the names that the earlier add inserted; a
// removal with a newer spec would miss some and leave them behind.
void ServiceAddrIndexer::HandleService(const model::ResourceKey& key, const core::ServiceSpec& spec, bool add) {
  std::vector<IPBytes> addrs;
  for (const auto* list : {&spec.clusterIPs, &spec.externalIPs}) {
    for (const auto& text : *list) {
      // Headless "None" and unreadable addresses are skipped; the service's node ports are indexed
      // all the same.
      if (auto ip = IPStringToArray(text)) {
        addrs.push_back(*ip);
      }
    }
  }
  // Local to this service, so that one service's ports on one key merge into one entry.
  absl::flat_hash_map<IPPortProtoKey, std::string> byAddr;
  absl::flat_hash_map<PortProtoKey, std::string> byNodePort;
  for (const auto& port : spec.ports) {
    const int proto = ProtocolNumber(port.protocol);
    // Every port is combined with every address: two addresses with port 53 on UDP and TCP give
    // four keys.
    for (const auto& ip : addrs) {
      RecordName(byAddr, IPPortProtoKey{.ip = ip, .port = port.port, .proto = proto}, port.name);
    }
    RecordName(byNodePort, PortProtoKey{.port = port.nodePort, .proto = proto}, port.name);
  }
  auto portName = [&](const std::string& name, int proto) {
    return ServicePortName{
        .namespaceName = key.namespaceName, .name = key.name, .port = name, .protocol = ProtocolText(proto)};
  };
  for (const auto& [k, name] : byAddr) {
    add ? AddTo(ipPortProtoToServices_, k, portName(name, k.proto))
        : RemoveFrom(ipPortProtoToServices_, k, portName(name, k.proto));
  }
  for (const auto& [k, name] : byNodePort) {
    add ? AddTo(nodePortServices_, k, portName(name, k.proto)) : RemoveFrom(nodePortServices_, k, portName(name, k.proto));
  }
}

void ServiceAddrIndexer::AddOrUpdateService(const model::ResourceKey& key, const core::Service& service) {
  auto it = services_.find(key);
  if (it != services_.end()) {
    if (it->second == service.spec) {
      return;
    }
    // Withdraws by the old spec, which is why services_ is overwritten only afterwards.
    HandleService(key, it->second, /*add=*/false);
  }
  HandleService(key, service.spec, /*add=*/true);
  services_.insert_or_assign(key, service.spec);
}

void ServiceAddrIndexer::RemoveService(const model::ResourceKey& key) {
  auto it = services_.find(key);
  if (it == services_.end()) {
    return;
  }
  // The stored spec is needed to find the entries, so it is erased last.
  HandleService(key, it->second, /*add=*/false);
  services_.erase(it);
}

std::optional<ServicePortName> ServiceAddrIndexer::AddressLookup(const IPBytes& ip, int port, int proto) const {
  return Merge(Find(ipPortProtoToServices_, IPPortProtoKey{.ip = ip, .port = port, .proto = proto}));
}

std::optional<ServicePortName> ServiceAddrIndexer::NodePortLookup(int port, int proto) const {
  return Merge(Find(nodePortServices_, PortProtoKey{.port = port, .proto = proto}));
}

// Points into services_, so the caller must copy the spec before the map can change.
const core::ServiceSpec* ServiceAddrIndexer::Spec(const model::ResourceKey& key) const {
  auto it = services_.find(key);
  return it == services_.end() ? nullptr : &it->second;
}

void ServiceLookupsCache::RegisterWith(const dispatcher::Dispatchers& dispatchers) {
  dispatcher::Dispatcher& allUpdates = dispatchers.AllUpdates();
  // The callback captures this, so the cache must stay alive for as long as the dispatcher can
  // deliver updates.
  allUpdates.Register(model::ResourceKey{}, [this](const backend::api::Update& u) { return OnResourceUpdate(u); });
}

bool ServiceLookupsCache::OnResourceUpdate(const backend::api::Update& update) {
  const auto* key = update.key.Get<model::ResourceKey>();
  if (key == nullptr) {
    log::Errorf("Ignoring unexpected update: %v %#v", update.key.String(), update.key.String());
    return false;
  }
  if (key->kind != model::kKindKubernetesService) {
    return false;
  }
  // Taken only after the kind check, so updates for other resources do not hold up the lookups.
  std::unique_lock guard(mutex_);
  // An update without a value is a deletion.
  if (update.value) {
    const auto* service = update.value.Get<core::Service>();
    // A value of the wrong type leaves the service's earlier entries as they were.
    if (service == nullptr) {
      log::Errorf("Ignoring unexpected update: %v %#v", key->String(), std::string(update.value.TypeName()));
      return false;
    }
    suh_.AddOrUpdateService(*key, *service);
  } else {
    suh_.RemoveService(*key);
  }
  if (gauge_ != nullptr) {
    // Counts services, not index keys, so a service with many ports and addresses still adds one.
    gauge_->Set(static_cast<double>(suh_.NumServices()));
  }
  return false;
}

std::pair<ServicePortName, bool> ServiceLookupsCache::GetServiceFromPreDNATDest(const IPBytes& ip, int port,
                                                                                int proto) const {
  // One shared lock covers both lookups, so no update can slip in between. The indexer is called
  // directly, since GetNodePortService would lock the mutex a second time on the same thread.
  std::shared_lock guard(mutex_);
  auto found = suh_.AddressLookup(ip, port, proto);
  if (!found) {
    // The address plays no part here: any destination matches if its port and protocol are those
    // of a node port.
    found = suh_.NodePortLookup(port, proto);
  }
  return found ? std::pair{std::move(*found), true} : std::pair{ServicePortName{}, false};
}

std::pair<ServicePortName, bool> ServiceLookupsCache::GetNodePortService(int port, int proto) const {
  std::shared_lock guard(mutex_);
  auto found = suh_.NodePortLookup(port, proto);
  return found ? std::pair{std::move(*found), true} : std::pair{ServicePortName{}, false};
}

std::pair<core::ServiceSpec, bool> ServiceLookupsCache::GetServiceSpecFromResourceKey(
    const model::ResourceKey& key) const {
  std::shared_lock guard(mutex_);
  const auto* spec = suh_.Spec(key);
  // The spec is copied while the lock is held; the pointer itself must not leave this method.
  return spec ? std::pair{*spec, true} : std::pair{core::ServiceSpec{}, false};
}

}  // namespace nerova::tovak::calc
