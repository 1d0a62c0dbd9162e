#include "tovak/labelindex/selector_index.h"

#include "api/profile.h"
#include "lib/backend/model/resource.h"
#include "lib/std/errors/panic.h"
#include "tovak/labelindex/inherit_index.h"
#include "platform/log/log.h"

#include <algorithm>
#include <cassert>
#include <chrono>

namespace nerova::tovak::labelindex {

namespace log = platform::log;
namespace model = backend::model;

namespace {

bool DebugOn() { return log::IsLevelEnabled(log::Level::kDebug); }

constexpr std::chrono::milliseconds kLiveReportInterval{100};

// "[a b]" of values with a String().
template <class T>
std::string ListText(const std::vector<T>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    out += (i == 0 ? "" : " ") + values[i].String();
  }
  return out + "]";
}

std::string ListText(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    out += (i == 0 ? "" : " ") + values[i];
  }
  return out + "]";
}

std::string PortsText(const std::vector<model::EndpointPort>& ports) {
  std::string out = "[";
  for (size_t i = 0; i < ports.size(); ++i) {
    out += (i == 0 ? "" : " ") + ports[i].name + "/" + ports[i].protocol.String() + "/" + std::to_string(ports[i].port);
  }
  return out + "]";
}

[[noreturn]] void WrongValueType(const backend::api::Update& update) {
  throw Panic("SelectorAndNamedPortIndex: unexpected value type " + std::string(update.value.TypeName()) + " for " +
              update.key.String());
}

// The full-length network of an address; bytes of neither length are an impossible state.
ip::CIDR SingleAddress(const net::IP& address) { return ip::CIDRFromNetIP(address); }

const std::vector<std::string>& ProfileIDsOf(const std::optional<std::vector<std::string>>& ids) {
  static const std::vector<std::string> kNone;
  return ids ? *ids : kNone;
}

}  // namespace

std::vector<ip::CIDR> NetworkSetCIDRs(const std::vector<net::IPNet>& nets) {
  std::vector<ip::CIDR> cidrs;
  cidrs.reserve(nets.size());
  for (const net::IPNet& network : nets) {
    std::optional<ip::CIDR> cidr = ip::CIDRFromIPNet(network);
    if (!cidr) {
      log::WithField("cidr", network.String()).Panic("Unknown IP version");
    }
    if (cidr->Prefix() != 0) {
      cidrs.push_back(*cidr);
      continue;
    }
    // A /0 is no network the dataplane's sets can hold: its two halves cover the same space.
    log::Debug("Converting 0 length CIDR to pair of /1s");
    if (cidr->V4() != nullptr) {
      cidrs.push_back(ip::MustParseCIDROrIP("0.0.0.0/1"));
      cidrs.push_back(ip::MustParseCIDROrIP("128.0.0.0/1"));
    } else {
      cidrs.push_back(ip::MustParseCIDROrIP("::/1"));
      cidrs.push_back(ip::MustParseCIDROrIP("8000::/1"));
    }
  }
  return cidrs;
}

SelectorAndNamedPortIndex::SelectorAndNamedPortIndex(SelectorIndexOptions options)
    : metrics_(std::move(options.metrics)),
      clock_(options.clock != nullptr ? options.clock : &stdx::clock::RealClock()) {
  if (options.suppressOverlaps) {
    suppressor_ = std::make_unique<MemberDeduplicator>();
  } else {
    suppressor_ = std::make_unique<NoopMemberDeduplicator>();
  }
  if (metrics_) {
    optimisedGauge_.emplace(metrics_->activeSelectorsOptimized);
    unoptimisedGauge_.emplace(metrics_->activeSelectorsUnoptimized);
    selectorCandidatesIdx_ = labelrestrictionindex::LabelRestrictionIndex<std::string>(
        labelrestrictionindex::WithGauges<std::string>(&*optimisedGauge_, &*unoptimisedGauge_));
  }
}

