/*
 * Turns datastore updates into membership changes of IP sets. OnUpdate unpacks an endpoint,
 * network set or profile and hands it to the storing methods, which call ScanEndpointAgainstIPSets
 * to match the record against the candidate selectors. The resulting members pass through
 * CountMember and ReleaseContributions, which keep a reference count per IP set, and a count that
 * leaves or reaches zero goes on to MemberAdded or MemberRemoved. Those two consult the overlap
 * suppressor before calling the callbacks. The counts therefore include members that are currently
 * hidden, and old contributions must be worked out before the record they come from changes.
 */
#include "tovak/labelindex/selector_index.h"

#include "api/profile.h"
#include "lib/backend/model/resource.h"
#include "lib/std/errors/panic.h"
#include "platform/log/log.h"

#include <algorithm>
#include <cassert>
#include <chrono>

namespace nerova::tovak::labelindex {

namespace log = platform::log;
namespace model = backend::model;

namespace {

constexpr std::chrono::milliseconds kLiveReportInterval{100};

[[noreturn]] void WrongValueType(const backend::api::Update& update) {
  throw Panic("SelectorAndNamedPortIndex: unexpected value type " + std::string(update.value.TypeName()) + " for " +
              update.key.String());
}

// The full-length network of an address; bytes of neither length are an impossible state.
ip::CIDR SingleAddress(const net::IP& address) { return ip::CIDRFromNetIP(address); }

// Returns a reference, so the absent case needs a list that outlives the call; the static empty
// one serves every caller.
const std::vector<std::string>& ProfileIDsOf(const std::optional<std::vector<std::string>>& ids) {
  static const std::vector<std::string> kNone;
  return ids ? *ids : kNone;
}

}  // namespace

std::vector<ip::CIDR> NetworkSetCIDRs(const std::vector<net::IPNet>& nets) {
  std::vector<ip::CIDR> cidrs;
  cidrs.reserve(nets.size());
  for (const net::IPNet& network : nets) {
    // The conversion gives no value for a network it cannot place in IPv4 or IPv6, which is
    // treated as a broken state and not skipped.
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

bool SelectorAndNamedPortIndex::DebugOn() { return log::IsLevelEnabled(log::Level::kDebug); }

SelectorAndNamedPortIndex::SelectorAndNamedPortIndex(SelectorIndexOptions options)
    : metrics_(std::move(options.metrics)),
      clock_(options.clock != nullptr ? options.clock : &stdx::clock::RealClock()) {
  if (options.suppressOverlaps) {
    // Both choices share one interface, so the member paths call the suppressor without testing
    // the option.
    suppressor_ = std::make_unique<MemberDeduplicator>();
  } else {
    suppressor_ = std::make_unique<NoopMemberDeduplicator>();
  }
  if (metrics_) {
    optimisedGauge_.emplace(metrics_->activeSelectorsOptimized);
    unoptimisedGauge_.emplace(metrics_->activeSelectorsUnoptimized);
    // The restriction index gets pointers to adapters stored in this object. They stay good
    // because the class cannot be copied, and because the adapters are declared before the index
    // and so are destroyed after it.
    selectorCandidatesIdx_ = labelrestrictionindex::LabelRestrictionIndex<std::string>(
        {.optimisedGauge = &*optimisedGauge_, .unoptimisedGauge = &*unoptimisedGauge_});
  }
}

SelectorAndNamedPortIndex::~SelectorAndNamedPortIndex() = default;

void SelectorAndNamedPortIndex::RegisterWith(const dispatcher::Dispatchers& dispatchers) {
  dispatcher::Dispatcher& root = dispatchers.AllUpdates();
  auto handler = [this](const backend::api::Update& update) { return OnUpdate(update); };
  // Registering for resource keys brings in resources of other kinds too; OnUpdate filters them by
  // kind.
  root.Register(model::ResourceKey{}, handler);
  root.Register(model::WorkloadEndpointKey{}, handler);
  root.Register(model::HostEndpointKey{}, handler);
  root.Register(model::NetworkSetKey{}, handler);
}

// The key type picks the branch and a missing value means deletion. A value whose type does not
// fit its key throws, since skipping it would leave the index out of step with the datastore.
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
    // An absent port list is passed as an empty one, so an endpoint without ports can still join
    // selector sets but yields nothing for named-port sets.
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
    // Network sets have no ports, so they never contribute to a named-port set even when its
    // selector matches them.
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
    // No labelsToApply stays distinct from an empty map here: nothing is passed on, and
    // UpdateParentLabels then gives the profile a nil label map.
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

// The endpoint's own label wins over an inherited one, and an earlier parent wins over a later
// one. With parents giving env=a and env=b in that order, a selector sees env=a, so the order of
// the parents is part of the endpoint's meaning.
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

// Leaves out cachedMatchingIPSetIDs, which is derived and still empty in a record that has not
// been scanned. Parents compare by pointer and order, which works because there is one record per
// profile ID and it does not move.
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
    // Both name and protocol must fit, so two ports may share a name under different protocols
    // without mixing their members.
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

// Rebuilds what the endpoint has counted from its cached set IDs, so the members need not be
// stored with each endpoint. Call it before the record's nets, ports or cached IDs change, or the
// release will not balance the earlier counts.
SelectorAndNamedPortIndex::Contributions SelectorAndNamedPortIndex::RecalcCachedContributions(
    const EndpointData& ep) const {
  if (ep.cachedMatchingIPSetIDs.Len() == 0) {
    return std::nullopt;
  }
  absl::flat_hash_map<std::string, std::vector<IPSetMember>> contributions;
  ep.cachedMatchingIPSetIDs.All([&](const std::string& id) {
    auto it = ipSetDataByID_.find(id);
    if (it == ipSetDataByID_.end()) {
      // Each cached ID must name an active IP set, so an ID with no record means the bookkeeping
      // is broken.
      log::WithField("ipSetID", id).Panic("Endpoint cachedMatchingIPSetIDs refers to nonexistent IP set.");
    }
    contributions[id] = CalculateEndpointContribution(ep, it->second);
    return true;
  });
  return contributions;
}

void SelectorAndNamedPortIndex::ScanEndpointAgainstIPSets(EndpointData& ep, const Contributions& old) {
  const bool debug = DebugOn();
  // The old IDs are dropped here, which is why the caller must have computed the old contributions
  // already.
  ep.cachedMatchingIPSetIDs.Clear();
  selectorCandidatesIdx_.AllPotentialMatches(ep, [&](const std::string& id, const selector::Selector& sel) {
    MaybeReportLive();
    // The restriction index only narrows the choice, so the full selector still decides.
    // Evaluation reads labels through the endpoint's GetHandle and so sees inherited ones.
    const bool matches = sel.EvaluateLabels(ep);
    if (debug) {
      log::Debugf("Selector %q (%s) matches endpoint? %v", id, sel.String(), matches);
    }
    if (!matches) {
      return true;
    }
    ep.cachedMatchingIPSetIDs.Add(id);
    // A flat_hash_map may move its values when it grows, so a callback reached from CountMember
    // must not insert an IP set while this reference is in use.
    IPSetData& set = ipSetDataByID_.at(id);
    for (const IPSetMember& member : CalculateEndpointContribution(ep, set)) {
      CountMember(id, set, member);
    }
    return true;
  });
  // Released last: a member present before and after goes from 1 to 2 and back to 1, and no
  // callback sees it leave.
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
        // The entry is erased at zero instead of being kept, so the map holds just the members
        // with a live contribution.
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
  // Empty when a wider member already covers this one. The member is still counted and known to
  // the suppressor, so it can appear later.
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

// The first call reports at once, as no earlier time is stored. After a report at 0 ms, a call at
// 40 ms is skipped and one at 100 ms reports again.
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
  // The counter for each strategy is looked up in the metric family once and its pointer kept, so
  // later evaluations only increment it.
  auto [it, added] = strategyCounters_.try_emplace(strategy);
  if (added) {
    it->second = &metrics_->strategyEvals->Add({{"strategy", strategy}});
  }
  it->second->Increment();
}

}  // namespace nerova::tovak::labelindex
