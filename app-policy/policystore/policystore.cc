/*
 * Applies the messages of a dataplane stream, one at a time, to the maps the rule checker reads.
 * ProcessUpdate picks the handler by payload: an update inserts or replaces the entry under its
 * id, and a remove erases it, with no effect when the id is unknown. Most entries are pointers
 * into the received envelope, made by Into, while IP sets are built anew from their member texts.
 * Endpoints go to a single slot or to a map, depending on the subscription type. There is no
 * locking here, so the caller must keep other threads out.
 */
#include "app-policy/policystore/policystore.h"

#include "platform/log/log.h"
#include "tovak/proto/messages.h"

namespace nerova::app_policy::policystore {

namespace log = platform::log;

namespace {

/// A pointer into the envelope that keeps the whole envelope alive.
template <class M>
Shared<M> Into(const Shared<pb::ToDataplane>& msg, const M& part) {
  // The aliasing constructor shares msg's reference count but points at part, which must therefore
  // lie inside msg. One small entry is enough to hold the whole envelope in memory.
  return Shared<M>(msg, &part);
}

/// Logs the handler's debug line, then applies fn to the message when it has an ID; without
/// one it logs nilError and changes nothing.
template <class M, class Fn>
void WithID(const M& message, std::string_view debugLine, std::string_view nilError, Fn&& fn) {
  // The text form of the id is only built when debug logging is on.
  if (log::DebugOn()) {
    log::WithField("id", message.id().ShortDebugString()).Debug(debugLine);
  }
  if (!message.has_id()) {
    log::Error(nilError);
    return;
  }
  fn(message);
}

// Maps an address to the endpoints that have it, keyed by endpoint id, so several endpoints can
// share an address. An endpoint with two addresses needs one Update and one Delete for each of
// them.
class IPToEndpointsIndexer final : public IPToEndpointsIndex {
 public:
  void Delete(const tovak::ip::Addr& addr, const pb::WorkloadEndpointRemove& remove) override {
    auto it = store_.find(addr);
    if (it == store_.end()) {
      return;
    }
    it->second.erase(WorkloadEndpointID::Of(remove.id()));
    // Dropping the address with its last endpoint keeps store_ from filling up with empty maps.
    if (it->second.empty()) {
      store_.erase(it);
    }
  }
  std::vector<Shared<pb::WorkloadEndpoint>> Get(const tovak::ip::Addr& addr) const override {
    std::vector<Shared<pb::WorkloadEndpoint>> out;
    // Uses find, as operator[] would insert an entry and can't be called in a const method. An
    // unknown address gives an empty vector.
    if (auto it = store_.find(addr); it != store_.end()) {
      for (const auto& [id, ep] : it->second) {
        out.push_back(ep);
      }
    }
    return out;
  }
  std::vector<pb::WorkloadEndpointID> Keys(const tovak::ip::Addr& addr) const override {
    std::vector<pb::WorkloadEndpointID> out;
    if (auto it = store_.find(addr); it != store_.end()) {
      for (const auto& [id, ep] : it->second) {
        // The map holds only the three copied strings, so the id message is put together again
        // from them. The order is the hash map's and may change between calls.
        pb::WorkloadEndpointID& key = out.emplace_back();
        key.set_orchestrator_id(id.OrchestratorId);
        key.set_workload_id(id.WorkloadId);
        key.set_endpoint_id(id.EndpointId);
      }
    }
    return out;
  }
  void Update(const tovak::ip::Addr& addr, const Shared<pb::WorkloadEndpointUpdate>& update) override {
    // Creates the address entry on first use and replaces an earlier record of the same endpoint.
    // The stored pointer keeps the whole update alive, not just its endpoint.
    store_[addr][WorkloadEndpointID::Of(update->id())] = Shared<pb::WorkloadEndpoint>(update, &update->endpoint());
  }

