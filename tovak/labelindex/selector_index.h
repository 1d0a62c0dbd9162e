#pragma once
// tovak/labelindex/selector_index.h: the members of every active selector and named-port IP
// set, kept up to date as endpoints, network sets and their profiles change.
//
// Each member is counted once per endpoint contribution and reported when its count leaves or
// returns to zero, so a member shared by endpoints is added once and removed once. New
// contributions are counted before old ones are released, so a member an endpoint keeps
// contributing never leaves its set. The candidate endpoints of a new IP set come from the
// cheapest label-index strategy; the candidate IP sets of an endpoint from the label
// restriction index. With overlap suppression on, an address member that another address
// member of the same IP set covers stays hidden until that member goes.
//
//   auto metrics = labelindex::RegisterMetrics(prometheus::ProcessRegistry());  // at start-up
//   SelectorAndNamedPortIndex index({.suppressOverlaps = true, .metrics = *metrics});
//   index.OnMemberAdded = [&](const std::string& ipSetID, const IPSetMember& m) { ... };
//   index.RegisterWith({.allUpdates = &root}); // endpoints, host endpoints, network sets, profiles
//   index.UpdateIPSet("s:web", selector, Protocol::kNone, "");
//
// Long scans call OnAlive, at most once every 100 ms on the index's clock. No locks: the
// index and its callbacks belong to the calculation graph's one task, and callbacks run
// synchronously inside the operation that causes them.

#include "lib/backend/api/syncer.h"
#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/values.h"
#include "lib/selector/node.h"
#include "lib/selector/selector.h"
#include "lib/set/adaptive.h"
#include "lib/std/clock/clock.h"
#include "lib/std/uniquelabels/map.h"
#include "lib/std/uniquestr/uniquestr.h"
#include "tovak/calc/pipeline/variant_key.h"
#include "tovak/dispatcher/dispatcher.h"
#include "tovak/ip/addr.h"
#include "tovak/labelindex/ipsetmember/ipsetmember.h"
#include "tovak/labelindex/labelnamevalueindex/labelnamevalueindex.h"
#include "tovak/labelindex/labelrestrictionindex/labelrestrictionindex.h"
#include "tovak/labelindex/metrics.h"
#include "tovak/labelindex/overlap_suppressor.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nerova::tovak::labelindex {

using EndpointOrSetKey = calc::VariantKey<backend::model::WorkloadEndpointKey, backend::model::HostEndpointKey,
                                          backend::model::NetworkSetKey>;
using ipsetmember::IPSetMember;
using ipsetmember::Protocol;
using Handle = stdx::uniquestr::Handle;

// A profile whose labels endpoints inherit; endpoint records point to it, so it never moves.
struct NpParentData {
  std::string id;
  stdx::uniquelabels::Map labels;  // nil until labels are set and after they are deleted
  absl::flat_hash_set<EndpointOrSetKey> endpointIDs;

  template <class F>
  void OwnLabelHandles(F&& fn) const {
    labels.AllHandles(fn);
  }
  void DiscardEndpointID(const EndpointOrSetKey& key);  // Panic "discard of unknown ID" when absent
};

// One endpoint or network set.
struct EndpointData final : selector::Labels {
  stdx::uniquelabels::Map labels;
  std::vector<ip::CIDR> nets;
  std::vector<backend::model::EndpointPort> ports;
  std::vector<NpParentData*> parents;  // in the order of its parent IDs, each once
  set::Adaptive<std::string> cachedMatchingIPSetIDs;

