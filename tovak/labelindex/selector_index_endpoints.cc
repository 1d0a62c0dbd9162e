// The endpoints, network sets and profiles of the selector index: storing and removing them,
// and rescanning the endpoints that inherit a profile's labels.
#include "tovak/labelindex/selector_index.h"

#include "tovak/labelindex/parent_ids.h"
#include "platform/log/log.h"

namespace nerova::tovak::labelindex {

namespace log = platform::log;

namespace {

// "[a b]" of values with a String().
template <class T>
std::string ListText(const std::vector<T>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    out += (i == 0 ? "" : " ") + values[i].String();
  }
  return out + "]";
}

// Strings have no String() method, so they need their own version; overload resolution prefers it
// to the template.
std::string ListText(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    out += (i == 0 ? "" : " ") + values[i];
  }
  return out + "]";
}

std::string PortsText(const std::vector<backend::model::EndpointPort>& ports) {
  std::string out = "[";
  for (size_t i = 0; i < ports.size(); ++i) {
    out += (i == 0 ? "" : " ") + ports[i].name + "/" + ports[i].protocol.String() + "/" + std::to_string(ports[i].port);
  }
  return out + "]";
}

}  // namespace

// Builds the new record in full before touching the stored one, so an unchanged update can be
// dropped and the old contributions are still computable. The new record is then scanned, stored,
// indexed and linked to its parents, and only then are the dropped parents released.
void SelectorAndNamedPortIndex::UpdateEndpointOrSet(const EndpointOrSetKey& id, stdx::uniquelabels::Map labels,
                                                    std::vector<ip::CIDR> nets,
                                                    std::vector<backend::model::EndpointPort> ports,
                                                    std::vector<std::string> parentIDs) {
  if (DebugOn()) {
    log::WithFields({{"endpointOrSetID", id.String()},
                     {"newLabels", labels.String()},
                     {"CIDRs", ListText(nets)},
                     {"ports", PortsText(ports)},
                     {"parentIDs", ListText(parentIDs)}})
        .Debug("Updating endpoint/network set");
  }
  auto fresh = std::make_unique<EndpointData>();
  // An empty label map is left as the record's default, so every endpoint without labels is stored
  // the same way.
  if (labels.Len() > 0) {
    fresh->labels = std::move(labels);
  }
  // A parent listed twice counts once, where it first appears.
  for (const std::string& parentID : DedupeParentIDs(parentIDs)) {
    // Creates an unlabelled record for a profile not seen yet. When its labels arrive,
    // UpdateParentLabels finds the endpoint listed there and rescans it.
    fresh->parents.push_back(GetOrCreateParent(parentID));
  }
  fresh->nets = std::move(nets);
  fresh->ports = std::move(ports);

  std::unique_ptr<EndpointData> old;
  Contributions oldContributions;
  if (auto it = endpoints_.find(id); it != endpoints_.end()) {
    // Equal parents were all there before, so returning here leaves no newly created parent
    // behind.
    if (it->second->Equals(*fresh)) {
      log::Debug("Endpoint update makes no changes, skipping.");
      return;
    }
    oldContributions = RecalcCachedContributions(*it->second);
    // The index holds a pointer to the old record, so the entry goes while that record is still
    // alive.
    endpointKVIdx_.Remove(id);
    old = std::move(it->second);
  }
  // Moving from network A to A and B takes A from 1 to 2, reports B, then returns A to 1.
  ScanEndpointAgainstIPSets(*fresh, oldContributions);
  EndpointData* record = fresh.get();
  endpoints_[id] = std::move(fresh);
  endpointKVIdx_.Add(id, record);
  for (NpParentData* parent : record->parents) {
    parent->endpointIDs.insert(id);
  }
  // Only parents missing from the new record are detached. The new links already exist, so a
  // profile kept across the update is never empty in between.
  if (old) {
    for (NpParentData* parent : old->parents) {
      if (!record->HasParent(parent)) {
        parent->DiscardEndpointID(id);
        DiscardParentIfEmpty(parent->id);
      }
    }
  }
  SetNumEndpointsGauge();
}