 private:
  absl::flat_hash_map<tovak::ip::Addr, EndpointMap> store_;
};

}  // namespace

std::unique_ptr<IPToEndpointsIndex> NewIPToEndpointsIndex() { return std::make_unique<IPToEndpointsIndexer>(); }

// The index is created with the store, so IPToIndexes starts out non-null.
PolicyStore::PolicyStore() : IPToIndexes(NewIPToEndpointsIndex()) {}

std::unique_ptr<PolicyStore> NewPolicyStore() { return std::make_unique<PolicyStore>(); }

// The lambdas below capture msg by reference, which is sound because WithID runs them before it
// returns.
void PolicyStore::ProcessUpdate(std::string_view subscriptionType, const Shared<pb::ToDataplane>& msg) {
  using P = pb::ToDataplane;
  switch (msg->payload_case()) {
    case P::kIpsetUpdate:
      ProcessIPSetUpdate(msg->ipset_update());
      return;
    case P::kIpsetDeltaUpdate:
      ProcessIPSetDeltaUpdate(msg->ipset_delta_update());
      return;
    case P::kIpsetRemove:
      if (log::DebugOn()) {
        log::WithField("id", msg->ipset_remove().id()).Debug("Processing IPSetRemove");
      }
      IPSetByID.erase(msg->ipset_remove().id());
      return;
    case P::kActiveProfileUpdate:
      WithID(msg->active_profile_update(), "Processing ActiveProfileUpdate",
             "got ActiveProfileUpdate with nil ProfileID", [&](const auto& update) {
               // An update without a profile still creates the key, with a null value. Readers
               // have to check the pointer as well as the key; the same goes for policies below.
               ProfileByID[ProfileID{update.id().name()}] =
                   update.has_profile() ? Into(msg, update.profile()) : nullptr;
             });
      return;
    case P::kActiveProfileRemove:
      WithID(msg->active_profile_remove(), "Processing ActiveProfileRemove",
             "got ActiveProfileRemove with nil ProfileID",
             [&](const auto& remove) { ProfileByID.erase(ProfileID{remove.id().name()}); });
      return;
    case P::kActivePolicyUpdate:
      WithID(msg->active_policy_update(), "Processing ActivePolicyUpdate", "got ActivePolicyUpdate with nil PolicyID",
             [&](const auto& update) {
               PolicyByID[PolicyID::Of(update.id())] = update.has_policy() ? Into(msg, update.policy()) : nullptr;
             });
      return;
    case P::kActivePolicyRemove:
      WithID(msg->active_policy_remove(), "Processing ActivePolicyRemove", "got ActivePolicyRemove with nil PolicyID",
             [&](const auto& remove) { PolicyByID.erase(PolicyID::Of(remove.id())); });
      return;
    case P::kWorkloadEndpointUpdate:
      ProcessWorkloadEndpointUpdate(subscriptionType, msg);
      return;
    case P::kWorkloadEndpointRemove:
      ProcessWorkloadEndpointRemove(subscriptionType, msg->workload_endpoint_remove());
      return;
    case P::kServiceAccountUpdate:
      WithID(msg->service_account_update(), "Processing ServiceAccountUpdate",
             "got ServiceAccountUpdate with nil ServiceAccountID", [&](const auto& update) {
               // The whole update is stored rather than a part of it, so Into gets the update
               // itself.
               ServiceAccountByID[ServiceAccountID{update.id().namespace_(), update.id().name()}] = Into(msg, update);
             });
      return;
    case P::kServiceAccountRemove:
      WithID(msg->service_account_remove(), "Processing ServiceAccountRemove",
             "got ServiceAccountRemove with nil ServiceAccountID", [&](const auto& remove) {
               ServiceAccountByID.erase(ServiceAccountID{remove.id().namespace_(), remove.id().name()});
             });
      return;
    case P::kNamespaceUpdate:
      WithID(msg->namespace_update(), "Processing NamespaceUpdate", "got NamespaceUpdate with nil NamespaceID",
             [&](const auto& update) { NamespaceByID[NamespaceID{update.id().name()}] = Into(msg, update); });
      return;
    case P::kNamespaceRemove:
      WithID(msg->namespace_remove(), "Processing NamespaceRemove", "got NamespaceRemove with nil NamespaceID",
             [&](const auto& remove) { NamespaceByID.erase(NamespaceID{remove.id().name()}); });
      return;
    // Changes nothing in the store: making it the current one is the manager's OnInSync, which the
    // caller has to invoke separately.
    case P::kInSync:
      log::Debug("Processing InSync");
      return;
    default:
      if (log::DebugOn()) {
        log::Debugf("unknown payload %v", msg->ShortDebugString());
      }
      return;
  }
}

void PolicyStore::ProcessIPSetUpdate(const pb::IPSetUpdate& update) {
  if (log::DebugOn()) {
    log::WithFields(
        {{"id", update.id()}, {"type", tovak::proto::EnumText(update.type())}, {"members", update.ShortDebugString()}})
        .Debug("Processing IPSetUpdate");
  }
  std::unique_ptr<IPSet> set = NewIPSet(update.type());
  // With an unrecognised type, a set already stored under this id stays as it was.
  if (set == nullptr) {
    return;
  }
  for (const std::string& member : update.members()) {
    set->AddString(member);
  }
  // The new set is filled first and then replaces the old one whole, so members missing from this
  // update are gone afterwards.
  IPSetByID[update.id()] = std::move(set);
}

void PolicyStore::ProcessIPSetDeltaUpdate(const pb::IPSetDeltaUpdate& update) {
  if (log::DebugOn()) {
    log::WithFields(
        {{"id", update.id()}, {"added", update.added_members_size()}, {"removed", update.removed_members_size()}})
        .Debug("Processing IPSetDeltaUpdate");
  }
  auto it = IPSetByID.find(update.id());
  // A delta can only change a set that an earlier full update created; for an unknown id it is
  // logged and dropped, and no set is made.
  if (it == IPSetByID.end()) {
    log::Errorf("Unknown IPSet id: %v, skipping update", update.id());
    return;
  }
  // Additions come before removals, so a member listed in both ends up absent. For example, a set
  // {a} with b and c added and a and c removed becomes {b}.
  for (const std::string& member : update.added_members()) {
    it->second->AddString(member);
  }
  for (const std::string& member : update.removed_members()) {
    it->second->RemoveString(member);
  }
}

namespace {
void DebugEndpoint(std::string_view message, const pb::WorkloadEndpointID& id) {
  if (log::DebugOn()) {
    log::WithFields(
        {{"orchestratorID", id.orchestrator_id()}, {"workloadID", id.workload_id()}, {"endpointID", id.endpoint_id()}})
        .Debug(message);
  }
}
}  // namespace

void PolicyStore::ProcessWorkloadEndpointUpdate(std::string_view subscriptionType, const Shared<pb::ToDataplane>& msg) {
  const auto& update = msg->workload_endpoint_update();
  DebugEndpoint("Processing WorkloadEndpointUpdate", update.id());
  // Null when the update carries no endpoint; that null is stored like any other value.
  Shared<pb::WorkloadEndpoint> endpoint = update.has_endpoint() ? Into(msg, update.endpoint()) : nullptr;
  // A per-pod or empty subscription has one slot, so a later update replaces the earlier one
  // whatever its id. A subscription type that matches neither branch changes nothing.
  if (subscriptionType.empty() || subscriptionType == "per-pod-policies") {
    Endpoint = std::move(endpoint);
  } else if (subscriptionType == "per-host-policies") {
    Endpoints[WorkloadEndpointID::Of(update.id())] = std::move(endpoint);
    // Counts the map's keys, including those with a null endpoint; an update to a known id doesn't
    // raise the number.
    log::Debugf("%d endpoints received so far", Endpoints.size());
  }
}

void PolicyStore::ProcessWorkloadEndpointRemove(std::string_view subscriptionType,
                                                const pb::WorkloadEndpointRemove& remove) {
  DebugEndpoint("Processing WorkloadEndpointRemove", remove.id());
  // Must choose between slot and map just as the update handler does, or a remove would miss the
  // entry. In the slot case the id isn't compared: the endpoint is cleared whichever one the
  // message names.
  if (subscriptionType.empty() || subscriptionType == "per-pod-policies") {
    Endpoint = nullptr;
  } else if (subscriptionType == "per-host-policies") {
    Endpoints.erase(WorkloadEndpointID::Of(remove.id()));
  }
}

}  // namespace nerova::app_policy::policystore
