/*
 * Wires the resolver to the dispatchers, turns workload addresses into route references, and
 * supplies the helpers its handlers share. OnWorkloadUpdate compares an endpoint's new networks
 * with those remembered under its key, applies the difference to trie_ and nodeRoutes_ together,
 * and ends in Flush, which announces what the trie marked dirty. The two structures must change in
 * step, and each reference added for an endpoint must later be removed with the same host and
 * CIDR. The registered lambdas hold this, so the resolver has to outlive any dispatching.
 */
#include "tovak/calc/routes/l3_route_resolver.h"

#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/values.h"
#include "lib/net/ip.h"
#include "lib/std/gofmt/format.h"
#include "platform/log/log.h"
#include "tovak/dispatcher/dispatcher.h"

#include <absl/strings/str_join.h>

#include <algorithm>
#include <utility>

namespace nerova::tovak::calc {

namespace log = platform::log;
namespace model = backend::model;
namespace internalapi = apis::internalapi;
using internal::CanonicalCIDR;

namespace {

}  // namespace

namespace internal {

// Rebuilds the CIDR from its own address and prefix and compares, relying on the constructor to
// clear the bits past the prefix. A CIDR that is not V4 is taken to be V6 without a further test.
bool IsCanonical(const ip::CIDR& cidr) {
  if (const ip::V4CIDR* c4 = cidr.V4()) {
    return ip::V4CIDR(c4->Addr(), c4->Prefix()) == *c4;
  }
  return ip::V6CIDR(cidr.V6()->Addr(), cidr.V6()->Prefix()) == *cidr.V6();
}

std::optional<ip::CIDR> CanonicalCIDR(const net::IPNet& net, const std::string& owner) {
  std::optional<ip::CIDR> cidr = ip::CIDRFromIPNet(net);
  if (!cidr || !IsCanonical(*cidr)) {
    log::WithFields({{"cidr", net.String()}, {"owner", owner}})
        .Warn("Skipping a network that is not a canonical CIDR.");
    return std::nullopt;
  }
  return cidr;
}

}  // namespace internal

bool L3NodeInfo::Equal(const L3NodeInfo& other) const {
  if (V4Addr != other.V4Addr || V4CIDR != other.V4CIDR || V6Addr != other.V6Addr || V6CIDR != other.V6CIDR ||
      IPIPAddr != other.IPIPAddr || VXLANAddr != other.VXLANAddr || VXLANV6Addr != other.VXLANV6Addr ||
      WireguardAddr != other.WireguardAddr || WireguardV6Addr != other.WireguardV6Addr ||
      Addresses.size() != other.Addresses.size()) {
    return false;
  }
  const size_t n = Addresses.size();
  for (size_t i = 0; i < n; ++i) {
    bool found = false;
    // Lists in the same order match at the first look.
    for (size_t j = 0; j < n && !found; ++j) {
      found = other.Addresses[(i + j) % n] == Addresses[i];
    }
    if (!found) {
      return false;
    }
  }
  return true;
}

std::vector<ip::CIDR> L3NodeInfo::AddressesAsCIDRs() const {
  absl::flat_hash_set<ip::Addr> seen;
  std::vector<ip::CIDR> out;
  auto add = [&](const ip::Addr& a) {
    if (a == ip::Addr(ip::V4Addr()) || a == ip::Addr(ip::V6Addr())) {
      return;
    }
    if (seen.insert(a).second) {
      out.push_back(a.AsCIDR());
    }
  };
  add(V4Addr);
  add(V6Addr);
  for (const ip::Addr& a : Addresses) {
    add(a);
  }
  return out;
}

std::string NodeNameRoute::String() const {
  return stdx::gofmt::Sprintf("hostnameRoute(dst: %s, node: %s)", dst.String(), nodeName);
}

void NodeRouteCounts::Add(const std::string& nodeName, const ip::CIDR& cidr) { ++cache_[nodeName][cidr]; }

void NodeRouteCounts::Remove(const std::string& nodeName, const ip::CIDR& cidr) {
  NodeNameRoute route{.nodeName = nodeName, .dst = cidr};
  auto node = cache_.find(nodeName);
  if (node == cache_.end()) {
    log::WithField("route", route.String()).Panic("BUG: Asked to decref for node that doesn't exist");
  }
  // A CIDR missing from the node's map is created here at 0 and drops to -1, so the check below
  // catches it as well as a surplus Remove.
  int64_t& count = node->second[cidr];
  --count;
  if (count < 0) {
    log::WithField("route", route.String()).Panic("BUG: Asked to decref a route past 0.");
  }
  // Entries at zero are erased, and then the node itself, so that For returns null and Empty
  // returns true once nothing is counted.
  if (count == 0) {
    node->second.erase(cidr);
    if (node->second.empty()) {
      cache_.erase(node);
    }
  }
}

// The pointer leads into cache_, so it must not be kept across an Add or Remove, which may move or
// erase the map behind it.
const absl::flat_hash_map<ip::CIDR, int64_t>* NodeRouteCounts::For(const std::string& nodeName) const {
  auto it = cache_.find(nodeName);
  return it == cache_.end() ? nullptr : &it->second;
}

L3RouteResolver::L3RouteResolver(std::string hostname, RouteCallbacks& callbacks, std::string routeSource,
                                 stdx::clock::Clock& clock)
    : myNodeName_(std::move(hostname)), callbacks_(callbacks), routeSource_(std::move(routeSource)), clock_(clock) {
  log::Info("Creating L3 route resolver");
  trie_.SetOnAlive([this] { MaybeReportLive(); });
}

L3RouteResolver::~L3RouteResolver() = default;

void L3RouteResolver::RegisterWith(const dispatcher::Dispatchers& dispatchers) {
  dispatcher::Dispatcher& allUpdDispatcher = dispatchers.AllUpdates();
  allUpdDispatcher.Register(model::ResourceKey{}, [this](const backend::api::Update& u) { return OnResourceUpdate(u); });
  allUpdDispatcher.Register(model::IPPoolKey{}, [this](const backend::api::Update& u) { return OnPoolUpdate(u); });
  log::WithField("routeSource", routeSource_).Info("Registering for L3 route updates");
  // Without blocks, every host's endpoints have to be seen to learn remote addresses. Any other
  // source string, not just one particular name, takes the block path below, where only local
  // endpoints are followed.
  if (routeSource_ == "WorkloadIPs") {
    allUpdDispatcher.Register(model::WorkloadEndpointKey{},
                              [this](const backend::api::Update& u) { return OnWorkloadUpdate(u); });
    return;
  }
  allUpdDispatcher.Register(model::BlockKey{}, [this](const backend::api::Update& u) { return OnBlockUpdate(u); });
  dispatchers.LocalEndpoints().Register(model::WorkloadEndpointKey{},
                                        [this](const backend::api::Update& u) { return OnWorkloadUpdate(u); });
}

bool L3RouteResolver::OnWorkloadUpdate(const backend::api::Update& update) {
  const auto* key = update.key.Get<model::WorkloadEndpointKey>();
  if (key == nullptr) {
    log::WithField("key", update.key.String()).Panic("Unexpected key type for WorkloadEndpoint update");
  }
  std::vector<net::IPNet> newNets;
  if (update.value) {
    const auto* wep = update.value.Get<model::WorkloadEndpoint>();
    if (wep == nullptr) {
      log::Panic("Encountered unexpected value type when handling WorkloadEndpoint update");
    }
    if (wep->ipv4Nets) {
      newNets.insert(newNets.end(), wep->ipv4Nets->begin(), wep->ipv4Nets->end());
    }
    if (wep->ipv6Nets) {
      newNets.insert(newNets.end(), wep->ipv6Nets->begin(), wep->ipv6Nets->end());
    }
    std::vector<std::string> texts;
    for (const net::IPNet& n : newNets) {
      texts.push_back(n.String());
    }
    log::WithFields({{"workload", key->String()}, {"newCIDRs", "[" + absl::StrJoin(texts, " ") + "]"}})
        .Debug("Workload update");
  }
  auto old = workloadIDToCIDRs_.find(*key);
  // Copied, because the map entry is overwritten or erased at the end. An unknown workload has an
  // empty list, so deleting one compares equal and changes nothing.
  const std::vector<net::IPNet> oldNets = old == workloadIDToCIDRs_.end() ? std::vector<net::IPNet>{} : old->second;
  if (oldNets == newNets) {
    log::Debug("No change to CIDRs, ignore.");
    Flush();
    return false;
  }
  const std::string& host = key->Host();
  // Adding first keeps a network in both lists from dropping to no references.
  for (const net::IPNet& n : newNets) {
    // A network rejected here is still remembered with the rest, but the removal loop applies the
    // same test and skips it too, which keeps the counts balanced. Going from networks A, B to B,
    // C takes B from 1 to 2 and back to 1, while A falls to 0.
    if (std::optional<ip::CIDR> cidr = CanonicalCIDR(n, key->String())) {
      trie_.AddRef(cidr, host, RefType::kWorkload);
      nodeRoutes_.Add(host, *cidr);
    }
  }
  for (const net::IPNet& n : oldNets) {
    if (std::optional<ip::CIDR> cidr = CanonicalCIDR(n, key->String())) {
      trie_.RemoveRef(cidr, host, RefType::kWorkload);
      nodeRoutes_.Remove(host, *cidr);
    }
  }
  if (newNets.empty()) {
    workloadIDToCIDRs_.erase(*key);
  } else {
    workloadIDToCIDRs_[*key] = std::move(newNets);
  }
  Flush();
  return false;
}

}  // namespace nerova::tovak::calc
