// The property test's random cluster: its items and changes, and every item but policies and
// endpoints.
#include "tovak/calc/graph/calc_graph_property_testing.h"

#include "api/ipam.h"
#include "lib/apis/internalapi/node.h"
#include "lib/backend/model/block.h"
#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/values.h"
#include "lib/std/uniquelabels/map.h"
#include "lib/net/prefix.h"
#include "tests/support/calc/updates.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace nerova::tovak::calc::propertytesting {

namespace model = backend::model;
using backend::api::Update;
using tests::calc::Put;

namespace {

const std::vector<std::string> kGlobalConfigKeys = {"LogSeverityScreen", "RouteRefreshInterval"};

}  // namespace

// Deletes a stored item when Pick(5) gives 0, and otherwise stores a newly made one. An empty
// cluster skips the draw, so Pick is not called with a size of 0. Drawing the ready flag for
// deletion falls through to making an item instead.
Update Cluster::Change() {
  if (!items_.empty() && Pick(5) == 0) {
    auto it = items_.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(Pick(items_.size())));
    // The ready flag flaps through its value; a datastore without one is not ready.
    if (it->second.key.Get<model::ReadyFlagKey>() == nullptr) {
      // Built before the erase, which invalidates the iterator and the key it refers to.
      Update u = tests::calc::Deletion(it->second.key);
      items_.erase(it);
      return u;
    }
  }
  return Store(Make());
}

Update Cluster::Ready() { return Store(Put(model::ReadyFlagKey{}, true)); }

// Stamps the type on the copies only, so the stored items keep the type of their last change.
std::vector<Update> Cluster::Snapshot(backend::api::UpdateType type) const {
  std::vector<Update> all;
  for (const auto& [text, u] : items_) {
    all.push_back(u);
    all.back().updateType = type;
  }
  return all;
}

std::vector<Update> Cluster::DeleteAll() {
  std::vector<Update> all;
  for (const auto& [text, u] : items_) {
    all.push_back(tests::calc::Deletion(u.key));
  }
  // Uses the cluster's own generator, so the deletion order repeats along with the rest of a run.
  // The ready flag is among the deletions, unlike in Change().
  std::shuffle(all.begin(), all.end(), rng_);
  items_.clear();
  return all;
}

// Kinds 0 and 1 are policy items and 2 to 12 go to MakeClusterItem, where 12 takes the default
// branch, an IP pool. A new kind needs both this bound and that switch extended.
Update Cluster::Make() {
  const size_t kind = Pick(13);
  return kind < 2 ? MakePolicyItem(kind) : MakeClusterItem(kind);
}

// Items are keyed by the text of their key, which decides the type: the first ready flag is sent
// as kNew, a later one as kUpdated. An item deleted in between is kNew again. The stored copy gets
// the same type as the returned update.
Update Cluster::Store(Update u) {
  auto [it, added] = items_.insert_or_assign(u.key.String(), u);
  u.updateType = added ? backend::api::UpdateType::kNew : backend::api::UpdateType::kUpdated;
  it->second.updateType = u.updateType;
  return u;
}

Update Cluster::MakeClusterItem(size_t kind) {
  switch (kind) {
    case 2: {
      model::ProfileRules rules;
      rules.inboundRules = std::vector<model::Rule>{model::Rule{.action = "allow", .srcSelector = Of(kSelectors)}};
      return Put(model::ProfileRulesKey{.profileKey = {.name = "kns.ns" + std::to_string(Pick(2))}}, rules);
    }
    case 3:
      return Put(model::TierKey{.name = Pick(2) == 0 ? "default" : "t1"},
                 model::Tier{.order = static_cast<double>(Pick(3)), .defaultAction = "Deny"});
    case 4: {
      model::NetworkSet set;
      // The /24 lies inside the /16, so sets drawn under different names can overlap.
      set.nets = std::vector<net::IPNet>{net::MustParseCIDR(Pick(2) == 0 ? "10.2.0.0/16" : "10.2.3.0/24")};
      set.labels = stdx::uniquelabels::Make(std::map<std::string, std::string>{{"role", Of(kValues)}});
      return Put(model::NetworkSetKey{.name = "set" + std::to_string(Pick(3))}, set);
    }
    case 5: {
      apis::internalapi::Node node;
      node.metadata.name = Of(kHosts);
      node.spec.bgp = apis::internalapi::NodeBGPSpec{.ipv4Address = "192.168.0." + std::to_string(1 + Pick(5)) + "/24"};
      return Put(model::ResourceKey{.name = node.metadata.name, .kind = std::string(apis::internalapi::kKindNode)},
                 node);
    }
    case 6: {
      // A /26 of one node, some of its first addresses borrowed by another.
      const std::string owner = Of(kHosts);
      // Each of ordinals 1 to 3 is in use when Pick(2) gives 0. Its node is the owner unless
      // Pick(3) gives 0; then any host is drawn, which may be the owner again.
      std::vector<std::pair<int64_t, std::string>> borrowers;
      for (int64_t ordinal : {1, 2, 3}) {
        if (Pick(2) == 0) {
          borrowers.emplace_back(ordinal, Pick(3) == 0 ? Of(kHosts) : owner);
        }
      }
      const std::string cidr = "10." + std::to_string(Pick(2)) + "." + std::to_string(Pick(3)) + ".0/26";
      api::IPAMBlockSpec spec{.cidr = cidr, .affinity = "host:" + owner};
      // One slot for each address of a /26, which has 64.
      spec.allocations.emplace(64);
      spec.attributes.emplace();
      // The slot stores the attribute list's size before the push, which is the index of the entry
      // about to be added. With ordinals 1 and 3 in use, slot 1 holds 0 and slot 3 holds 1.
      for (const auto& [ordinal, node] : borrowers) {
        (*spec.allocations)[static_cast<size_t>(ordinal)] = static_cast<int64_t>(spec.attributes->size());
        spec.attributes->push_back({.activeOwnerAttrs = stdx::sortedmap::StringMap{{"node", node}}});
      }
      return Put(model::BlockKey{.cidr = net::PrefixFromIPNet(net::MustParseCIDR(cidr))},
                 model::AllocationBlock(std::move(spec)));
    }
    case 7:
    case 8:
      return MakeServiceItem(kind);
    case 9:
      return Put(model::GlobalConfigKey{.name = Of(kGlobalConfigKeys)}, std::to_string(Pick(3)));
    case 10:
      return Put(model::HostConfigKey{.hostname = Of(kHosts), .name = "IPv4VXLANTunnelAddr"},
                 "10.0." + std::to_string(Pick(6)) + ".0");
    case 11:
      return Put(model::ReadyFlagKey{}, Pick(4) != 0);
    default: {
      const std::string cidr = Pick(2) == 0 ? "10.0.0.0/16" : "10.1.0.0/16";
      const net::IPNet net = net::MustParseCIDR(cidr);
      return Put(model::IPPoolKey{.cidr = net::PrefixFromIPNet(net)},
                 model::IPPool{.cidr = net, .vxlanMode = Pick(2) == 0 ? "always" : "", .ipam = true});
    }
  }
}

}  // namespace nerova::tovak::calc::propertytesting