void SelectorAndNamedPortIndex::RegisterWith(dispatcher::Dispatcher& dispatcher) {
  auto handler = [this](const backend::api::Update& update) { return OnUpdate(update); };
  dispatcher.Register(model::ResourceKey{}, handler);
  dispatcher.Register(model::WorkloadEndpointKey{}, handler);
  dispatcher.Register(model::HostEndpointKey{}, handler);
  dispatcher.Register(model::NetworkSetKey{}, handler);
}

bool SelectorAndNamedPortIndex::OnUpdate(const backend::api::Update& update) {
  const bool debug = DebugOn();
  const bool deleted = !update.value.HasValue();
  if (const auto* key = update.key.Get<model::WorkloadEndpointKey>()) {
    if (deleted) {
      if (debug) log::Debugf("Deleting endpoint %v from NamedPortIndex", key->String());
      DeleteEndpoint(EndpointOrSetKey(*key));
      return false;
    }
    const auto* wep = update.value.Get<model::WorkloadEndpoint>();
    if (wep == nullptr) WrongValueType(update);
    if (debug) log::Debugf("Updating NamedPortIndex with endpoint %v", key->String());
    // The address of each entry; its prefix length plays no part.
    std::vector<ip::CIDR> cidrs;
    for (const auto* nets : {&wep->ipv4Nets, &wep->ipv6Nets}) {
      if (*nets) {
        for (const net::IPNet& network : **nets) cidrs.push_back(SingleAddress(network.ip));
      }
    }
    UpdateEndpointOrSet(EndpointOrSetKey(*key), wep->labels, std::move(cidrs),
                        wep->ports ? *wep->ports : std::vector<model::EndpointPort>{}, ProfileIDsOf(wep->profileIDs));
  } else if (const auto* key = update.key.Get<model::HostEndpointKey>()) {
    if (deleted) {
      if (debug) log::Debugf("Deleting host endpoint %v from NamedPortIndex", key->String());
      DeleteEndpoint(EndpointOrSetKey(*key));
      return false;
    }
    const auto* hep = update.value.Get<model::HostEndpoint>();
    if (hep == nullptr) WrongValueType(update);
    if (debug) log::Debugf("Updating NamedPortIndex for host endpoint %v", key->String());
    std::vector<ip::CIDR> cidrs;
    for (const auto* addrs : {&hep->expectedIPv4Addrs, &hep->expectedIPv6Addrs}) {
      if (*addrs) {
        for (const net::IP& address : **addrs) cidrs.push_back(SingleAddress(address));
      }
    }
    UpdateEndpointOrSet(EndpointOrSetKey(*key), hep->labels, std::move(cidrs),
                        hep->ports ? *hep->ports : std::vector<model::EndpointPort>{}, ProfileIDsOf(hep->profileIDs));
  } else if (const auto* key = update.key.Get<model::NetworkSetKey>()) {
    if (deleted) {
      if (debug) log::Debugf("Deleting network set %v from NamedPortIndex", key->String());
      DeleteEndpoint(EndpointOrSetKey(*key));
      return false;
    }
    const auto* set = update.value.Get<model::NetworkSet>();
    if (set == nullptr) WrongValueType(update);
    if (debug) log::Debugf("Updating NamedPortIndex for network set %v", key->String());
    UpdateEndpointOrSet(EndpointOrSetKey(*key), set->labels,
                        set->nets ? NetworkSetCIDRs(*set->nets) : std::vector<ip::CIDR>{}, {},
                        ProfileIDsOf(set->profileIDs));
  } else if (const auto* key = update.key.Get<model::ResourceKey>(); key != nullptr && key->kind == model::kKindProfile) {
    if (deleted) {
      if (debug) log::Debugf("Removing profile labels %v from NamedPortIndex", key->String());
      DeleteParentLabels(key->name);
      return false;
    }
    const auto* profile = update.value.Get<api::Profile>();
    if (profile == nullptr) WrongValueType(update);
    std::optional<std::map<std::string, std::string>> labels;
    if (profile->spec.labelsToApply) {
      labels = profile->spec.labelsToApply->ToStdMap();
    }
    if (debug) {
      log::Debugf("Updating NamedPortIndex for profile labels %v: %v", key->String(),
                  labels ? stdx::uniquelabels::Make(*labels).String() : std::string("map[]"));
    }
    UpdateParentLabels(key->name, std::move(labels));
  }
  return false;
}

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
  const bool debug = DebugOn();
  ep.cachedMatchingIPSetIDs.Clear();
  selectorCandidatesIdx_.AllPotentialMatches(ep, [&](const std::string& id, const selector::Selector& sel) {
    MaybeReportLive();
    const bool matches = sel.EvaluateLabels(ep);
    if (debug) {
      log::Debugf("Selector %q (%s) matches endpoint? %v", id, sel.String(), matches);
    }
    if (!matches) {
      return true;
    }
    ep.cachedMatchingIPSetIDs.Add(id);
    IPSetData& set = ipSetDataByID_.at(id);
    for (const IPSetMember& member : CalculateEndpointContribution(ep, set)) {
      CountMember(id, set, member);
    }
    return true;
  });
  ReleaseContributions(old);
}

