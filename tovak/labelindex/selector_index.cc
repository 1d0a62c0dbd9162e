#include "tovak/labelindex/selector_index.h"

#include "lib/std/errors/panic.h"
#include "tovak/labelindex/inherit_index.h"
#include "platform/log/log.h"

#include <algorithm>
#include <cassert>

namespace nerova::tovak::labelindex {

namespace log = platform::log;

void NpParentData::DiscardEndpointID(const EndpointOrSetKey& key) {
  if (endpointIDs.empty()) {
    throw Panic("discard of unknown ID");
  }
  endpointIDs.erase(key);
}

std::optional<Handle> EndpointData::GetHandle(Handle name) const {
  if (auto own = labels.GetHandle(name)) {
    return own;
  }
  for (const NpParentData* parent : parents) {
    if (auto inherited = parent->labels.GetHandle(name)) {
      return inherited;
    }
  }
  return std::nullopt;
}

bool EndpointData::Equals(const EndpointData& other) const {
  return labels.Equals(other.labels) && nets == other.nets && ports == other.ports && parents == other.parents;
}

bool EndpointData::HasParent(const NpParentData* parent) const {
  return std::ranges::find(parents, parent) != parents.end();
}

std::vector<IPSetMember> SelectorAndNamedPortIndex::CalculateEndpointContribution(const EndpointData& ep,
                                                                                  const IPSetData& set) const {
  std::vector<IPSetMember> members;
  if (set.namedPortProtocol == Protocol::kNone) {
    for (const ip::CIDR& cidr : ep.nets) {
      members.push_back(ipsetmember::MakeCIDROrIPOnly(cidr));
    }
    return members;
  }
  for (const backend::model::EndpointPort& port : ep.ports) {
    if (port.name != set.namedPort || !ipsetmember::MatchesModelProtocol(set.namedPortProtocol, port.protocol)) {
      continue;
    }
    const Protocol protocol = ipsetmember::ProtocolFrom(port.protocol);
    for (const ip::CIDR& cidr : ep.nets) {
      members.push_back(ipsetmember::MakeIPPortProto(cidr.Addr(), port.port, protocol));
    }
  }
  return members;
}

SelectorAndNamedPortIndex::Contributions SelectorAndNamedPortIndex::RecalcCachedContributions(
    const EndpointData& ep) const {
  if (ep.cachedMatchingIPSetIDs.Len() == 0) {
    return std::nullopt;
  }
  absl::flat_hash_map<std::string, std::vector<IPSetMember>> contributions;
  ep.cachedMatchingIPSetIDs.All([&](const std::string& id) {
    auto it = ipSetDataByID_.find(id);
    if (it == ipSetDataByID_.end()) {
      log::WithField("ipSetID", id).Panic("Endpoint cachedMatchingIPSetIDs refers to nonexistent IP set.");
    }
    contributions[id] = CalculateEndpointContribution(ep, it->second);
    return true;
  });
  return contributions;
}

void SelectorAndNamedPortIndex::ScanEndpointAgainstIPSets(EndpointData& ep, const Contributions& old) {
  ep.cachedMatchingIPSetIDs.Clear();
  selectorCandidatesIdx_.AllPotentialMatches(ep, [&](const std::string& id, const selector::Selector& sel) {
    if (!sel.EvaluateLabels(ep)) {
      return true;
    }
    ep.cachedMatchingIPSetIDs.Add(id);
    IPSetData& set = ipSetDataByID_.at(id);
    for (const IPSetMember& member : CalculateEndpointContribution(ep, set)) {
      if (set.memberToRefCount[member]++ == 0) {
        MemberAdded(id, member);
      }
    }
    return true;
  });
  ReleaseContributions(old);
}

void SelectorAndNamedPortIndex::ReleaseContributions(const Contributions& contributions) {
  if (!contributions) {
    return;
  }
  for (const auto& [id, members] : *contributions) {
    IPSetData& set = ipSetDataByID_.at(id);
    for (const IPSetMember& member : members) {
      auto count = set.memberToRefCount.find(member);
      assert(count != set.memberToRefCount.end() && "release of a member that was never counted");
      if (count->second == 1) {
        set.memberToRefCount.erase(count);
        MemberRemoved(id, member);
      } else {
        --count->second;
      }
    }
  }
}

void SelectorAndNamedPortIndex::MemberAdded(const std::string& ipSetID, const IPSetMember& member) {
  OnMemberAdded(ipSetID, member);
}

void SelectorAndNamedPortIndex::MemberRemoved(const std::string& ipSetID, const IPSetMember& member) {
  OnMemberRemoved(ipSetID, member);
}

void SelectorAndNamedPortIndex::UpdateIPSet(const std::string& id, selector::SelectorConstPtr sel, Protocol protocol,
                                            const std::string& port) {
  if (!sel) {
    log::WithField("id", id).Panic("Selector should not be nil");
  }
  if (auto it = ipSetDataByID_.find(id); it != ipSetDataByID_.end()) {
    const IPSetData& old = it->second;
    if (old.selector->UniqueID() == sel->UniqueID() && old.namedPortProtocol == protocol && old.namedPort == port) {
      log::Debug("Skipping unchanged IP set");
      return;
    }
    log::WithField("ipSetID", id).Warning("IP set selector or named port changed for existing ID.");
    for (const auto& [member, count] : old.memberToRefCount) {
      MemberRemoved(id, member);
    }
    DeleteIPSet(id);
  }
  IPSetData& set = ipSetDataByID_[id];
  set.selector = sel;
  set.namedPortProtocol = protocol;
  set.namedPort = port;
  selectorCandidatesIdx_.AddSelector(id, sel);
  IterEndpointCandidates(id, [&](const EndpointOrSetKey&, EndpointData& ep) {
    if (!sel->EvaluateLabels(ep)) {
      return;
    }
    ep.cachedMatchingIPSetIDs.Add(id);
    for (const IPSetMember& member : CalculateEndpointContribution(ep, set)) {
      if (set.memberToRefCount[member]++ == 0) {
        MemberAdded(id, member);
      }
    }
  });
}

void SelectorAndNamedPortIndex::DeleteIPSet(const std::string& id) {
  auto it = ipSetDataByID_.find(id);
  if (it == ipSetDataByID_.end()) {
    log::WithField("id", id).Warning("Delete of unknown IP set, ignoring");
    return;
  }
  log::WithFields({{"ipSetID", id}, {"selector", it->second.selector->String()}}).Info("Deleting IP set");
  IterEndpointCandidates(id, [&](const EndpointOrSetKey&, EndpointData& ep) { ep.cachedMatchingIPSetIDs.Discard(id); });
  ipSetDataByID_.erase(id);
  selectorCandidatesIdx_.DeleteSelector(id);
}

void SelectorAndNamedPortIndex::UpdateEndpointOrSet(const EndpointOrSetKey& id, stdx::uniquelabels::Map labels,
                                                    std::vector<ip::CIDR> nets,
                                                    std::vector<backend::model::EndpointPort> ports,
                                                    std::vector<std::string> parentIDs) {
  auto fresh = std::make_unique<EndpointData>();
  if (labels.Len() > 0) {
    fresh->labels = std::move(labels);
  }
  // A parent listed twice counts once, where it first appears.
  for (const std::string& parentID : DedupeParentIDs(parentIDs)) {
    fresh->parents.push_back(GetOrCreateParent(parentID));
  }
  fresh->nets = std::move(nets);
  fresh->ports = std::move(ports);

  std::unique_ptr<EndpointData> old;
  Contributions oldContributions;
  if (auto it = endpoints_.find(id); it != endpoints_.end()) {
    if (it->second->Equals(*fresh)) {
      log::Debug("Endpoint update makes no changes, skipping.");
      return;
    }
    oldContributions = RecalcCachedContributions(*it->second);
    endpointKVIdx_.Remove(id);
    old = std::move(it->second);
  }
  ScanEndpointAgainstIPSets(*fresh, oldContributions);
  EndpointData* record = fresh.get();
  endpoints_[id] = std::move(fresh);
  endpointKVIdx_.Add(id, record);
  for (NpParentData* parent : record->parents) {
    parent->endpointIDs.insert(id);
  }
  if (old) {
    for (NpParentData* parent : old->parents) {
      if (!record->HasParent(parent)) {
        parent->DiscardEndpointID(id);
        DiscardParentIfEmpty(parent->id);
      }
    }
  }
}

void SelectorAndNamedPortIndex::DeleteEndpoint(const EndpointOrSetKey& id) {
  auto it = endpoints_.find(id);
  if (it == endpoints_.end()) {
    return;
  }
  EndpointData& ep = *it->second;
  ReleaseContributions(RecalcCachedContributions(ep));
  endpointKVIdx_.Remove(id);
  std::unique_ptr<EndpointData> owned = std::move(it->second);
  endpoints_.erase(it);
  for (NpParentData* parent : owned->parents) {
    parent->DiscardEndpointID(id);
    DiscardParentIfEmpty(parent->id);
  }
}

NpParentData* SelectorAndNamedPortIndex::GetOrCreateParent(const std::string& id) {
  auto [it, inserted] = parents_.try_emplace(id);
  if (inserted) {
    it->second = std::make_unique<NpParentData>();
    it->second->id = id;
    parentKVIdx_.Add(id, it->second.get());
  }
  return it->second.get();
}

void SelectorAndNamedPortIndex::DiscardParentIfEmpty(const std::string& id) {
  auto it = parents_.find(id);
  if (it == parents_.end() || !it->second->endpointIDs.empty() || !it->second->labels.IsNil()) {
    return;
  }
  parentKVIdx_.Remove(id);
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
  parentKVIdx_.Remove(id);
  std::vector<EndpointOrSetKey> endpointIDs(parent->endpointIDs.begin(), parent->endpointIDs.end());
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
  UpdateParentLabels(id, std::nullopt);
  DiscardParentIfEmpty(id);
}

int64_t SelectorAndNamedPortIndex::EstimateParentEndpointScanCount(
    const labelnamevalueindex::ScanStrategy<std::string, NpParentData*>& p) const {
  int64_t parents = 0;
  int64_t sum = 0;
  p.Scan([&](const std::string& id) {
    if (NpParentData* const* parent = parentKVIdx_.Get(id)) {
      sum += static_cast<int64_t>((*parent)->endpointIDs.size());
    }
    ++parents;
    return parents < 10;
  });
  if (parents == 10) {
    return (p.EstimatedItemsToScan() * sum + 9) / 10;
  }
  return sum;
}

void SelectorAndNamedPortIndex::IterEndpointCandidates(
    const std::string& ipSetID, const std::function<void(const EndpointOrSetKey&, EndpointData&)>& visit) {
  const IPSetData& set = ipSetDataByID_.at(ipSetID);
  std::shared_ptr<const selector::LabelRestrictions> restrictions = set.selector->LabelRestrictions();
  using EndpointStrategy = decltype(endpointKVIdx_)::Strategy;
  using ParentStrategy = decltype(parentKVIdx_)::Strategy;
  EndpointStrategy bestEndpoint = endpointKVIdx_.FullScanStrategy();
  std::optional<ParentStrategy> bestParent;
  int64_t bestParentEstimate = INT64_MAX;
  bool nothing = false;
  restrictions->All([&](Handle label, const selector::LabelRestriction& restriction) {
    if (nothing) {
      return;
    }
    EndpointStrategy e = endpointKVIdx_.StrategyFor(label, restriction);
    ParentStrategy p = parentKVIdx_.StrategyFor(label, restriction);
    const int64_t en = e.EstimatedItemsToScan();
    const int64_t pn = p.EstimatedItemsToScan();
    if (en > 0 && pn > 0) {
      return;
    }
    if (en == 0 && pn > 0) {
      const int64_t estimate = EstimateParentEndpointScanCount(p);
      if (!bestParent || estimate < bestParentEstimate) {
        bestParent = p;
        bestParentEstimate = estimate;
      }
      return;
    }
    if (en == 0) {
      nothing = true;
      return;
    }
    if (en < bestEndpoint.EstimatedItemsToScan()) {
      bestEndpoint = e;
    }
  });
  if (nothing) {
    return;
  }
  if (bestParent && bestParentEstimate < bestEndpoint.EstimatedItemsToScan()) {
    absl::flat_hash_set<EndpointOrSetKey> visited;
    bestParent->Scan([&](const std::string& parentID) {
      if (NpParentData* const* parent = parentKVIdx_.Get(parentID)) {
        for (const EndpointOrSetKey& epID : (*parent)->endpointIDs) {
          if (visited.insert(epID).second) {
            visit(epID, *endpoints_.at(epID));
          }
        }
      }
      return true;
    });
    return;
  }
  bestEndpoint.Scan([&](const EndpointOrSetKey& epID) {
    visit(epID, *endpoints_.at(epID));
    return true;
  });
}

}  // namespace nerova::tovak::labelindex
