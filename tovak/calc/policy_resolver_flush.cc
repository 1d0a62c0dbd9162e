// The policy resolver's flush: each marked endpoint's ordered tiers, built from the sorter,
// sent to the callbacks, and the check of that order against a walk of every tier.

#include "tovak/calc/policy_resolver.h"

#include "tovak/calc/policy_resolver_state.h"

#include "lib/backend/model/policy.h"
#include "lib/backend/model/values.h"
#include "platform/log/log.h"

#include <absl/strings/str_join.h>

#include <algorithm>

namespace nerova::tovak::calc {

namespace log = platform::log;
namespace model = backend::model;

namespace {

using log::DebugOn;

// Joins the tiers' own text for the debug line in SendEndpointUpdate, which calls it only when
// debug logging is on.
std::string TiersText(const std::vector<TierInfo>& tiers) {
  return "[" + absl::StrJoin(tiers, " ", [](std::string* out, const TierInfo& t) { out->append(t.String()); }) + "]";
}

}  // namespace

// Works in three steps whose order matters: pending policies go into the sorter, the sorted walk
// and its positions are rebuilt, and only then are the marked endpoints sent, because TiersOf
// reads those positions.
void PolicyResolver::Flush() {
  if (!initialSyncCompleted_) {
    if (DebugOn()) {
      log::Debug("Not in sync, skipping flush");
    }
    // The marks and the pending policies stay as they are, so the first flush after the in-sync
    // status sends everything gathered until then.
    return;
  }
  for (auto it = state_->pendingPolicyUpdates.begin(); it != state_->pendingPolicyUpdates.end();) {
    auto metadata = state_->allPolicies.find(*it);
    if (metadata == state_->allPolicies.end()) {
      log::Warningf("PolicyResolver missing policy metadata for %s during flush", it->String());
      // The policy stays pending and is tried again at the next flush; until then it has no
      // position from this step, and endpoints are sent without it.
      ++it;
      continue;
    }
    state_->policySorter.UpdatePolicy(*it, metadata->second);
    // The iterator steps on before the erase, which ends the life of the element it pointed to;
    // for the same reason UpdatePolicy reads the key first.
    state_->pendingPolicyUpdates.erase(it++);
  }
  state_->sortedTierData = state_->policySorter.Sorted();
  // Positions point into the sorter's tiers and policies, so each flush rebuilds them from the
  // fresh walk instead of keeping old pointers.
  state_->policyPositions.clear();
  for (const TierInfo* tier : state_->sortedTierData) {
    if (!tier->Valid()) {
      if (DebugOn()) {
        log::Debugf("Tier %v invalid, skipping", tier->Name());
      }
      continue;
    }
    for (const PolKV& pol : tier->OrderedPolicies()) {
      // The map's size before the insert is the index, so numbers run on across tiers: a first
      // tier with two policies takes 0 and 1, and the next valid tier starts at 2.
      state_->policyPositions.emplace(pol.key, State::PolicyPosition{state_->policyPositions.size(), tier, &pol});
    }
  }
  // Callbacks run while this set is being walked, so they must not mark endpoints from inside an
  // update.
  for (const EndpointKey& key : state_->dirtyEndpoints) {
    SendEndpointUpdate(key);
  }
  state_->dirtyEndpoints.clear();
}

void PolicyResolver::SendEndpointUpdate(const EndpointKey& key) {
  const bool debug = DebugOn();
  if (debug) {
    log::Debugf("Sending tier update for endpoint %v", key.String());
  }
  // An endpoint that is marked but no longer known, such as a deleted one, is reported with an
  // empty value. Any computed data or peer stored under its key is left out.
  auto endpoint = state_->endpoints.find(key);
  if (endpoint == state_->endpoints.end()) {
    if (debug) {
      log::Debug("Endpoint is unknown, sending nil update");
    }
    static const model::Value kNoEndpoint;
    static const std::vector<EndpointComputedDataPtr> kNoData;
    static const std::vector<TierInfo> kNoTiers;
    for (PolicyResolverCallbacks* callback : callbacks_) {
      callback->OnEndpointTierUpdate(key, kNoEndpoint, kNoData, std::nullopt, kNoTiers);
    }
    return;
  }

  std::vector<TierInfo> applicableTiers = TiersOf(key, debug);

  std::vector<EndpointComputedDataPtr> computedData;
  std::optional<EndpointBGPPeer> peer;
  // Only workload endpoints have computed data and a BGP peer; a host endpoint is sent with an
  // empty list and no peer.
  if (const auto* wep = std::get_if<model::WorkloadEndpointKey>(&key)) {
    if (auto it = state_->endpointComputedData.find(*wep); it != state_->endpointComputedData.end()) {
      computedData.reserve(it->second.size());
      for (const auto& [kind, data] : it->second) {
        computedData.push_back(data);
      }
    }
    if (auto it = state_->endpointBGPPeerData.find(*wep);
        it != state_->endpointBGPPeerData.end() && !it->second.v3PeerName.empty()) {
      peer = it->second;
    }
  }
  if (debug) {
    log::Debugf("Endpoint tier update: %v -> %v", key.String(), TiersText(applicableTiers));
  }
  for (PolicyResolverCallbacks* callback : callbacks_) {
    callback->OnEndpointTierUpdate(key, endpoint->second, computedData, peer, applicableTiers);
  }
}

// Leaves the policy list empty, so that the caller can append just the policies that select its
// endpoint.
TierInfo PolicyResolver::HeaderCopy(const TierInfo& tier) {
  TierInfo copy(tier.name_);
  copy.valid_ = tier.valid_;
  copy.order_ = tier.order_;
  copy.defaultAction_ = tier.defaultAction_;
  return copy;
}

// Costs a lookup per policy of this endpoint and a sort of those found. For example, with t1 at
// positions 0 to 1 and default at 2 to 4, matches found as 4, 0, 2 sort to 0, 2, 4 and give t1
// with one policy, then default with two.
std::vector<TierInfo> PolicyResolver::TiersOf(const EndpointKey& key, bool debug) const {
  std::vector<const State::PolicyPosition*> matched;
  state_->endpointIDToPolicyIDs.Iter(key, [&](const model::PolicyKey& policy) {
    // Absent: pending (placed at a later flush) or in an invalid tier.
    if (auto it = state_->policyPositions.find(policy); it != state_->policyPositions.end()) {
      matched.push_back(&it->second);
    }
  });
  std::sort(matched.begin(), matched.end(),
            [](const State::PolicyPosition* a, const State::PolicyPosition* b) { return a->index < b->index; });
  std::vector<TierInfo> tiers;
  for (const State::PolicyPosition* m : matched) {
    // Sorting by index puts a tier's policies next to each other, so a change of name is enough to
    // start a new tier. A tier without a matching policy never gets a header.
    if (tiers.empty() || tiers.back().Name() != m->tier->Name()) {
      if (debug && !tiers.empty()) {
        log::Debugf("Tier %v matches %v", tiers.back().Name(), key.String());
      }
      tiers.push_back(HeaderCopy(*m->tier));
    }
    if (debug) {
      log::Debugf("Policy %v matches %v", m->pol->String(), key.String());
    }
    tiers.back().orderedPolicies_.push_back(*m->pol);
  }
  if (debug && !tiers.empty()) {
    log::Debugf("Tier %v matches %v", tiers.back().Name(), key.String());
  }
  return tiers;
}

std::vector<TierInfo> PolicyResolver::TiersByWalk(const EndpointKey& key) const {
  std::vector<TierInfo> tiers;
  for (const TierInfo* tier : state_->sortedTierData) {
    if (!tier->Valid()) {
      continue;
    }
    // Filled at the first match, so a tier in which nothing selects the endpoint is left out, as
    // in TiersOf.
    std::optional<TierInfo> copy;
    for (const PolKV& pol : tier->OrderedPolicies()) {
      if (state_->endpointIDToPolicyIDs.Contains(key, pol.key)) {
        if (!copy) {
          copy = HeaderCopy(*tier);
        }
        copy->orderedPolicies_.push_back(pol);
      }
    }
    if (copy) {
      tiers.push_back(std::move(*copy));
    }
  }
  return tiers;
}

// Compares both results as text covering tier name, order, default action, and each policy with
// its flags. It uses the tier order left by the last Flush but the current matches, so it belongs
// right after a flush.
Result<void> PolicyResolver::CheckTierOrder() const {
  auto text = [](const std::vector<TierInfo>& tiers) {
    std::string out;
    for (const TierInfo& t : tiers) {
      out += t.Name() + "/" + (t.Order() ? std::to_string(*t.Order()) : "-") + "/" + t.DefaultAction() + ":";
      for (const PolKV& p : t.OrderedPolicies()) {
        out += " " + p.String() + "(" + std::to_string(p.value ? p.value->flags : 0) + ")";
      }
      out += "; ";
    }
    return out;
  };
  for (const auto& [key, endpoint] : state_->endpoints) {
    const std::string bySort = text(TiersOf(key, false));
    const std::string byWalk = text(TiersByWalk(key));
    if (bySort != byWalk) {
      return Error::New("endpoint " + key.String() + ": sorted " + bySort + "but walked " + byWalk);
    }
  }
  return {};
}

}  // namespace nerova::tovak::calc