  std::optional<Handle> GetHandle(Handle name) const override;
  template <class F>
  void OwnLabelHandles(F&& fn) const {
    labels.AllHandles(fn);
  }
  // Own labels, then each parent's labels not yet given, until fn returns false.
  template <class F>
  void AllOwnAndParentLabelHandles(F&& fn) const {
    bool stopped = false;
    labels.AllHandles([&](Handle name, Handle value) {
      stopped = !fn(name, value);
      return !stopped;
    });
    for (size_t i = 0; i < parents.size() && !stopped; ++i) {
      parents[i]->labels.AllHandles([&](Handle name, Handle value) {
        if (labels.GetHandle(name)) {
          return true;
        }
        for (size_t j = 0; j < i; ++j) {
          if (parents[j]->labels.GetHandle(name)) {
            return true;  // an earlier parent gave it
          }
        }
        stopped = !fn(name, value);
        return !stopped;
      });
    }
  }
  bool Equals(const EndpointData& other) const;
  bool HasParent(const NpParentData* parent) const;
};

struct IPSetData {
  selector::SelectorConstPtr selector;
  Protocol namedPortProtocol = Protocol::kNone;
  std::string namedPort;
  absl::flat_hash_map<IPSetMember, uint64_t> memberToRefCount;
};

struct SelectorIndexOptions {
  /// Hide address members that another address member of the same IP set covers.
  bool suppressOverlaps = false;
  /// Where the index counts; none keeps no metrics.
  std::shared_ptr<const LabelIndexMetrics> metrics = nullptr;
  /// Times the liveness reports; none is the real clock. It must outlive the index.
  stdx::clock::Clock* clock = nullptr;
};

/// The CIDRs a network set contributes: each network with its host bits cleared, a /0 as its
/// two /1 halves in its place.
std::vector<ip::CIDR> NetworkSetCIDRs(const std::vector<net::IPNet>& nets);

class SelectorAndNamedPortIndex {
 public:
  using NamedPortMatchCallback = std::function<void(const std::string& ipSetID, const IPSetMember& member)>;

  SelectorAndNamedPortIndex() : SelectorAndNamedPortIndex(SelectorIndexOptions{}) {}
  explicit SelectorAndNamedPortIndex(SelectorIndexOptions options);
  ~SelectorAndNamedPortIndex();
  SelectorAndNamedPortIndex(const SelectorAndNamedPortIndex&) = delete;
  SelectorAndNamedPortIndex& operator=(const SelectorAndNamedPortIndex&) = delete;

  NamedPortMatchCallback OnMemberAdded = [](const std::string&, const IPSetMember&) {};
  NamedPortMatchCallback OnMemberRemoved = [](const std::string&, const IPSetMember&) {};
  std::function<void()> OnAlive = [] {};

  /// Subscribes OnUpdate to profile resources, workload endpoints, host endpoints and network
  /// sets, in that order, on the all-updates dispatcher.
  void RegisterWith(const dispatcher::Dispatchers& dispatchers);
  /// Routes an endpoint, host endpoint, network set or profile update (a deletion carries no
  /// value); other resources are ignored. Always false.
  bool OnUpdate(const backend::api::Update& update);

  /// Starts the IP set (a selector set when protocol is kNone, else the named port of the
  /// matching endpoints) and reports its members. The same definition again does nothing; a
  /// new one under an active ID withdraws every member first. A null selector is a Panic.
  void UpdateIPSet(const std::string& id, selector::SelectorConstPtr sel, Protocol protocol, const std::string& port);
  /// Forgets the IP set without reporting removals: its owner removes the set as a whole.
  void DeleteIPSet(const std::string& id);
  /// Stores or replaces an endpoint or network set: its own labels, the networks it
  /// contributes (canonical), its named ports and its profiles in order (a repeat counts once,
  /// where it first appears). An update that changes nothing is dropped.
  void UpdateEndpointOrSet(const EndpointOrSetKey& id, stdx::uniquelabels::Map labels, std::vector<ip::CIDR> nets,
                           std::vector<backend::model::EndpointPort> ports, std::vector<std::string> parentIDs);
  /// Removes an endpoint or network set and its contributions; an unknown ID does nothing.
  void DeleteEndpoint(const EndpointOrSetKey& id);
  /// Sets a profile's labels (none: no labels) and rescans the endpoints that list it.
  void UpdateParentLabels(const std::string& id, std::optional<std::map<std::string, std::string>> labels);
  void DeleteParentLabels(const std::string& id);

