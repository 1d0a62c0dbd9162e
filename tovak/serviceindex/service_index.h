#pragma once
// tovak/serviceindex/service_index.h: the members of every active service IP set, from the
// Kubernetes endpoint slices of its service.
//
//   ServiceIndex           every endpoint slice, grouped by service ("<namespace>/<service>"
//                          from the slice's service-name label), and the active service IP
//                          sets, each with a count per member
//   IPSetData              one active service IP set
//   ServiceMatchCallback   (IP set ID, member): a member entering or leaving a set
//   MembersFromEndpointSlice   the members one slice gives a set, in order, repeats kept
//
//   serviceindex::ServiceIndex index;
//   index.OnMemberAdded = [&](const std::string& id, const IPSetMember& m) { ... };
//   index.RegisterWith({.allUpdates = &root}); // slices arrive as datastore updates
//   index.UpdateIPSet("svc:Hb4...", "prod/web");  // members "10.0.0.1,tcp:80", ...
//   index.UpdateIPSet("svcnoport:Xa9...", "prod/web");  // members "10.0.0.1/32", ...
//
// Members. A set whose ID begins with "svcnoport" holds the addresses of every endpoint of
// the service's slices (a network text counts as its network); any other set the address,
// protocol and port of every address with every numbered port entry of its slice (protocol
// UDP or SCTP when the entry says exactly so, TCP otherwise). Endpoint conditions play no part.
// Texts that are no address are skipped.
//
// Counting. A member is counted once per occurrence over all slices of the service and is in
// the set while its count is positive, so a member several slices give is added once and
// removed once. A changed slice's new members are counted before its old ones are released:
// a member both versions give never leaves. A slice moved to another service (its service-name
// label changed) first leaves its old service as a deletion would, then joins the new one.
//
// Long fills call OnAlive at most once every 100 ms on the index's clock. No locks: the index
// and its callbacks belong to the calculation graph's one task, and no callback may re-enter it.

#include "lib/backend/api/syncer.h"
#include "lib/std/clock/clock.h"
#include "platform/k8s/discovery/endpoint_slice.h"
#include "tovak/dispatcher/dispatcher.h"
#include "tovak/labelindex/ipsetmember/ipsetmember.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/node_hash_map.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::tovak::serviceindex {

using labelindex::ipsetmember::IPSetMember;
using EndpointSlice = platform::k8s::discovery::EndpointSlice;

/// Called with (IP set ID, member).
using ServiceMatchCallback = std::function<void(const std::string& ipSetID, const IPSetMember& member)>;

/// One active service IP set.
struct IPSetData {
  /// "<namespace>/<service>".
  std::string serviceName{};
  std::string id{};
  /// Occurrences over every slice of the service; only positive counts are stored.
  absl::flat_hash_map<IPSetMember, uint64_t> memberToRefCount{};

  /// False when the ID begins with "svcnoport": the set holds addresses only.
  bool IncludePorts() const;
};

/// "<namespace>/<value of the service-name label>" ("<namespace>/" without the label).
std::string ServiceNameOf(const EndpointSlice& slice);

/// The members slice gives a set, in endpoint, then port entry, then address order, repeats
/// kept; none for a null slice. With ports, entries without a number (or one outside 0 to
/// 65535) give nothing.
std::vector<IPSetMember> MembersFromEndpointSlice(const EndpointSlice* slice, bool includePorts);

struct ServiceIndexOptions {
  /// Times the liveness reports; null is the real clock. It must outlive the index.
  stdx::clock::Clock* clock = nullptr;
};

class ServiceIndex {
 public:
  explicit ServiceIndex(ServiceIndexOptions options = {});
  ServiceIndex(const ServiceIndex&) = delete;
  ServiceIndex& operator=(const ServiceIndex&) = delete;

  ServiceMatchCallback OnMemberAdded = [](const std::string&, const IPSetMember&) {};
  ServiceMatchCallback OnMemberRemoved = [](const std::string&, const IPSetMember&) {};
  /// The liveness signal of long computations.
  std::function<void()> OnAlive = [] {};

  /// Subscribes OnUpdate to the all-updates dispatcher's resource keys.
  void RegisterWith(const dispatcher::Dispatchers& dispatchers);
  /// Applies an endpoint slice update or deletion (a resource key of kind
  /// "KubernetesEndpointSlice"); other updates are ignored. Always false, so the later
  /// handlers of resource keys see the update too.
  bool OnUpdate(const backend::api::Update& update);

  /// Stores a new or changed slice, emitting the changes it makes to its service's active sets.
  void UpdateEndpointSlice(std::shared_ptr<const EndpointSlice> slice);
  /// Forgets the slice namespace/name, emitting the removals; an unknown slice changes nothing.
  /// kind is not read.
  void DeleteEndpointSlice(std::string_view name, std::string_view namespaceName, std::string_view kind = {});

  /// Activates set id for service ("<namespace>/<name>") and adds the members of the slices
  /// already stored. An id already active for the service changes nothing; one active for
  /// another service is an internal fault (panic "BUG: Same ID generated for two service
  /// names: ...", which throws Panic).
  void UpdateIPSet(const std::string& id, const std::string& serviceName);
  /// Removes every member of set id and deactivates it; an unknown id is ignored with a warning.
  void DeleteIPSet(const std::string& id);

  /// The active set id, or null.
  const IPSetData* ActiveIPSet(const std::string& id) const;
  /// How many services have slices stored.
  size_t NumServicesWithSlices() const { return endpointSlicesByService_.size(); }
  /// How many slices are stored.
  size_t NumEndpointSlices() const { return endpointSlices_.size(); }

 private:
  struct StoredSlice {
    std::shared_ptr<const EndpointSlice> slice;
    std::string serviceName;
  };
  using SliceMap = absl::flat_hash_map<std::string, std::shared_ptr<const EndpointSlice>>;
  using SetMap = absl::flat_hash_map<std::string, IPSetData*>;

  // Counts member in set, reporting it when it enters.
  void Add(IPSetData& set, const IPSetMember& member);
  // Releases one count of member, reporting it when it leaves. A member never counted is an
  // internal fault: a debug assertion, and otherwise no change.
  void Release(IPSetData& set, const IPSetMember& member);
  // The release of every member of the stored slice key from its service's sets, and its removal.
  void RemoveStoredSlice(absl::flat_hash_map<std::string, StoredSlice>::iterator stored);
  void MaybeReportLive();

  stdx::clock::Clock* clock_;
  std::optional<stdx::clock::MonoTime> lastLiveReport_;

  // Slice key ("<namespace>/<name>") to the latest version and its service.
  absl::flat_hash_map<std::string, StoredSlice> endpointSlices_;
  // Service to its slices by slice key; no empty inner map is kept.
  absl::flat_hash_map<std::string, SliceMap> endpointSlicesByService_;
  // The active sets, at stable addresses: the per-service maps point to them.
  absl::node_hash_map<std::string, IPSetData> activeIPSetsByID_;
  // Service to its active sets by ID; no empty inner map is kept.
  absl::flat_hash_map<std::string, SetMap> activeIPSetsByService_;
};

}  // namespace nerova::tovak::serviceindex
