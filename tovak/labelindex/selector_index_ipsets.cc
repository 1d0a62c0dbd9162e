// The IP sets of the selector index: starting and forgetting a set, and the cheapest scan of
// the endpoints its selector might match.
#include "tovak/labelindex/selector_index.h"

#include "platform/log/log.h"

#include <algorithm>
#include <cstdint>

namespace nerova::tovak::labelindex {

namespace log = platform::log;

// Starts an IP set, or replaces it when the ID is known with another selector, protocol or port. A
// replacement reports the old members as removed, deletes the set and builds it again from a fresh
// scan, so counts and cached matches never mix two selectors.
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
    // A null selector must not get past this point: both the comparison with the old set and the
    // scan dereference it.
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
    // DeleteIPSet makes no MemberRemoved calls, which is why they come first. It also erases the
    // entry that old refers to, so old must not be used after this.
    DeleteIPSet(id);
  }
  // The entry and its selector must be in place before the scan below, which looks the ID up with
  // at() and reads the selector's restrictions.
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
    // Recorded even when the endpoint contributes no member, as a match depends on the selector
    // alone. CheckInvariantsForTest holds the cache to that.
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

// Drops the set and its ID from the endpoints' cached matches. An unknown ID only logs a warning.
// Members are not reported as removed here, so a caller that needs those reports must make them
// first.
void SelectorAndNamedPortIndex::DeleteIPSet(const std::string& id) {
  auto it = ipSetDataByID_.find(id);
  if (it == ipSetDataByID_.end()) {
    log::WithField("id", id).Warning("Delete of unknown IP set, ignoring");
    return;
  }
  log::WithFields({{"ipSetID", id}, {"selector", it->second.selector->String()}}).Info("Deleting IP set");
  // Must run before the erase, since the scan finds the selector through the set's entry. It
  // counts a scan strategy just as an activation does.
  IterEndpointCandidates(id, [&](const EndpointOrSetKey&, EndpointData& ep) {
    MaybeReportLive();
    ep.cachedMatchingIPSetIDs.Discard(id);
  });
  ipSetDataByID_.erase(id);
  selectorCandidatesIdx_.DeleteSelector(id);
  suppressor_->DeleteIPSet(id);
}

// Estimates how many endpoints a parent scan would visit by sampling at most ten parents. An
// endpoint with several of the parents is counted once for each, so the result can exceed the
// number of distinct endpoints.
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
    // Scales the sample up, rounding upwards: 25 parents whose first ten have two endpoints each
    // give (25 * 20 + 9) / 10 = 50. With fewer than ten parents the sum is already exact, as 7
    // such parents give 14.
    return (p.EstimatedItemsToScan() * sum + 9) / 10;
  }
  return sum;
}

// Calls visit once for each endpoint the selector might match, using the cheapest scan found.
// Candidates need not match, so a caller that needs real matches must evaluate the selector
// itself. The set must already be in ipSetDataByID_, or at() fails.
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
  // The fallback: without a restriction that narrows the search, all endpoints are scanned.
  EndpointStrategy bestEndpoint = endpointKVIdx_.FullScanStrategy();
  std::optional<ParentStrategy> bestParent;
  int64_t bestParentEstimate = INT64_MAX;
  bool nothing = false;
  // A match has to meet every restriction, so scanning for any one of them is enough. The loop
  // looks for the cheapest and does not intersect them.
  restrictions->All([&](Handle label, const selector::LabelRestriction& restriction) {
    if (nothing) {
      return;
    }
    EndpointStrategy e = endpointKVIdx_.StrategyFor(label, restriction);
    ParentStrategy p = parentKVIdx_.StrategyFor(label, restriction);
    const int64_t en = e.EstimatedItemsToScan();
    const int64_t pn = p.EstimatedItemsToScan();
    // An endpoint may have such a label itself or get it from a parent, so a scan of one side
    // alone would miss matches from the other.
    if (en > 0 && pn > 0) {
      if (debug) {
        log::WithField("label", std::string(label.Value()))
            .Debug("Label applies to both endpoints and parents, cannot do optimised scan.");
      }
      return;
    }
    // Only parents carry the label. The cost that matters is the number of endpoints behind them,
    // not the number of parents.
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
    // Neither side can meet this restriction, so the whole selector matches nothing, whatever the
    // other labels say.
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
  // Leaves before CountStrategy, so a selector that cannot match adds to no strategy count.
  if (nothing) {
    return;
  }
  // A tie goes to the endpoint scan: a parent estimate of 14 loses to 14 endpoints and wins
  // against 15.
  if (bestParent && bestParentEstimate < bestEndpoint.EstimatedItemsToScan()) {
    if (debug) {
      log::Debugf("Selector %s using parent scan strategy: %s", set.selector->String(), bestParent->String());
    }
    CountStrategy("parent-" + std::string(bestParent->Name()));
    absl::flat_hash_set<EndpointOrSetKey> visited;
    bestParent->Scan([&](const std::string& parentID) {
      if (NpParentData* const* parent = parentKVIdx_.Get(parentID)) {
        for (const EndpointOrSetKey& epID : (*parent)->endpointIDs) {
          // An endpoint with two matching parents is reached twice but must be visited once. A
          // second visit from UpdateIPSet would count its members again, and the counts would no
          // longer agree with the endpoints.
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

}  // namespace nerova::tovak::labelindex
