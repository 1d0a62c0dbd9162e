// The template key space: how each pair enters and leaves the cache, the keys computed from BGP
// configurations, the service ranges with their static and reject routes, and the log level.

#include "confd/pkg/cache/cache_internal.h"
#include "confd/pkg/cache/client.h"
#include "confd/pkg/config/config.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/serialize.h"
#include "lib/std/ascii/ascii.h"
#include "lib/std/json/json.h"
#include "platform/log/log.h"

#include <absl/strings/ascii.h>

#include <functional>
#include <set>

namespace nerova::confd::cache {

namespace log = platform::log;
namespace model = backend::model;
namespace bapi = backend::api;

namespace {

// Turns datastore pairs and service range lists into the path-to-text map cache_ that templates
// read. A pair goes through UpdateCache, which stores its serialized text and reports a key as
// updated only when that text changes. UpdateBGPConfigCache splits one configuration into several
// such pairs through SetComputedKey, so computed keys get the same comparison and defaults. Range
// lists go through UpdateGlobalRoutes instead, which writes route keys directly and counts their
// holders in programmedRouteRefCount_. The methods named Locked or LockHeld, and the update
// helpers, take no lock themselves and work on state that the public entry points guard with
// cacheLock_.
constexpr char kGlobalASNumber[] = "/nerova/bgp/v1/global/as_num";
constexpr char kGlobalNodeMesh[] = "/nerova/bgp/v1/global/node_mesh";
constexpr char kGlobalLogLevel[] = "/nerova/bgp/v1/global/loglevel";

// Each route kind has one prefix per address family, and RouteKey picks between the two. The full
// prefix with its closing slash is joined straight to the range.
constexpr char kStaticRoutesV4[] = "/nerova/staticroutes/";
constexpr char kStaticRoutesV6[] = "/nerova/staticroutesv6/";
constexpr char kRejectRoutesV4[] = "/nerova/rejectcidrs/";
constexpr char kRejectRoutesV6[] = "/nerova/rejectcidrsv6/";

bool IsIPv6Text(std::string_view cidr) { return cidr.find(':') != std::string_view::npos; }

// Decimal digits, at least one.
bool AllDigits(std::string_view text) {
  // The loop below would accept an empty text, so this check is what makes "1:" and ":1" invalid
  // communities.
  if (text.empty()) {
    return false;
  }
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// A community value: two or three decimal parts joined by ":" (no range check).
bool IsValidCommunity(std::string_view text) {
  int parts = 0;
  size_t start = 0;
  for (;;) {
    const size_t colon = text.find(':', start);
    // With no colon left the length is npos, so the part runs to the end. For "1:" the second part
    // starts at the end of the text, which substr allows, and comes out empty.
    const std::string_view part = text.substr(start, colon == std::string_view::npos ? colon : colon - start);
    if (!AllDigits(part)) {
      return false;
    }
    ++parts;
    if (colon == std::string_view::npos) {
      break;
    }
    start = colon + 1;
  }
  // "65001:100" has two parts and "65001:1:2" three, so both pass; "1:2:3:4" has four and fails.
  return parts == 2 || parts == 3;
}

// The route key of a range: the family's prefix and the range with its first "/" as "-".
std::string RouteKey(std::string_view v4Prefix, std::string_view v6Prefix, std::string_view cidr) {
  std::string key(IsIPv6Text(cidr) ? v6Prefix : v4Prefix);
  const size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) {
    key += cidr;
  } else {
    key += cidr.substr(0, slash);
    key += '-';
    key += cidr.substr(slash + 1);
  }
  return key;
}

// The ranges that are not single addresses (an IPv4 /32 or an IPv6 /128).
std::vector<std::string> FilterNonSingleIPsFromCIDRs(const std::vector<std::string>& cidrs) {
  std::vector<std::string> out;
  for (const std::string& c : cidrs) {
    // The family must be known first, because /32 is a single address in IPv4 but a large range in
    // IPv6.
    const bool single = IsIPv6Text(c) ? c.ends_with("/128") : c.ends_with("/32");
    if (!single) {
      out.push_back(c);
    }
  }
  return out;
}

// One advertised prefix with its resolved communities. The set drops duplicates and fixes the
// order, so the same configuration gives the same text and UpdateCache sees no change. The order
// is by text, not by number: "65001:100" comes before "65001:1:2".
struct BGPPrefix {
  std::string cidr;
  std::set<std::string> communities;
};

// The JSON list of prefixes, "null" for none; a prefix without communities writes null.
Result<std::string> EncodePrefixes(const std::vector<BGPPrefix>& prefixes) {
  if (prefixes.empty()) {
    return std::string("null");
  }
  std::string out = "[";
  for (const BGPPrefix& p : prefixes) {
    // A length above one means an entry already follows the opening bracket, so a comma is due.
    if (out.size() > 1) {
      out += ',';
    }
    NEROVA_TRY(std::string cidr, stdx::json::Encode(p.cidr));
    out += "{\"cidr\":" + cidr + ",\"communities\":";
    if (p.communities.empty()) {
      out += "null";
    } else {
      NEROVA_TRY(std::string list,
                 stdx::json::Encode(std::vector<std::string>(p.communities.begin(), p.communities.end())));
      out += list;
    }
    out += '}';
  }
  out += ']';
  return out;
}

std::string FormatList(const std::vector<std::string>& items) { return stdx::gofmt::Sprintf("%s", items); }

}  // namespace

namespace internal {

// Texts that UpdateCache puts back when one of these keys is deleted. The paths must match
// DefaultPath of the corresponding global keys exactly. The mesh default has a space that the
// configured text lacks, so going from a configured true to the default still counts as a change.
const std::vector<std::pair<std::string, std::string>>& GlobalDefaults() {
  static const std::vector<std::pair<std::string, std::string>> defaults = {
      {kGlobalASNumber, "64512"},
      {kGlobalNodeMesh, "{\"enabled\": true}"},
      {kGlobalLogLevel, "info"},
  };
  return defaults;
}

}  // namespace internal

// Skips what does not parse, so the result can be shorter than the input and positions need not
// match. Host bits are dropped: fd00::1/64 comes back as fd00::/64.
std::vector<net::IPNet> ParseIPNets(const std::vector<std::string>& cidrs) {
  std::vector<net::IPNet> nets;
  for (const std::string& c : cidrs) {
    auto parsed = net::ParseCIDR(c);
    if (!parsed) {
      log::WithField("error", parsed.error()).Errorf("Failed to parse CIDR: %s.", c);
      continue;
    }
    nets.push_back(parsed->net);
  }
  return nets;
}

// Returns true only when the cached state changed. Whether kv carries a value decides between
// storing and deleting; type is used for the log line alone. A key without a path or a value that
// cannot be serialized leaves the cache as it was.
bool Client::UpdateCache(bapi::UpdateType type, const model::KVPair& kv) {
  auto path = kv.key.DefaultPath();
  if (!path) {
    log::Errorf("Ignoring update: unable to create path from Key %v: %v", kv.key, path.error());
    return false;
  }
  std::string held;
  auto cached = cache_.find(*path);
  if (kv.value) {
    auto text = model::SerializeValue(kv);
    if (!text) {
      log::Errorf("Ignoring update: unable to serialize value %v: %v", std::string(kv.value.TypeName()), text.error());
      return false;
    }
    // Comparing serialized texts keeps a resent, unchanged pair from waking the watchers of its
    // prefix.
    if (cached != cache_.end() && cached->second == *text) {
      return false;
    }
    const auto* affinity = kv.value.Get<model::BlockAffinity>();
    if (affinity != nullptr && affinity->state == api::kBlockAffinityStatePending) {
      if (cached == cache_.end()) {
        const auto* key = kv.key.Get<model::BlockAffinityKey>();
        log::WithFields({{"cidr", key ? key->cidr.String() : std::string()}, {"host", key ? key->host : std::string()}})
            .Debug("Block affinity is pending, skip");
        return false;
      }
      // An affinity that turned pending leaves the cache, and its watchers hear of it.
      cache_.erase(cached);
    } else {
      held = *text;
      if (cached != cache_.end()) {
        cached->second = held;
      } else {
        cache_.emplace(*path, held);
      }
    }
  } else {
    // Deleting a key that has a default does not remove it: deleting the global as_num leaves
    // "64512" in the cache, and writes it even if the key was never cached. Other keys are erased,
    // and if they were not cached nothing changes.
    const std::string* defaultText = nullptr;
    for (const auto& entry : internal::GlobalDefaults()) {
      if (entry.first == *path) {
        defaultText = &entry.second;
      }
    }
    if (defaultText != nullptr) {
      if (cached != cache_.end() && cached->second == *defaultText) {
        return false;
      }
      held = *defaultText;
      cache_.insert_or_assign(*path, held);
    } else {
      if (cached == cache_.end()) {
        return false;
      }
      cache_.erase(cached);
    }
  }
  // The text is empty here when the entry was removed.
  log::Debugf("Cache entry updated from event type %d: %s=%s", static_cast<int>(type), *path, held);
  // Until syncedOnce_ is set the cache fills without per-key notifications. The call comes after
  // the map has changed, so anything reading cache_ from here on finds the new state.
  if (syncedOnce_) {
    KeyUpdated(*path);
  }
  return true;
}

// An absent text deletes the key or restores its default, while an empty text is stored as a
// value.
void Client::SetComputedKey(const model::Key& key, const std::optional<std::string>& text) {
  model::KVPair kv{.key = key};
  if (text) {
    kv.value = model::Value::Make(*text);
  }
  UpdateCache(text ? bapi::UpdateType::kUpdated : bapi::UpdateType::kDeleted, kv);
}

void Client::UpdatePrefixAdvertisements(const api::BGPConfiguration* config, const model::Key& v4Key,
                                        const model::Key& v6Key) {
  // No configuration or no advertisement list removes both keys. A list that is present but empty
  // goes on and writes "null" for both families, as does a family without entries in a list that
  // has only the other one.
  if (config == nullptr || !config->spec.prefixAdvertisements) {
    SetComputedKey(v4Key, std::nullopt);
    SetComputedKey(v6Key, std::nullopt);
    return;
  }
  std::vector<BGPPrefix> v4, v6;
  for (const api::PrefixAdvertisement& pa : *config->spec.prefixAdvertisements) {
    BGPPrefix prefix{.cidr = pa.cidr, .communities = {}};
    for (const std::string& entry : pa.communities.value_or(std::vector<std::string>{})) {
      // Literal values are tried first, so an entry such as "300:1" is never looked up as a name.
      if (IsValidCommunity(entry)) {
        prefix.communities.insert(entry);
        continue;
      }
      // A name: the value of the first community of that name, and only a valid value, so
      // that nothing but digits and colons reaches the routing daemon's statements.
      for (const api::Community& named : config->spec.communities.value_or(std::vector<api::Community>{})) {
        if (named.name == entry) {
          if (IsValidCommunity(named.value)) {
            prefix.communities.insert(named.value);
          }
          // The search ends at the first match even if its value was refused, so a later community
          // of the same name cannot take its place.
          break;
        }
      }
    }
    (IsIPv6Text(pa.cidr) ? v6 : v4).push_back(std::move(prefix));
  }
  // The families are encoded separately, so a failure in one stores an empty text for it and still
  // writes the other.
  for (auto [key, list] : {std::pair{&v4Key, &v4}, std::pair{&v6Key, &v6}}) {
    auto text = EncodePrefixes(*list);
    if (!text) {
      log::Warnf("Error while marshalling BGP communities. %#v", text.error());
      SetComputedKey(*key, std::string());
      continue;
    }
    SetComputedKey(*key, *text);
  }
}

// A null config means the resource was deleted, and then each key the name covers is removed or
// set back to its default. The name selects the scope: "default" writes the global keys,
// "node.<name>" those of one node, and other names change neither keys nor marks.
void Client::UpdateBGPConfigCache(const std::string& name, std::shared_ptr<const api::BGPConfiguration> config,
                                  BatchMarks& marks) {
  const api::BGPConfiguration* c = config.get();
  auto logSeverity = [&](const model::Key& key) {
    if (c == nullptr || c->spec.logSeverityScreen.empty()) {
      SetComputedKey(key, std::nullopt);
      return;
    }
    std::string level = absl::AsciiStrToLower(c->spec.logSeverityScreen);
    // Only info and debug survive, in any letter case: "DEBUG" becomes "debug" and "Warning"
    // becomes "none".
    if (level != "info" && level != "debug") {
      level = "none";
    }
    SetComputedKey(key, level);
  };
  auto listenPort = [&](const model::Key& key, const std::function<void(uint16_t)>& record) {
    // Port 0 stands for unset, so a deleted configuration and one without a port take the same
    // path. The marks are set even if the port is the same as before.
    const uint16_t port = c != nullptr ? c->spec.listenPort : 0;
    record(port);
    if (port != 0) {
      marks.reasons.push_back("listenPort updated.");
      SetComputedKey(key, std::to_string(port));
    } else {
      marks.reasons.push_back("listenPort deleted.");
      SetComputedKey(key, std::nullopt);
    }
    marks.recomputePeerings = true;
  };

  if (name == "default") {
    using model::GlobalBGPConfigKey;
    UpdatePrefixAdvertisements(c, GlobalBGPConfigKey{.name = "prefix_advertisements/ip_v4"},
                               GlobalBGPConfigKey{.name = "prefix_advertisements/ip_v6"});
    listenPort(GlobalBGPConfigKey{.name = "listen_port"}, [this](uint16_t port) { globalListenPort_ = port; });
    if (c != nullptr && c->spec.asNumber) {
      marks.reasons.push_back("AS number updated.");
      SetComputedKey(GlobalBGPConfigKey{.name = "as_num"}, c->spec.asNumber->String());
    } else {
      marks.reasons.push_back("AS number deleted.");
      SetComputedKey(GlobalBGPConfigKey{.name = "as_num"}, std::nullopt);
    }
    marks.recomputePeerings = true;
    // The flag is optional: an explicit false turns the mesh off, while an absent flag falls back
    // to the enabled default.
    if (c != nullptr && c->spec.nodeToNodeMeshEnabled) {
      SetComputedKey(GlobalBGPConfigKey{.name = "node_mesh"},
                     *c->spec.nodeToNodeMeshEnabled ? "{\"enabled\":true}" : "{\"enabled\":false}");
    } else {
      SetComputedKey(GlobalBGPConfigKey{.name = "node_mesh"}, std::nullopt);
    }
    logSeverity(GlobalBGPConfigKey{.name = "loglevel"});
    // Unset means enabled. This only records the mode that OnLoadBalancerIPsUpdateLocked reads; no
    // route is touched here.
    serviceLoadBalancerAggregation_ = c != nullptr && c->spec.serviceLoadBalancerAggregation
                                          ? *c->spec.serviceLoadBalancerAggregation
                                          : std::string(api::kServiceLoadBalancerAggregationEnabled);
    // Called directly rather than through UpdateCache, so it runs for each update of the default
    // configuration, even when none of the computed texts changed.
    KeyUpdated(kBGPConfigMarkerKey);
    marks.reevaluateServices = true;
    // Kept last for readers of the whole resource; after a deletion this stores null.
    globalBGPConfig_ = std::move(config);
    return;
  }
  if (name.starts_with("node.")) {
    // Skips the five characters of "node.", so "node.node-2" gives "node-2".
    const std::string node = name.substr(5);
    using model::NodeBGPConfigKey;
    UpdatePrefixAdvertisements(c, NodeBGPConfigKey{.nodename = node, .name = "prefix_advertisements/ip_v4"},
                               NodeBGPConfigKey{.nodename = node, .name = "prefix_advertisements/ip_v6"});
    // A node has an entry in nodeListenPorts_ only while its port is non-zero. The lambda may
    // capture node by reference because listenPort calls it before returning.
    listenPort(NodeBGPConfigKey{.nodename = node, .name = "listen_port"}, [this, &node](uint16_t port) {
      if (port != 0) {
        nodeListenPorts_[node] = port;
      } else if (auto it = nodeListenPorts_.find(node); it != nodeListenPorts_.end()) {
        nodeListenPorts_.erase(it);
      }
    });
    logSeverity(NodeBGPConfigKey{.nodename = node, .name = "loglevel"});
    return;
  }
  log::Warnf("Bad value for BGPConfiguration resource name: %s.", name);
}

void Client::UpdateLogLevel() {
  // The environment first, then this node's cached level, then the global one.
  std::string level = options_.env->Get("BGP_LOGSEVERITYSCREEN");
  // The first non-empty level wins. A node level of "none" is not empty, so it hides the global
  // level too.
  for (const std::string& key : {nodeLogKey_, std::string(kGlobalLogLevel)}) {
    if (!level.empty()) {
      break;
    }
    if (auto it = cache_.find(key); it != cache_.end()) {
      level = it->second;
    }
  }
  config::SetLogLevel(level.empty() ? "info" : level);
}

// Takes cacheLock_ and hands over; code that already holds the lock must call the Locked form, and
// the same goes for the two methods below.
void Client::OnExternalIPsUpdate(const std::vector<std::string>& cidrs) {
  std::lock_guard lock(cacheLock_);
  OnExternalIPsUpdateLocked(cidrs);
}

void Client::OnClusterIPsUpdate(const std::vector<std::string>& cidrs) {
  std::lock_guard lock(cacheLock_);
  OnClusterIPsUpdateLocked(cidrs);
}

void Client::OnLoadBalancerIPsUpdate(const std::vector<std::string>& cidrs) {
  std::lock_guard lock(cacheLock_);
  OnLoadBalancerIPsUpdateLocked(cidrs);
}

void Client::OnExternalIPsUpdateLocked(const std::vector<std::string>& cidrs) {
  // Routes are updated before the lists are stored, so a list with a malformed range leaves both
  // at their previous state. Single addresses get no global route, but the full list is still
  // stored and returned by GetExternalIPs.
  if (auto r = UpdateGlobalRoutes(externalIPRouteIndex_, FilterNonSingleIPsFromCIDRs(cidrs)); !r) {
    log::WithField("error", r.error()).Error("Failed to update external IP routes");
    return;
  }
  externalIPs_ = cidrs;
  externalIPNets_ = ParseIPNets(cidrs);
  log::Infof("Updated with new external IP CIDRs: %s", FormatList(cidrs));
}

void Client::OnClusterIPsUpdateLocked(const std::vector<std::string>& cidrs) {
  if (auto r = UpdateGlobalRoutes(clusterIPRouteIndex_, cidrs); !r) {
    log::WithField("error", r.error()).Error("Failed to update cluster CIDR routes");
    return;
  }
  clusterCIDRs_ = cidrs;
  log::Infof("Updated with new cluster IP CIDRs: %s", FormatList(cidrs));
}

void Client::OnLoadBalancerIPsUpdateLocked(const std::vector<std::string>& cidrs) {
  // Stays empty with aggregation disabled, which makes UpdateGlobalRoutes withdraw the ranges
  // programmed earlier. The stored lists below still receive every range.
  std::vector<std::string> advertised;
  if (serviceLoadBalancerAggregation_ == api::kServiceLoadBalancerAggregationEnabled) {
    advertised = FilterNonSingleIPsFromCIDRs(cidrs);
    log::Debug("Service load balancer aggregation enabled - advertising LoadBalancer CIDR ranges globally");
  } else {
    log::Debug("Service load balancer aggregation disabled - not advertising LoadBalancer CIDR ranges globally");
  }
  if (auto r = UpdateGlobalRoutes(loadBalancerIPRouteIndex_, advertised); !r) {
    log::WithField("error", r.error()).Error("Failed to update external IP routes");
    return;
  }
  loadBalancerIPs_ = cidrs;
  loadBalancerIPNets_ = ParseIPNets(cidrs);
  log::Infof("Updated with new Loadbalancer IP CIDRs: %s", FormatList(cidrs));
}

Result<void> Client::UpdateGlobalRoutes(RouteIndex& index, const std::vector<std::string>& cidrs) {
  // Parses the whole list before touching anything, so one bad range cannot leave the routes half
  // updated.
  for (const std::string& c : cidrs) {
    if (auto parsed = net::ParseCIDR(c); !parsed) {
      return std::move(parsed).error();
    }
  }
  const std::set<std::string> listed(cidrs.begin(), cidrs.end());
  // The route is deleted before its entry is erased, since the entry holds the text, and erase
  // returns the next position to continue from.
  auto dropUnlisted = [&](std::set<std::string>& recorded, std::string_view v4, std::string_view v6) {
    for (auto it = recorded.begin(); it != recorded.end();) {
      if (listed.contains(*it)) {
        ++it;
        continue;
      }
      DeleteRoutesLockHeld(v4, v6, {*it});
      it = recorded.erase(it);
    }
  };
  // An excluded node keeps reject routes for the listed ranges but gives up its static ones,
  // listed or not. Clearing programmedRoutes lets a later call without the label add them again.
  if (ExcludeServiceAdvertisement()) {
    log::Info("Do not advertise global service ranges from this node");
    for (const std::string& c : cidrs) {
      if (index.programmedRejectRoutes.insert(c).second) {
        AddRoutesLockHeld(kRejectRoutesV4, kRejectRoutesV6, {c});
      }
    }
    dropUnlisted(index.programmedRejectRoutes, kRejectRoutesV4, kRejectRoutesV6);
    for (const std::string& r : index.programmedRoutes) {
      DeleteRoutesLockHeld(kStaticRoutesV4, kStaticRoutesV6, {r});
    }
    index.programmedRoutes.clear();
    return Ok();
  }
  log::Info("Advertise global service ranges from this node");
  for (const std::string& c : cidrs) {
    // The insert guards the reference count: an index adds a key only when it was not yet
    // recorded, so applying the same list twice still counts once. The same range in the external
    // and cluster lists counts twice, once per index.
    if (index.programmedRejectRoutes.insert(c).second) {
      AddRoutesLockHeld(kRejectRoutesV4, kRejectRoutesV6, {c});
    }
    if (index.programmedRoutes.insert(c).second) {
      AddRoutesLockHeld(kStaticRoutesV4, kStaticRoutesV6, {c});
    }
  }
  dropUnlisted(index.programmedRoutes, kStaticRoutesV4, kStaticRoutesV6);
  dropUnlisted(index.programmedRejectRoutes, kRejectRoutesV4, kRejectRoutesV6);
  return Ok();
}

void Client::AddRoutesLockHeld(std::string_view v4Prefix, std::string_view v6Prefix,
                               const std::vector<std::string>& cidrs) {
  for (const std::string& c : cidrs) {
    std::string key = RouteKey(v4Prefix, v6Prefix, c);
    cache_.insert_or_assign(key, c);
    // A new key starts at zero, so its first holder makes the count 1.
    ++programmedRouteRefCount_[key];
    KeyUpdated(key);
  }
}

void Client::DeleteRoutesLockHeld(std::string_view v4Prefix, std::string_view v6Prefix,
                                  const std::vector<std::string>& cidrs) {
  for (const std::string& c : cidrs) {
    const std::string key = RouteKey(v4Prefix, v6Prefix, c);
    auto count = programmedRouteRefCount_.find(key);
    if (count != programmedRouteRefCount_.end() && count->second > 1) {
      --count->second;
      continue;
    }
    cache_.erase(key);
    if (count != programmedRouteRefCount_.end()) {
      programmedRouteRefCount_.erase(count);
    }
    KeyUpdated(key);
  }
}

bool Client::AdvertiseClusterIPs() {
  std::lock_guard lock(cacheLock_);
  return !clusterCIDRs_.empty();
}

// Returns a copy, so the caller can use the list after the lock is released.
std::vector<net::IPNet> Client::GetExternalIPs() {
  std::lock_guard lock(cacheLock_);
  return externalIPNets_;
}

std::vector<net::IPNet> Client::GetLoadBalancerIPs() {
  std::lock_guard lock(cacheLock_);
  return loadBalancerIPNets_;
}

bool Client::ShouldAggregateLoadBalancerServices() {
  std::lock_guard lock(cacheLock_);
  return serviceLoadBalancerAggregation_ == api::kServiceLoadBalancerAggregationEnabled;
}

// Takes no cacheLock_, as UpdateGlobalRoutes calls it with the lock held. A node that is unknown
// or has no labels is not excluded, and the value must be exactly "true"; "True" does not count.
bool Client::ExcludeServiceAdvertisement() const {
  auto [labels, known] = nodeLabelManager_.LabelsForNode(options_.nodeName);
  if (!known || !labels) {
    return false;
  }
  auto it = labels->find(kExcludeFromLoadBalancersLabel);
  return it != labels->end() && it->second == "true";
}

// Shares keys and counts with the global ranges but has no index to absorb repeats: adding a range
// twice counts twice and needs two deletions. The revision is raised once for the whole list,
// before the keys are reported, and OnNewUpdates runs after the last one.
void Client::AddStaticRoutes(const std::vector<std::string>& cidrs) {
  std::lock_guard lock(cacheLock_);
  IncrementCacheRevision();
  AddRoutesLockHeld(kStaticRoutesV4, kStaticRoutesV6, cidrs);
  OnNewUpdates();
}

void Client::DeleteStaticRoutes(const std::vector<std::string>& cidrs) {
  std::lock_guard lock(cacheLock_);
  IncrementCacheRevision();
  DeleteRoutesLockHeld(kStaticRoutesV4, kStaticRoutesV6, cidrs);
  OnNewUpdates();
}

}  // namespace nerova::confd::cache
