/*
 * Decides for each local workload endpoint whether it is the source or target of a live migration,
 * and sends the role when it changes. Endpoints and LiveMigration resources both enter through
 * OnUpdate and may come in either order, since names used by migrations are indexed until a
 * matching endpoint appears. Target selectors are handed to the active rules calculator, which
 * calls back as endpoints start and stop matching. Changes to a known endpoint's matches go
 * through WithRoleUpdateIfNeeded, which compares the role before and after.
 */
#include "tovak/calc/live_migration_calculator.h"

#include "lib/apis/internalapi/node.h"
#include "lib/std/errors/panic.h"
#include "platform/log/log.h"
#include "tovak/calc/active_rules_calculator.h"

namespace nerova::tovak::calc {

namespace log = platform::log;
namespace model = backend::model;
namespace internalapi = apis::internalapi;
using backend::api::Update;

namespace {

using log::DebugOn;

// Kubernetes workloads lose their hostname, so one workload ID gives the same owner ID on
// whichever host it is seen. Other orchestrators keep the host as part of the identity.
std::string HostnameForOwnerID(const std::string& orchestrator, const std::string& hostname) {
  return orchestrator == internalapi::kOrchestratorKubernetes ? std::string() : hostname;
}

std::string RoleName(pb::LiveMigrationRole role) { return pb::LiveMigrationRole_Name(role); }

// Gives an empty ID when there is no migration or no source, which the caller takes as nothing
// named. If both forms are set, the workload form wins.
WepOwnerID SourceOwnerID(const internalapi::LiveMigration* lm) {
  if (lm == nullptr || !lm->spec.source) {
    return {};
  }
  // The blank endpoint ID makes this a name for the whole workload, matched against each of its
  // endpoints.
  if (const auto& w = lm->spec.source->workload) {
    return {HostnameForOwnerID(w->orchestratorID, w->hostname), w->orchestratorID, w->workloadID, ""};
  }
  if (const auto& wep = lm->spec.source->workloadEndpoint) {
    return WepOwnerIDFromEndpoint(*wep);
  }
  return {};
}

// Covers only a target named by endpoint; one given by selector is read by TargetSelector and
// tracked separately.
WepOwnerID TargetOwnerID(const internalapi::LiveMigration* lm) {
  if (lm == nullptr || !lm->spec.target || !lm->spec.target->workloadEndpoint) {
    return {};
  }
  return WepOwnerIDFromEndpoint(*lm->spec.target->workloadEndpoint);
}

// A missing selector and an empty one both come back as empty text, so neither gets registered.
std::string TargetSelector(const internalapi::LiveMigration* lm) {
  if (lm == nullptr || !lm->spec.target || !lm->spec.target->selector) {
    return {};
  }
  return *lm->spec.target->selector;
}

}  // namespace

// For Kubernetes the hostname part is empty, so the text begins with a slash.
std::string WepOwnerID::String() const { return hostname + "/" + orchestratorID + "/" + workloadID + "/" + endpointID; }

// Must drop the hostname by the same rule as WepOwnerIDFromEndpoint, or an endpoint would not be
// found under the name a migration uses for it.
WepOwnerID WepOwnerIDFromKey(const model::WorkloadEndpointKey& key) {
  return {HostnameForOwnerID(key.orchestratorID, key.hostname), key.orchestratorID, key.workloadID, key.endpointID};
}

WepOwnerID WepOwnerIDFromEndpoint(const internalapi::WorkloadEndpointIdentifier& id) {
  return {HostnameForOwnerID(id.orchestratorID, id.hostname), id.orchestratorID, id.workloadID, id.endpointID};
}

// Writes both fields for NO_ROLE too, so applying it replaces an earlier role and UID with none.
void LiveMigrationRole::ApplyTo(pb::WorkloadEndpoint& endpoint) const {
  endpoint.set_live_migration_role(role_);
  endpoint.set_live_migration_uid(uid_);
}

// Endpoints are taken from the local dispatcher, which keeps weps_ to this host's endpoints, while
// resources come from the dispatcher for all updates. The empty keys only select the key type, so
// resources of other kinds arrive as well and are filtered out in OnUpdate.
void LiveMigrationCalculator::RegisterWith(const dispatcher::Dispatchers& dispatchers) {
  dispatcher::Dispatcher& localEndpointDispatcher = dispatchers.LocalEndpoints();
  dispatcher::Dispatcher& allUpdateDispatcher = dispatchers.AllUpdates();
  auto onUpdate = [this](const Update& update) { return OnUpdate(update); };
  localEndpointDispatcher.Register(model::WorkloadEndpointKey{}, onUpdate);
  allUpdateDispatcher.Register(model::ResourceKey{}, onUpdate);
}

// Returns false on every path. An update without a value is a deletion.
bool LiveMigrationCalculator::OnUpdate(const Update& update) {
  if (const auto* key = update.key.Get<model::WorkloadEndpointKey>()) {
    const WepOwnerID id = WepOwnerIDFromKey(*key);
    if (!update.value) {
      if (DebugOn()) {
        log::WithField("wep", id.String()).Debug("LiveMigrationCalculator: WEP deleted");
      }
      // Nothing to send: the resolver drops the endpoint's computed data itself.
      weps_.erase(id);
      return false;
    }
    // Names are matched on the key alone and selector matches arrive by callback, so a new value
    // for a known endpoint cannot change its role here.
    if (weps_.contains(id)) {
      return false;
    }
    if (DebugOn()) {
      log::WithField("wep", id.String()).Debug("LiveMigrationCalculator: new WEP");
    }
    // Begins with no matches, hence with NO_ROLE, so a new endpoint causes a message only if the
    // name indexes below give it a role.
    WepData wep{.key = *key, .directNameKeys = {}, .targetSelectorMatched = {}};
    WithRoleUpdateIfNeeded(wep, [&](WepData& w) {
      // Picks up migrations that arrived before the endpoint, both those naming it exactly and
      // those naming its whole workload.
      for (size_t role : {kSource, kTarget}) {
        if (auto it = endpointKeys_[role].find(id); it != endpointKeys_[role].end()) {
          w.directNameKeys[role].insert(it->second.begin(), it->second.end());
        }
        if (auto it = workloadKeys_[role].find(id.WorkloadLevel()); it != workloadKeys_[role].end()) {
          w.directNameKeys[role].insert(it->second.begin(), it->second.end());
        }
      }
    });
    // Selector callbacks ignore endpoints not yet in this map, so a match counts only from here
    // on.
    weps_.emplace(id, std::move(wep));
    return false;
  }
  if (const auto* key = update.key.Get<model::ResourceKey>()) {
    if (key->kind == internalapi::kKindLiveMigration) {
      OnLiveMigrationUpdate(*key, update);
    }
    return false;
  }
  log::Infof("Ignoring unexpected update: %v %v", update.key.String(), update.value.TypeName());
  return false;
}

// Compares the names and selector of the stored migration with those of the update and moves only
// the references that differ. A deletion leaves the new ones empty, so it just drops the old
// references.
void LiveMigrationCalculator::OnLiveMigrationUpdate(const model::ResourceKey& key, const Update& update) {
  const internalapi::LiveMigration* old = nullptr;
  if (auto it = liveMigrations_.find(key); it != liveMigrations_.end()) {
    old = &it->second;
  }
  // Taken as copies before the map is changed, because storing the update overwrites the object
  // old points to and a deletion destroys it.
  const WepOwnerID oldSource = SourceOwnerID(old);
  const WepOwnerID oldTarget = TargetOwnerID(old);
  const std::string oldSelector = TargetSelector(old);

  WepOwnerID newSource, newTarget;
  std::string newSelector;
  if (update.value) {
    const auto* lm = update.value.Get<internalapi::LiveMigration>();
    if (lm == nullptr) {
      throw Panic("LiveMigrationCalculator: unexpected value type " + std::string(update.value.TypeName()) + " for " +
                  key.String());
    }
    // Stored before any role is recomputed, so UIDs come from the new state.
    const internalapi::LiveMigration& stored = liveMigrations_.insert_or_assign(key, *lm).first->second;
    newSource = SourceOwnerID(&stored);
    newTarget = TargetOwnerID(&stored);
    newSelector = TargetSelector(&stored);
    log::WithFields({{"lm", key.String()},
                     {"uid", stored.metadata.uid},
                     {"source", newSource.String()},
                     {"target", newTarget.String()},
                     {"selector", newSelector}})
        .Info("LiveMigrationCalculator: LiveMigration created/updated");
  } else {
    log::WithField("lm", key.String()).Info("LiveMigrationCalculator: LiveMigration deleted");
    // Erased before the references are dropped, so roles recomputed below no longer pick up this
    // migration's UID.
    liveMigrations_.erase(key);
  }

  // Indexed by role, so the source pair must stay at kSource and the target pair at kTarget.
  const std::pair<const WepOwnerID&, const WepOwnerID&> names[] = {{oldSource, newSource}, {oldTarget, newTarget}};
  for (size_t role : {kSource, kTarget}) {
    const auto& [before, after] = names[role];
    if (before == after) {
      continue;
    }
    // The old name goes before the new one comes. If a source changes from a whole workload to one
    // endpoint in it, and nothing else gives that endpoint a role, it is sent NO_ROLE and then
    // SOURCE.
    if (!before.Empty()) {
      UnrefDirectName(before, key, role);
    }
    if (!after.Empty()) {
      RefDirectName(after, key, role);
    }
  }
  if (oldSelector == newSelector) {
    return;
  }
  if (!oldSelector.empty()) {
    UnrefSelector(oldSelector, key);
  }
  if (!newSelector.empty()) {
    RefSelector(newSelector, key);
  }
}

// Picks the greatest UID as text, so the result does not depend on the order of the keys: "a9" and
// "b7" give "b7". Keys whose migration is no longer stored are skipped, and the result is empty if
// none is left.
std::string LiveMigrationCalculator::UIDFromKeys(const KeySet* keys) const {
  std::string uid;
  if (keys == nullptr) {
    return uid;
  }
  for (const model::ResourceKey& key : *keys) {
    if (auto it = liveMigrations_.find(key); it != liveMigrations_.end() && it->second.metadata.uid > uid) {
      uid = it->second.metadata.uid;
    }
  }
  return uid;
}

// A selector match comes before a direct target name, and that before a source name. An endpoint
// that is the source of one migration and the target of another is therefore reported as TARGET,
// with a UID taken only from the migrations behind the winning rule.
std::pair<pb::LiveMigrationRole, std::string> LiveMigrationCalculator::RoleAndUID(const WepData& wep) const {
  if (!wep.targetSelectorMatched.empty()) {
    auto it = selectorKeys_.find(wep.targetSelectorMatched);
    return {pb::TARGET, UIDFromKeys(it == selectorKeys_.end() ? nullptr : &it->second)};
  }
  if (!wep.directNameKeys[kTarget].empty()) {
    return {pb::TARGET, UIDFromKeys(&wep.directNameKeys[kTarget])};
  }
  if (!wep.directNameKeys[kSource].empty()) {
    return {pb::SOURCE, UIDFromKeys(&wep.directNameKeys[kSource])};
  }
  return {pb::NO_ROLE, ""};
}

// The change has to be made inside the callback, because the earlier role is worked out first. If
// a second migration with a greater UID names an endpoint that is already a target, the role stays
// TARGET and nothing is sent.
void LiveMigrationCalculator::WithRoleUpdateIfNeeded(WepData& wep, const std::function<void(WepData&)>& change) {
  const pb::LiveMigrationRole before = RoleAndUID(wep).first;
  change(wep);
  auto [role, uid] = RoleAndUID(wep);
  if (role == before) {
    return;  // a new UID alone is not sent
  }
  log::WithFields({{"wep", WepOwnerIDFromKey(wep.key).String()}, {"role", RoleName(role)}, {"uid", uid}})
      .Info("LiveMigrationCalculator: emitting role for WEP");
  OnEndpointComputedData(wep.key, EndpointComputedDataKind(kComputedDataKindLiveMigration),
                         std::make_shared<LiveMigrationRole>(role, std::move(uid)));
}

// A full ID needs one lookup. A workload-level ID needs a scan, as the map is keyed by full IDs.
// The callback must not add or remove endpoints, since the scan is still walking the map.
void LiveMigrationCalculator::ForEachNamedWep(const WepOwnerID& id, const std::function<void(WepData&)>& fn) {
  if (!id.IsWorkloadLevel()) {
    if (auto it = weps_.find(id); it != weps_.end()) {
      fn(it->second);
    }
    return;
  }
  for (auto& [wepID, wep] : weps_) {
    if (wepID.WorkloadLevel() == id) {
      fn(wep);
    }
  }
}

// Updates the endpoints already known and then records the name in the index, from which OnUpdate
// serves endpoints that arrive later. Both halves are needed for the order of arrival not to
// matter.
void LiveMigrationCalculator::RefDirectName(const WepOwnerID& id, const model::ResourceKey& lm, size_t role) {
  ForEachNamedWep(id, [&](WepData& wep) {
    WithRoleUpdateIfNeeded(wep, [&](WepData& w) { w.directNameKeys[role].insert(lm); });
  });
  auto& byID = id.IsWorkloadLevel() ? workloadKeys_[role] : endpointKeys_[role];
  byID[id].insert(lm);
}

void LiveMigrationCalculator::UnrefDirectName(const WepOwnerID& id, const model::ResourceKey& lm, size_t role) {
  ForEachNamedWep(id, [&](WepData& wep) {
    WithRoleUpdateIfNeeded(wep, [&](WepData& w) { w.directNameKeys[role].erase(lm); });
  });
  auto& byID = id.IsWorkloadLevel() ? workloadKeys_[role] : endpointKeys_[role];
  if (auto it = byID.find(id); it != byID.end()) {
    it->second.erase(lm);
    // Drops names that no migration uses any more, so the index does not grow with past
    // migrations.
    if (it->second.empty()) {
      byID.erase(it);
    }
  }
}

void LiveMigrationCalculator::RefSelector(const std::string& selector, const model::ResourceKey& lm) {
  KeySet& keys = selectorKeys_[selector];
  // Recorded before the selector is registered, so that a match reported during registration
  // already finds the migration's UID.
  keys.insert(lm);
  // Only the first migration to use a selector registers it; a second one with the same text just
  // joins the set.
  if (keys.size() == 1) {
    activeRulesCalc_->AddExtraComputedSelector(selector, this);
  }
}

void LiveMigrationCalculator::UnrefSelector(const std::string& selector, const model::ResourceKey& lm) {
  auto it = selectorKeys_.find(selector);
  if (it == selectorKeys_.end()) {
    return;
  }
  it->second.erase(lm);
  if (it->second.empty()) {
    // The set stays until the calculator has reported the end of each match, so the
    // fallback roles are computed without it.
    activeRulesCalc_->RemoveExtraComputedSelector(selector, this);
    selectorKeys_.erase(selector);
  }
}

// Gives null for other kinds of endpoint and for workload endpoints not yet seen through OnUpdate,
// and the match callbacks then do nothing.
LiveMigrationCalculator::WepData* LiveMigrationCalculator::KnownWep(const EndpointKey& endpoint) {
  const auto* key = std::get_if<model::WorkloadEndpointKey>(&endpoint);
  if (key == nullptr) {
    return nullptr;
  }
  auto it = weps_.find(WepOwnerIDFromKey(*key));
  return it == weps_.end() ? nullptr : &it->second;
}

// The latest match replaces the one remembered. Matching a second selector while the first still
// holds keeps the role at TARGET, so no message goes out.
void LiveMigrationCalculator::OnComputedSelectorMatch(const std::string& selector, const EndpointKey& endpoint) {
  WepData* wep = KnownWep(endpoint);
  if (wep == nullptr) {
    return;
  }
  if (DebugOn()) {
    log::WithFields({{"wep", WepOwnerIDFromKey(wep->key).String()}, {"selector", selector}})
        .Debug("LiveMigrationCalculator: selector matched WEP");
  }
  WithRoleUpdateIfNeeded(*wep, [&](WepData& w) { w.targetSelectorMatched = selector; });
}

// With the match cleared, the role falls back to the direct names: an endpoint also named as a
// source is sent SOURCE, and one with no name is sent NO_ROLE.
void LiveMigrationCalculator::OnComputedSelectorMatchStopped(const std::string& selector,
                                                             const EndpointKey& endpoint) {
  WepData* wep = KnownWep(endpoint);
  if (wep == nullptr) {
    return;
  }
  if (DebugOn()) {
    log::WithFields({{"wep", WepOwnerIDFromKey(wep->key).String()}, {"selector", selector}})
        .Debug("LiveMigrationCalculator: selector match stopped for WEP");
  }
  // Whichever selector stopped: an endpoint remembers only the last one that matched.
  WithRoleUpdateIfNeeded(*wep, [](WepData& w) { w.targetSelectorMatched.clear(); });
}

LiveMigrationCalculator::~LiveMigrationCalculator() = default;

}  // namespace nerova::tovak::calc