void SelectorAndNamedPortIndex::DeleteEndpoint(const EndpointOrSetKey& id) {
  const bool debug = DebugOn();
  if (debug) {
    log::WithField("id", id.String()).Debug("SelectorAndNamedPortIndex deleting endpoint");
  }
  auto it = endpoints_.find(id);
  if (it == endpoints_.end()) {
    return;
  }
  EndpointData& ep = *it->second;
  if (debug) {
    log::WithField("oldContrib", ep.cachedMatchingIPSetIDs.String()).Debug("Old matching IP sets");
  }
  // Needs the record's nets, ports and matching sets, so it comes before the record is taken out.
  Contributions contributions = RecalcCachedContributions(ep);
  if (debug && contributions) {
    for (const auto& [ipSetID, members] : *contributions) {
      log::WithField("ipSetID", ipSetID).Debug("Removing endpoint from IP set");
    }
  }
  ReleaseContributions(contributions);
  endpointKVIdx_.Remove(id);
  // Keeps the record alive past the erase, because the loop below still reads its parents.
  std::unique_ptr<EndpointData> owned = std::move(it->second);
  endpoints_.erase(it);
  for (NpParentData* parent : owned->parents) {
    parent->DiscardEndpointID(id);
    DiscardParentIfEmpty(parent->id);
  }
  SetNumEndpointsGauge();
}

NpParentData* SelectorAndNamedPortIndex::GetOrCreateParent(const std::string& id) {
  auto [it, inserted] = parents_.try_emplace(id);
  // A new entry holds a null pointer until it is filled here, so no other code may run in between.
  if (inserted) {
    it->second = std::make_unique<NpParentData>();
    it->second->id = id;
    parentKVIdx_.Add(id, it->second.get());
  }
  return it->second.get();
}

// A parent stays while an endpoint lists it or it has labels; losing one of the two is not enough.
void SelectorAndNamedPortIndex::DiscardParentIfEmpty(const std::string& id) {
  auto it = parents_.find(id);
  if (it == parents_.end() || !it->second->endpointIDs.empty() || !it->second->labels.IsNil()) {
    return;
  }
  parentKVIdx_.Remove(id);
  // The erase comes last because callers pass parent->id, a string inside the record being
  // destroyed.
  parents_.erase(it);
}

void SelectorAndNamedPortIndex::UpdateParentLabels(const std::string& id,
                                                   std::optional<std::map<std::string, std::string>> labels) {
  NpParentData* parent = GetOrCreateParent(id);
  stdx::uniquelabels::Map interned =
      labels ? stdx::uniquelabels::Make(*labels) : stdx::uniquelabels::Map();
  if (parent->labels.Equals(interned)) {
    log::WithField("parentID", id).Debug("Skipping no-op update to parent labels");
    return;
  }
  // The parent leaves the index under its old labels and returns at the end under the new ones, so
  // its labels never change while it is indexed.
  parentKVIdx_.Remove(id);
  std::vector<EndpointOrSetKey> endpointIDs(parent->endpointIDs.begin(), parent->endpointIDs.end());
  // Endpoints read these labels through their parent pointers, so the change reaches all of them
  // at once and each one listed must be rescanned.
  parent->labels = std::move(interned);
  for (const EndpointOrSetKey& epID : endpointIDs) {
    EndpointData& ep = *endpoints_.at(epID);
    // The old contributions come from the record's nets and ports and its matching set, which
    // the parent's labels do not touch until the rescan.
    ScanEndpointAgainstIPSets(ep, RecalcCachedContributions(ep));
  }
  parentKVIdx_.Add(id, parent);
}

void SelectorAndNamedPortIndex::DeleteParentLabels(const std::string& id) {
  if (DebugOn()) {
    log::Debugf("Deleting parent labels: %v", id);
  }
  UpdateParentLabels(id, std::nullopt);
  // Runs after the labels are cleared, as a labelled parent would be kept. It also removes the
  // record that UpdateParentLabels creates when the profile was unknown.
  DiscardParentIfEmpty(id);
}

}  // namespace nerova::tovak::labelindex