void SelectorAndNamedPortIndex::CountMember(const std::string& ipSetID, IPSetData& set, const IPSetMember& member) {
  if (set.memberToRefCount[member]++ == 0) {
    MemberAdded(ipSetID, member);
  }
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
        if (DebugOn()) {
          log::Debugf("Member removed: %s, %v", id, member.String());
        }
        set.memberToRefCount.erase(count);
        MemberRemoved(id, member);
      } else {
        --count->second;
      }
    }
  }
}

void SelectorAndNamedPortIndex::MemberAdded(const std::string& ipSetID, const IPSetMember& member) {
  if (!member.IsCIDROrIPOnly()) {
    OnMemberAdded(ipSetID, member);
    return;
  }
  const ip::CIDR own = member.CIDR();
  auto [added, covered] = suppressor_->Add(ipSetID, own);
  if (added) {
    OnMemberAdded(ipSetID, member);
  }
  for (const ip::CIDR& cidr : covered) {
    if (DebugOn()) {
      log::WithFields({{"ipSetID", ipSetID}, {"cidr", cidr.String()}, {"reason", own.String()}})
          .Debug("Removing now-masked CIDR from IP set.");
    }
    OnMemberRemoved(ipSetID, IPSetMember(ipsetmember::MakeCIDROrIPOnly(cidr)));
  }
}

void SelectorAndNamedPortIndex::MemberRemoved(const std::string& ipSetID, const IPSetMember& member) {
  if (!member.IsCIDROrIPOnly()) {
    OnMemberRemoved(ipSetID, member);
    return;
  }
  const ip::CIDR own = member.CIDR();
  auto [removed, uncovered] = suppressor_->Remove(ipSetID, own);
  if (removed) {
    OnMemberRemoved(ipSetID, member);
  }
  for (const ip::CIDR& cidr : uncovered) {
    if (DebugOn()) {
      log::WithFields({{"ipSetID", ipSetID}, {"cidr", cidr.String()}, {"reason", own.String()}})
          .Debug("Adding previously masked CIDR to IP set.");
    }
    OnMemberAdded(ipSetID, IPSetMember(ipsetmember::MakeCIDROrIPOnly(cidr)));
  }
}

void SelectorAndNamedPortIndex::MaybeReportLive() {
  const stdx::clock::MonoTime now = clock_->Monotonic();
  if (lastLiveReport_ && now - *lastLiveReport_ < kLiveReportInterval) {
    return;
  }
  lastLiveReport_ = now;
  OnAlive();
}

void SelectorAndNamedPortIndex::SetNumEndpointsGauge() {
  if (metrics_) {
    metrics_->numEndpoints->Set(static_cast<double>(endpoints_.size()));
  }
}

void SelectorAndNamedPortIndex::CountStrategy(const std::string& strategy) {
  if (!metrics_) {
    return;
  }
  auto [it, added] = strategyCounters_.try_emplace(strategy);
  if (added) {
    it->second = &metrics_->strategyEvals->Add({{"strategy", strategy}});
  }
  it->second->Increment();
}

