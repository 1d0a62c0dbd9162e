/*
 * Tracks which policies apply to which local endpoints and notes the endpoints whose resolved
 * policy has to be worked out again. Datastore updates arrive through OnUpdate, and matches
 * through OnPolicyMatch and OnPolicyMatchStopped; computed data and BGP peers have callbacks of
 * their own. All of them change the shared State and add to its set of dirty endpoints. The sorter
 * is meant to hold only policies that match a local endpoint, so a newly matched one first waits
 * in the pending set.
 */
#include "tovak/calc/policy_resolver.h"

#include "tovak/calc/policy_resolver_state.h"

#include "lib/backend/model/policy.h"
#include "lib/backend/model/values.h"
#include "lib/prometheus/registry.h"
#include "lib/std/errors/panic.h"
#include "platform/log/log.h"
#include "tovak/dispatcher/dispatcher.h"

#include <memory>

namespace nerova::tovak::calc {

namespace log = platform::log;
namespace model = backend::model;
using backend::api::SyncStatus;
using backend::api::Update;

namespace {

using log::DebugOn;

}  // namespace

// Returns the first registration error instead of metrics. The result only points at the gauges
// and does not own them.
Result<PolicyResolverMetrics> RegisterPolicyResolverMetrics(prometheus::Registry& registry) {
  NEROVA_TRY(auto* endpoints, registry.RegisterGauge({.name = "tovak_active_local_endpoints",
                                                      .help = "Number of active endpoints on this host."}));
  NEROVA_TRY(auto* policies, registry.RegisterGauge({.name = "tovak_active_local_policies",
                                                     .help = "Number of active policies on this host."}));
  return PolicyResolverMetrics{.activeLocalEndpoints = &endpoints->Add({}), .activeLocalPolicies = &policies->Add({})};
}

const PolicyResolverMetrics& ProcessPolicyResolverMetrics() {
  // A static local, so registration happens once, on the first call, even with several threads.
  // Resolvers built by the default constructor therefore share these two gauges, and the last one
  // to set a value wins.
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

// Lets the caller supply the gauges. Either pointer may be null, in which case that gauge is
// skipped.
PolicyResolver::PolicyResolver(const PolicyResolverMetrics& metrics)
    : state_(std::make_unique<State>()), metrics_(metrics) {}

// Defined here because deleting State through the unique_ptr needs its full type.
PolicyResolver::~PolicyResolver() = default;

size_t PolicyResolver::NumDirtyEndpoints() const { return state_->dirtyEndpoints.size(); }
size_t PolicyResolver::NumPendingPolicies() const { return state_->pendingPolicyUpdates.size(); }
const PolicySorter& PolicyResolver::Sorter() const { return state_->policySorter; }

// Policies and tiers come from all updates, endpoints only from the local ones, so the endpoint
// map never takes in endpoints through the general dispatcher. The handlers capture this, so the
// resolver must stay at its address for as long as the dispatchers may call them.
void PolicyResolver::RegisterWith(const dispatcher::Dispatchers& dispatchers) {
  dispatcher::Dispatcher& allUpdateDispatcher = dispatchers.AllUpdates();
  dispatcher::Dispatcher& localEndpointDispatcher = dispatchers.LocalEndpoints();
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
    state_->policySorter.OnUpdate(update);
    // A tier's change can reorder the policies of any endpoint, so no attempt is made to find out
    // which ones are affected.
    MarkAllEndpointsDirty();
  } else if (std::optional<EndpointKey> ep = EndpointKeyOf(update.key)) {
    if (update.value) {
      // Checked before anything is stored, so an unexpected value throws with the state unchanged.
      if (!model::Endpoint::Of(update.value)) {
        throw Panic("PolicyResolver: unexpected value type " + std::string(update.value.TypeName()) + " for " +
                    update.key.String());
      }
      state_->endpoints.insert_or_assign(*ep, update.value);
    } else {
      state_->endpoints.erase(*ep);
      if (const auto* wep = std::get_if<model::WorkloadEndpointKey>(&*ep)) {
        // The BGP peer entry stays until the peer calculator clears it.
        state_->endpointComputedData.erase(*wep);
      }
    }
    // Deleted endpoints are marked as well, so that their removal is also picked up as a change.
    state_->dirtyEndpoints.insert(*ep);
    if (metrics_.activeLocalEndpoints != nullptr) {
      metrics_.activeLocalEndpoints->Set(static_cast<double>(state_->endpoints.size()));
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
    // Metadata is kept for every policy, matched or not, because a match can arrive long after the
    // policy itself and brings only the key.
    state_->allPolicies.insert_or_assign(key, ExtractPolicyMetadata(*policy));
  } else {
    state_->allPolicies.erase(key);
    // A deleted policy has no metadata left, so it must not stay queued for the sorter.
    state_->pendingPolicyUpdates.erase(key);
  }
  if (!state_->policyIDToEndpointIDs.ContainsKey(key)) {
    // Selects no local endpoint: the sorter holds only policies in use here.
    return;
  }
  if (state_->policySorter.OnUpdate(update)) {
    MarkEndpointsMatchingPolicyDirty(key);
  }
  SetPoliciesGauge();
}

void PolicyResolver::SetPoliciesGauge() {
  // Counts the policies that match at least one local endpoint, not all those in allPolicies.
  if (metrics_.activeLocalPolicies != nullptr) {
    metrics_.activeLocalPolicies->Set(static_cast<double>(state_->policyIDToEndpointIDs.Len()));
  }
}

void PolicyResolver::MarkEndpointsMatchingPolicyDirty(const model::PolicyKey& key) {
  if (DebugOn()) {
    log::Debugf("Marking all endpoints matching %v dirty", key.String());
  }
  state_->policyIDToEndpointIDs.Iter(key, [this](const EndpointKey& ep) { state_->dirtyEndpoints.insert(ep); });
}

void PolicyResolver::MarkAllEndpointsDirty() {
  if (DebugOn()) {
    log::Debug("Marking all endpoints dirty");
  }
  // Walks only the endpoints with at least one matching policy; the others have no policies whose
  // order could change.
  state_->endpointIDToPolicyIDs.IterKeys([this](const EndpointKey& ep) { state_->dirtyEndpoints.insert(ep); });
}

void PolicyResolver::OnDatamodelStatus(SyncStatus status) {
  if (status == SyncStatus::kInSync) {
    // Set once and never cleared: later statuses other than in-sync leave it true.
    initialSyncCompleted_ = true;
  }
}

void PolicyResolver::OnPolicyMatch(const model::PolicyKey& policy, const EndpointKey& endpoint) {
  if (DebugOn()) {
    log::Debugf("Storing policy match %v -> %v", policy.String(), endpoint.String());
  }
  if (!state_->policySorter.HasPolicy(policy)) {
    state_->pendingPolicyUpdates.insert(policy);
  }
  // The two maps mirror each other and must change together, here and in OnPolicyMatchStopped;
  // otherwise marking by policy and marking all endpoints would disagree.
  state_->policyIDToEndpointIDs.Put(policy, endpoint);
  state_->endpointIDToPolicyIDs.Put(endpoint, policy);
  state_->dirtyEndpoints.insert(endpoint);
}

void PolicyResolver::OnPolicyMatchStopped(const model::PolicyKey& policy, const EndpointKey& endpoint) {
  if (DebugOn()) {
    log::Debugf("Deleting policy match %v -> %v", policy.String(), endpoint.String());
  }
  state_->policyIDToEndpointIDs.Discard(policy, endpoint);
  state_->endpointIDToPolicyIDs.Discard(endpoint, policy);
  // True only once the last endpoint is gone. If a policy matches two endpoints, the first stop
  // leaves it in the sorter and the second removes it.
  if (!state_->policyIDToEndpointIDs.ContainsKey(policy)) {
    // A policy that never reached the sorter must not reach it later with the metadata of
    // this moment, and removing it from the sorter would be removing nothing.
    state_->pendingPolicyUpdates.erase(policy);
    if (state_->policySorter.HasPolicy(policy)) {
      state_->policySorter.UpdatePolicy(policy, std::nullopt);
    }
  }
  state_->dirtyEndpoints.insert(endpoint);
}

void PolicyResolver::OnEndpointComputedDataUpdate(const model::WorkloadEndpointKey& key,
                                                  const EndpointComputedDataKind& kind, EndpointComputedDataPtr data) {
  auto it = state_->endpointComputedData.find(key);
  if (data == nullptr) {
    // Nothing was stored under this kind, so nothing changes and the endpoint is not marked dirty.
    if (it == state_->endpointComputedData.end() || !it->second.contains(kind)) {
      return;
    }
    it->second.erase(kind);
    // Drops the inner map with its last kind, so that endpoints without computed data leave no
    // empty entries behind.
    if (it->second.empty()) {
      state_->endpointComputedData.erase(it);
    }
  } else {
    state_->endpointComputedData[key].insert_or_assign(kind, std::move(data));
  }
  state_->dirtyEndpoints.insert(EndpointKey(key));
}

void PolicyResolver::OnEndpointBGPPeerDataUpdate(const model::WorkloadEndpointKey& key,
                                                 const std::optional<EndpointBGPPeer>& peer) {
  if (peer) {
    state_->endpointBGPPeerData.insert_or_assign(key, *peer);
  } else {
    state_->endpointBGPPeerData.erase(key);
  }
  // Marks the endpoint dirty on every call, even if the peer is the same as before or there was
  // none to erase.
  state_->dirtyEndpoints.insert(EndpointKey(key));
}

}  // namespace nerova::tovak::calc
