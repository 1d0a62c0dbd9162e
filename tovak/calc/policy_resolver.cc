#include "tovak/calc/policy_resolver.h"

#include "lib/backend/model/policy.h"
#include "lib/backend/model/values.h"
#include "lib/std/errors/panic.h"
#include "platform/log/log.h"

namespace nerova::tovak::calc {

namespace log = platform::log;
namespace model = backend::model;
using backend::api::SyncStatus;
using backend::api::Update;

namespace {

bool DebugOn() { return log::IsLevelEnabled(log::Level::kDebug); }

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

PolicyResolver::~PolicyResolver() = default;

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

}  // namespace nerova::tovak::calc