void SelectorAndNamedPortIndex::UpdateIPSet(const std::string& id, selector::SelectorConstPtr sel, Protocol protocol,
                                            const std::string& port) {
  const bool debug = DebugOn();
  // The per-set fields are built only when debug lines are written.
  static const log::Entry kSuppressed = log::WithField("fieldsSuppressedAtThisLogLevel", true);
  const log::Entry context =
      debug ? log::WithFields({{"ipSetID", id},
                               {"selector", sel ? sel->String() : std::string("<nil>")},
                               {"namedPort", port},
                               {"namedPortProtocol", std::string(ipsetmember::String(protocol))}})
            : kSuppressed;
  if (debug) {
    context.Debug("Updating IP set");
  }
  if (!sel) {
    log::WithField("id", id).Panic("Selector should not be nil");
  }
  if (auto it = ipSetDataByID_.find(id); it != ipSetDataByID_.end()) {
    const IPSetData& old = it->second;
    if (old.selector->UniqueID() == sel->UniqueID() && old.namedPortProtocol == protocol && old.namedPort == port) {
      context.Debug("Skipping unchanged IP set");
      return;
    }
    log::WithField("ipSetID", id).Warning("IP set selector or named port changed for existing ID.");
    // Withdraw from a copy: the suppressor's answers must not walk the map being emptied.
    std::vector<IPSetMember> members;
    members.reserve(old.memberToRefCount.size());
    for (const auto& [member, count] : old.memberToRefCount) {
      members.push_back(member);
    }
    // Narrowest first, so that no hidden member resurfaces on its way out.
    std::sort(members.begin(), members.end(), [](const IPSetMember& a, const IPSetMember& b) {
      return a.CIDR().Prefix() > b.CIDR().Prefix();
    });
    for (const IPSetMember& member : members) {
      MemberRemoved(id, member);
    }
    DeleteIPSet(id);
  }
  IPSetData& set = ipSetDataByID_[id];
  set.selector = sel;
  set.namedPortProtocol = protocol;
  set.namedPort = port;
  selectorCandidatesIdx_.AddSelector(id, sel);
  IterEndpointCandidates(id, [&](const EndpointOrSetKey& epID, EndpointData& ep) {
    MaybeReportLive();
    if (!sel->EvaluateLabels(ep)) {
      if (metrics_) metrics_->selectorEvalsFalse->Increment();
      return;
    }
    if (metrics_) metrics_->selectorEvalsTrue->Increment();
    ep.cachedMatchingIPSetIDs.Add(id);
    std::vector<IPSetMember> members = CalculateEndpointContribution(ep, set);
    if (members.empty()) {
      return;
    }
    if (debug) {
      context.WithField("epID", epID.String()).Debug("Endpoint contributes to IP set");
    }
    for (const IPSetMember& member : members) {
      if (debug && set.memberToRefCount.find(member) == set.memberToRefCount.end()) {
        context.WithField("member", member.String()).Debug("New IP set member");
      }
      CountMember(id, set, member);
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
  IterEndpointCandidates(id, [&](const EndpointOrSetKey&, EndpointData& ep) {
    MaybeReportLive();
    ep.cachedMatchingIPSetIDs.Discard(id);
  });
  ipSetDataByID_.erase(id);
  selectorCandidatesIdx_.DeleteSelector(id);
  suppressor_->DeleteIPSet(id);
}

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
  Contributions contributions = RecalcCachedContributions(ep);
  if (debug && contributions) {
    for (const auto& [ipSetID, members] : *contributions) {
      log::WithField("ipSetID", ipSetID).Debug("Removing endpoint from IP set");
    }
  }
  ReleaseContributions(contributions);
  endpointKVIdx_.Remove(id);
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
  if (DebugOn()) {
    log::Debugf("Deleting parent labels: %v", id);
  }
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
  const bool debug = DebugOn();
  const IPSetData& set = ipSetDataByID_.at(ipSetID);
  std::shared_ptr<const selector::LabelRestrictions> restrictions = set.selector->LabelRestrictions();
  if (debug) {
    log::Debugf("Selector %s restrictions: %v", set.selector->String(), restrictions->String());
  }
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
      if (debug) {
        log::WithField("label", std::string(label.Value()))
            .Debug("Label applies to both endpoints and parents, cannot do optimised scan.");
      }
      return;
    }
    if (en == 0 && pn > 0) {
      const int64_t estimate = EstimateParentEndpointScanCount(p);
      if (!bestParent || estimate < bestParentEstimate) {
        bestParent = p;
        bestParentEstimate = estimate;
        if (debug) {
          log::Debugf("New best parent strategy: %s", p.String());
        }
      }
      return;
    }
    if (en == 0) {
      if (debug) {
        log::Debugf("Label restriction on label %s rules out both parent and endpoint match.",
                    std::string(label.Value()));
      }
      nothing = true;
      return;
    }
    if (en < bestEndpoint.EstimatedItemsToScan()) {
      bestEndpoint = e;
      if (debug) {
        log::Debugf("New best endpoint strategy: %s (%d)", e.String(), en);
      }
    }
  });
  if (nothing) {
    return;
  }
  if (bestParent && bestParentEstimate < bestEndpoint.EstimatedItemsToScan()) {
    if (debug) {
      log::Debugf("Selector %s using parent scan strategy: %s", set.selector->String(), bestParent->String());
    }
    CountStrategy("parent-" + std::string(bestParent->Name()));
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
  if (debug) {
    log::Debugf("Selector %q (%s) using endpoint scan strategy: %s", ipSetID, set.selector->String(),
                bestEndpoint.String());
  }
  CountStrategy("endpoint-" + std::string(bestEndpoint.Name()));
  bestEndpoint.Scan([&](const EndpointOrSetKey& epID) {
    visit(epID, *endpoints_.at(epID));
    return true;
  });
}