  /// The members one endpoint yields for one IP set, in order.
  std::vector<IPSetMember> CalculateEndpointContribution(const EndpointData& ep, const IPSetData& set) const;
  /// The endpoint's members by matching IP set; none when it matches no set.
  std::optional<absl::flat_hash_map<std::string, std::vector<IPSetMember>>> RecalcCachedContributions(
      const EndpointData& ep) const;

  /// The first broken internal invariant, or empty when all hold: each member's count is the
  /// number of contributions of the endpoints whose matching set names the IP set, and those
  /// sets are exactly the active sets whose selectors match; parents and endpoints list each
  /// other; no parent without endpoints and labels is kept. Costs a full recomputation.
  std::string CheckInvariantsForTest() const;

 private:
  static bool DebugOn();  // whether debug lines are written
  using Contributions = std::optional<absl::flat_hash_map<std::string, std::vector<IPSetMember>>>;

  void ScanEndpointAgainstIPSets(EndpointData& ep, const Contributions& old);
  // Decrements each contributed member's count, reporting those that reach zero.
  void ReleaseContributions(const Contributions& contributions);
  // Calls visit(id, record) once for each endpoint the IP set's selector might match.
  void IterEndpointCandidates(const std::string& ipSetID,
                              const std::function<void(const EndpointOrSetKey&, EndpointData&)>& visit);
  int64_t EstimateParentEndpointScanCount(const labelnamevalueindex::ScanStrategy<std::string, NpParentData*>& p) const;
  NpParentData* GetOrCreateParent(const std::string& id);
  void DiscardParentIfEmpty(const std::string& id);
  void MemberAdded(const std::string& ipSetID, const IPSetMember& member);
  void MemberRemoved(const std::string& ipSetID, const IPSetMember& member);
  // Counts one more of the member, reporting it when it is new.
  void CountMember(const std::string& ipSetID, IPSetData& set, const IPSetMember& member);
  void MaybeReportLive();
  void SetNumEndpointsGauge();
  void CountStrategy(const std::string& strategy);

  // The restriction index's view of the prometheus gauges.
  class GaugeAdapter final : public labelrestrictionindex::Gauge {
   public:
    explicit GaugeAdapter(::prometheus::Gauge* gauge) : gauge_(gauge) {}
    void Set(double value) override { gauge_->Set(value); }

   private:
    ::prometheus::Gauge* gauge_;
  };

  std::shared_ptr<const LabelIndexMetrics> metrics_;
  std::optional<GaugeAdapter> optimisedGauge_;
  std::optional<GaugeAdapter> unoptimisedGauge_;
  absl::flat_hash_map<std::string, ::prometheus::Counter*> strategyCounters_;
  stdx::clock::Clock* clock_;
  std::optional<stdx::clock::MonoTime> lastLiveReport_;
  std::unique_ptr<OverlapSuppressor> suppressor_;

  // The records are owned here, at stable addresses; the label indexes hold pointers, so a
  // parent can leave its index and come back under new labels without moving.
  absl::flat_hash_map<EndpointOrSetKey, std::unique_ptr<EndpointData>> endpoints_;
  absl::flat_hash_map<std::string, std::unique_ptr<NpParentData>> parents_;
  labelnamevalueindex::LabelNameValueIndex<EndpointOrSetKey, EndpointData*> endpointKVIdx_{"endpoints"};
  labelnamevalueindex::LabelNameValueIndex<std::string, NpParentData*> parentKVIdx_{"parents"};
  absl::flat_hash_map<std::string, IPSetData> ipSetDataByID_;
  labelrestrictionindex::LabelRestrictionIndex<std::string> selectorCandidatesIdx_;
};

}  // namespace nerova::tovak::labelindex
