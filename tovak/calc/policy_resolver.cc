#include "tovak/calc/policy_resolver.h"

#include "lib/backend/model/policy.h"
#include "lib/backend/model/values.h"
#include "lib/std/errors/panic.h"
#include "platform/log/log.h"

#include <absl/strings/str_join.h>

#include <algorithm>

namespace nerova::tovak::calc {

namespace log = platform::log;
namespace model = backend::model;
using backend::api::SyncStatus;
using backend::api::Update;

namespace {

bool DebugOn() { return log::IsLevelEnabled(log::Level::kDebug); }

std::string TiersText(const std::vector<TierInfo>& tiers) {
  return "[" + absl::StrJoin(tiers, " ", [](std::string* out, const TierInfo& t) { out->append(t.String()); }) + "]";
}

}  // namespace

Result<PolicyResolverMetrics> RegisterPolicyResolverMetrics(prometheus::Registry& registry) {
  NEROVA_TRY(auto* endpoints, registry.RegisterGauge({.name = "tovak_active_local_endpoints",
                                                      .help = "Number of active endpoints on this host."}));
  NEROVA_TRY(auto* policies, registry.RegisterGauge({.name = "tovak_active_local_policies",
                                                     .help = "Number of active policies on this host."}));
  return PolicyResolverMetrics{.activeLocalEndpoints = &endpoints->Add({}), .activeLocalPolicies = &policies->Add({})};
}

const PolicyResolverMetrics& ProcessPolicyResolverMetrics() {
  static const PolicyResolverMetrics metrics = [] {
    auto registered = RegisterPolicyResolverMetrics(prometheus::ProcessRegistry());
    if (!registered) {
      log::Fatalf("Failed to register metric: %v", registered.error().Message());
    }
    return *registered;
  }();
  return metrics;
}

PolicyResolver::PolicyResolver() : PolicyResolver(ProcessPolicyResolverMetrics()) {}

PolicyResolver::PolicyResolver(const PolicyResolverMetrics& metrics) : metrics_(metrics) {}

void PolicyResolver::RegisterWith(dispatcher::Dispatcher& allUpdateDispatcher,
                                  dispatcher::Dispatcher& localEndpointDispatcher) {
  auto onUpdate = [this](const Update& update) { return OnUpdate(update); };
  allUpdateDispatcher.Register(model::PolicyKey{}, onUpdate);
  allUpdateDispatcher.Register(model::TierKey{}, onUpdate);
  localEndpointDispatcher.Register(model::WorkloadEndpointKey{}, onUpdate);
  localEndpointDispatcher.Register(model::HostEndpointKey{}, onUpdate);
  localEndpointDispatcher.RegisterStatusHandler([this](SyncStatus status) { OnDatamodelStatus(status); });
}

bool PolicyResolver::OnUpdate(const Update& update) {
  if (const auto* key = update.key.Get<model::PolicyKey>()) {
    OnPolicyUpdate(*key, update);
    return false;
  }
  if (const auto* key = update.key.Get<model::TierKey>()) {
    if (DebugOn()) {
      log::Debugf("Tier update: %v", key->String());
    }
    policySorter_.OnUpdate(update);
    MarkAllEndpointsDirty();
  } else if (std::optional<EndpointKey> ep = EndpointKeyOf(update.key)) {
    if (update.value) {
      if (!model::Endpoint::Of(update.value)) {
        throw Panic("PolicyResolver: unexpected value type " + std::string(update.value.TypeName()) + " for " +
                    update.key.String());
      }
      endpoints_.insert_or_assign(*ep, update.value);
    } else {
      endpoints_.erase(*ep);
      if (const auto* wep = std::get_if<model::WorkloadEndpointKey>(&*ep)) {
        // The BGP peer entry stays until the peer calculator clears it.
        endpointComputedData_.erase(*wep);
      }
    }
    dirtyEndpoints_.insert(*ep);
    if (metrics_.activeLocalEndpoints != nullptr) {
      metrics_.activeLocalEndpoints->Set(static_cast<double>(endpoints_.size()));
    }
  }
  SetPoliciesGauge();
  return false;
}

void PolicyResolver::OnPolicyUpdate(const model::PolicyKey& key, const Update& update) {
  if (DebugOn()) {
    log::Debugf("Policy update: %v", key.String());
  }
  if (update.value) {
    const auto* policy = update.value.Get<model::Policy>();
    if (policy == nullptr) {
      throw Panic("PolicyResolver: unexpected value type " + std::string(update.value.TypeName()) + " for " +
                  key.String());
    }
    allPolicies_.insert_or_assign(key, ExtractPolicyMetadata(*policy));
  } else {
    allPolicies_.erase(key);
    pendingPolicyUpdates_.erase(key);
  }
  if (!policyIDToEndpointIDs_.ContainsKey(key)) {
    // Selects no local endpoint: the sorter holds only policies in use here.
    return;
  }
  if (policySorter_.OnUpdate(update)) {
    MarkEndpointsMatchingPolicyDirty(key);
  }
  SetPoliciesGauge();
}

void PolicyResolver::SetPoliciesGauge() {
  if (metrics_.activeLocalPolicies != nullptr) {
    metrics_.activeLocalPolicies->Set(static_cast<double>(policyIDToEndpointIDs_.Len()));
  }
}

void PolicyResolver::MarkEndpointsMatchingPolicyDirty(const model::PolicyKey& key) {
  if (DebugOn()) {
    log::Debugf("Marking all endpoints matching %v dirty", key.String());
  }
  policyIDToEndpointIDs_.Iter(key, [this](const EndpointKey& ep) { dirtyEndpoints_.insert(ep); });
}

void PolicyResolver::MarkAllEndpointsDirty() {
  if (DebugOn()) {
    log::Debug("Marking all endpoints dirty");
  }
  endpointIDToPolicyIDs_.IterKeys([this](const EndpointKey& ep) { dirtyEndpoints_.insert(ep); });
}

void PolicyResolver::OnDatamodelStatus(SyncStatus status) {
  if (status == SyncStatus::kInSync) {
    initialSyncCompleted_ = true;
  }
}

void PolicyResolver::OnPolicyMatch(const model::PolicyKey& policy, const EndpointKey& endpoint) {
  if (DebugOn()) {
    log::Debugf("Storing policy match %v -> %v", policy.String(), endpoint.String());
  }
  if (!policySorter_.HasPolicy(policy)) {
    pendingPolicyUpdates_.insert(policy);
  }
  policyIDToEndpointIDs_.Put(policy, endpoint);
  endpointIDToPolicyIDs_.Put(endpoint, policy);
  dirtyEndpoints_.insert(endpoint);
}

void PolicyResolver::OnPolicyMatchStopped(const model::PolicyKey& policy, const EndpointKey& endpoint) {
  if (DebugOn()) {
    log::Debugf("Deleting policy match %v -> %v", policy.String(), endpoint.String());
  }
  policyIDToEndpointIDs_.Discard(policy, endpoint);
  endpointIDToPolicyIDs_.Discard(endpoint, policy);
  if (!policyIDToEndpointIDs_.ContainsKey(policy)) {
    // A policy that never reached the sorter must not reach it later with the metadata of
    // this moment, and removing it from the sorter would be removing nothing.
    pendingPolicyUpdates_.erase(policy);
    if (policySorter_.HasPolicy(policy)) {
      policySorter_.UpdatePolicy(policy, std::nullopt);
    }
  }
  dirtyEndpoints_.insert(endpoint);
}

void PolicyResolver::OnEndpointComputedDataUpdate(const model::WorkloadEndpointKey& key,
                                                  const EndpointComputedDataKind& kind, EndpointComputedDataPtr data) {
  auto it = endpointComputedData_.find(key);
  if (data == nullptr) {
    if (it == endpointComputedData_.end() || !it->second.contains(kind)) {
      return;
    }
    it->second.erase(kind);
    if (it->second.empty()) {
      endpointComputedData_.erase(it);
    }
  } else {
    endpointComputedData_[key].insert_or_assign(kind, std::move(data));
  }
  dirtyEndpoints_.insert(EndpointKey(key));
}

void PolicyResolver::OnEndpointBGPPeerDataUpdate(const model::WorkloadEndpointKey& key,
                                                 const std::optional<EndpointBGPPeer>& peer) {
  if (peer) {
    endpointBGPPeerData_.insert_or_assign(key, *peer);
  } else {
    endpointBGPPeerData_.erase(key);
  }
  dirtyEndpoints_.insert(EndpointKey(key));
}

void PolicyResolver::Flush() {
  if (!initialSyncCompleted_) {
    if (DebugOn()) {
      log::Debug("Not in sync, skipping flush");
    }
    return;
  }
  for (auto it = pendingPolicyUpdates_.begin(); it != pendingPolicyUpdates_.end();) {
    auto metadata = allPolicies_.find(*it);
    if (metadata == allPolicies_.end()) {
      log::Warningf("PolicyResolver missing policy metadata for %s during flush", it->String());
      ++it;
      continue;
    }
    policySorter_.UpdatePolicy(*it, metadata->second);
    pendingPolicyUpdates_.erase(it++);
  }
  sortedTierData_ = policySorter_.Sorted();
  policyPositions_.clear();
  for (const TierInfo* tier : sortedTierData_) {
    if (!tier->Valid()) {
      if (DebugOn()) {
        log::Debugf("Tier %v invalid, skipping", tier->Name());
      }
      continue;
    }
    for (const PolKV& pol : tier->OrderedPolicies()) {
      policyPositions_.emplace(pol.key, PolicyPosition{policyPositions_.size(), tier, &pol});
    }
  }
  for (const EndpointKey& key : dirtyEndpoints_) {
    SendEndpointUpdate(key);
  }
  dirtyEndpoints_.clear();
}

void PolicyResolver::SendEndpointUpdate(const EndpointKey& key) {
  const bool debug = DebugOn();
  if (debug) {
    log::Debugf("Sending tier update for endpoint %v", key.String());
  }
  auto endpoint = endpoints_.find(key);
  if (endpoint == endpoints_.end()) {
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
  if (const auto* wep = std::get_if<model::WorkloadEndpointKey>(&key)) {
    if (auto it = endpointComputedData_.find(*wep); it != endpointComputedData_.end()) {
      computedData.reserve(it->second.size());
      for (const auto& [kind, data] : it->second) {
        computedData.push_back(data);
      }
    }
    if (auto it = endpointBGPPeerData_.find(*wep); it != endpointBGPPeerData_.end() && !it->second.v3PeerName.empty()) {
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

TierInfo PolicyResolver::HeaderCopy(const TierInfo& tier) {
  TierInfo copy(tier.name_);
  copy.valid_ = tier.valid_;
  copy.order_ = tier.order_;
  copy.defaultAction_ = tier.defaultAction_;
  return copy;
}

std::vector<TierInfo> PolicyResolver::TiersOf(const EndpointKey& key, bool debug) const {
  std::vector<const PolicyPosition*> matched;
  endpointIDToPolicyIDs_.Iter(key, [&](const model::PolicyKey& policy) {
    // Absent: pending (placed at a later flush) or in an invalid tier.
    if (auto it = policyPositions_.find(policy); it != policyPositions_.end()) {
      matched.push_back(&it->second);
    }
  });
  std::sort(matched.begin(), matched.end(),
            [](const PolicyPosition* a, const PolicyPosition* b) { return a->index < b->index; });
  std::vector<TierInfo> tiers;
  for (const PolicyPosition* m : matched) {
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
  for (const TierInfo* tier : sortedTierData_) {
    if (!tier->Valid()) {
      continue;
    }
    std::optional<TierInfo> copy;
    for (const PolKV& pol : tier->OrderedPolicies()) {
      if (endpointIDToPolicyIDs_.Contains(key, pol.key)) {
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
  for (const auto& [key, endpoint] : endpoints_) {
    const std::string bySort = text(TiersOf(key, false));
    const std::string byWalk = text(TiersByWalk(key));
    if (bySort != byWalk) {
      return Error::New("endpoint " + key.String() + ": sorted " + bySort + "but walked " + byWalk);
    }
  }
  return {};
}

}  // namespace nerova::tovak::calc