std::string SelectorAndNamedPortIndex::CheckInvariantsForTest() const {
  absl::flat_hash_map<std::string, absl::flat_hash_map<IPSetMember, uint64_t>> counts;
  for (const auto& [id, ep] : endpoints_) {
    for (const auto& [setID, set] : ipSetDataByID_) {
      const bool matches = set.selector->EvaluateLabels(*ep);
      if (matches != ep->cachedMatchingIPSetIDs.Contains(setID)) {
        return id.String() + ": matching set disagrees with selector of " + setID;
      }
      if (matches) {
        for (const IPSetMember& member : CalculateEndpointContribution(*ep, set)) {
          ++counts[setID][member];
        }
      }
    }
    std::string inactive;
    ep->cachedMatchingIPSetIDs.All([&](const std::string& setID) {
      if (!ipSetDataByID_.contains(setID)) inactive = setID;
      return inactive.empty();
    });
    if (!inactive.empty()) {
      return id.String() + ": matching set names the inactive IP set " + inactive;
    }
    for (const NpParentData* parent : ep->parents) {
      auto it = parents_.find(parent->id);
      if (it == parents_.end() || it->second.get() != parent) {
        return id.String() + ": parent " + parent->id + " not held";
      }
      if (!parent->endpointIDs.contains(id)) {
        return id.String() + ": parent " + parent->id + " does not list it";
      }
    }
  }
  for (const auto& [setID, set] : ipSetDataByID_) {
    const auto& want = counts[setID];
    if (set.memberToRefCount.size() != want.size()) {
      return setID + ": " + std::to_string(set.memberToRefCount.size()) + " counted members, want " +
             std::to_string(want.size());
    }
    for (const auto& [member, count] : set.memberToRefCount) {
      auto it = want.find(member);
      if (it == want.end() || it->second != count) {
        return setID + ": count of " + member.String() + " is " + std::to_string(count);
      }
    }
  }
  for (const auto& [id, parent] : parents_) {
    if (parent->endpointIDs.empty() && parent->labels.IsNil()) {
      return "parent " + id + " kept without endpoints or labels";
    }
    for (const EndpointOrSetKey& epID : parent->endpointIDs) {
      auto it = endpoints_.find(epID);
      if (it == endpoints_.end() || !it->second->HasParent(parent.get())) {
        return "parent " + id + " lists " + epID.String() + ", which does not list it";
      }
    }
  }
  return "";
}

}  // namespace nerova::tovak::labelindex
