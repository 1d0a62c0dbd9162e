#pragma once
// tovak/calc/lookups/endpoint_lookups_cache.h: which endpoint and which node own an address, for flow
// collection, and where in a local endpoint's rule trace a policy's hit is recorded.
//
//   EndpointData          the read-only view of an endpoint (or network set) that lookups return
//   MatchData, TierData   per direction of a local endpoint: trace positions of its policies,
//                         of each tier's end-of-tier action and of its profiles
//   LocalEndpointData, RemoteEndpointData   the two endpoint records
//   EndpointLookupsCache  addresses -> endpoints (local ones from the policy resolver, remote
//                         ones from the remote-endpoint dispatcher), node addresses -> node
//                         names; a deleted endpoint stays, marked, for a grace period
//
//   auto cache = calc::NewEndpointLookupsCache({.endpointsGauge = metrics.endpoints});
//   cache->RegisterWith({.allUpdates = &root, .remoteEndpoints = &remote});
//   resolver.RegisterCallback(cache.get());
//   auto [ep, found] = cache->GetEndpoint(*IPStringToArray("10.0.0.5"));
//
// The graph's task is the only writer of endpoints and nodes; it builds each record before it
// takes the write lock. Removals after the grace period run on one alarm of the injected clock
// at a time (never a thread per endpoint), which removes every endpoint then due under the
// write lock. Each pending removal carries its own identity: a removal applies only while it
// is still the key's pending one, so a stale one never removes an endpoint deleted again.
// Records are immutable once stored; readers keep them after the lock.

#include "lib/apis/internalapi/node.h"
#include "lib/backend/api/syncer.h"
#include "lib/backend/model/key.h"
#include "lib/std/clock/clock.h"
#include "lib/std/sync/rw_mutex.h"
#include "lib/std/uniquelabels/map.h"
#include "tovak/calc/lookups/rule_id.h"
#include "tovak/calc/lookups/service_lookups_cache.h"
#include "tovak/calc/pipeline/endpoint_key.h"
#include "tovak/calc/pipeline/policy_callbacks.h"
#include "tovak/dispatcher/dispatcher.h"

#include <absl/container/flat_hash_map.h>
#include <prometheus/gauge.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace nerova::tovak::calc {

/// The end-of-tier data of one tier and direction.
struct TierData {
  /// The rule the tier's end-of-tier action is charged to; absent when the tier holds no
  /// enforced policy for the direction.
  std::optional<RuleID> TierDefaultActionRuleID{};
  int EndOfTierMatchIndex = 0;
};

/// The trace positions of one direction of a local endpoint.
struct MatchData {
  absl::flat_hash_map<PolicyID, int> PolicyMatches{};
  absl::flat_hash_map<std::string, calc::TierData> TierData{};
  int ProfileMatchIndex = -1;
};

/// What every endpoint and network-set lookup returns.
class EndpointData {
 public:
  virtual ~EndpointData() = default;
  /// Null for remote endpoints and network sets.
  virtual const MatchData* EgressMatchData() const = 0;
  /// Empty for host endpoints and network sets.
  virtual const std::string& GenerateName() const = 0;
  virtual const MatchData* IngressMatchData() const = 0;
  virtual bool IsHostEndpoint() const = 0;
  virtual bool IsLocal() const = 0;
  /// A WorkloadEndpointKey, HostEndpointKey or NetworkSetKey.
  virtual const backend::model::Key& Key() const = 0;
  virtual const stdx::uniquelabels::Map& Labels() const = 0;
};
using EndpointDataPtr = std::shared_ptr<const EndpointData>;

/// The part both endpoint records share.
struct CommonEndpointData {
  EndpointKey endpointKey;
  backend::model::Key key;
  stdx::uniquelabels::Map labels{};
  /// In the endpoint's order, duplicates kept.
  std::vector<IPBytes> ips{};
  std::string generateName{};
};

/// An endpoint record: EndpointData plus the endpoint's addresses.
class EndpointRecord : public EndpointData {
 public:
  explicit EndpointRecord(CommonEndpointData common) : common_(std::move(common)) {}
  const std::string& GenerateName() const override { return common_.generateName; }
  bool IsHostEndpoint() const override;
  const backend::model::Key& Key() const override { return common_.key; }
  const stdx::uniquelabels::Map& Labels() const override { return common_.labels; }
  const EndpointKey& GetEndpointKey() const { return common_.endpointKey; }
  const std::vector<IPBytes>& AllIPs() const { return common_.ips; }

 private:
  CommonEndpointData common_;
};

class LocalEndpointData final : public EndpointRecord {
 public:
  LocalEndpointData(CommonEndpointData common, MatchData ingress, MatchData egress)
      : EndpointRecord(std::move(common)), Ingress(std::move(ingress)), Egress(std::move(egress)) {}
  const MatchData* EgressMatchData() const override { return &Egress; }
  const MatchData* IngressMatchData() const override { return &Ingress; }
  bool IsLocal() const override { return true; }

  const MatchData Ingress;
  const MatchData Egress;
};

class RemoteEndpointData final : public EndpointRecord {
 public:
  using EndpointRecord::EndpointRecord;
  const MatchData* EgressMatchData() const override { return nullptr; }
  const MatchData* IngressMatchData() const override { return nullptr; }
  bool IsLocal() const override { return false; }
};

/// The key, labels, addresses (IPv4-mapped) and generate-name of an endpoint value.
CommonEndpointData CalculateCommonEndpointData(const EndpointKey& key, const backend::model::Value& endpoint);
/// A local record with the trace positions of the endpoint's tiers.
std::shared_ptr<const LocalEndpointData> CreateLocalEndpointData(const EndpointKey& key,
                                                                 const backend::model::Value& endpoint,
                                                                 const std::vector<TierInfo>& tiers);

/// The endpoint lookups cache's settings, each with its default.
struct EndpointLookupsCacheOptions {
  /// The time from a deletion to the removal.
  stdx::clock::Duration deletionDelay = std::chrono::seconds(10);
  /// The clock of the removal alarm (the real clock when null); must outlive the cache.
  stdx::clock::Clock* clock = nullptr;
  /// The gauge set to the number of endpoints held (none when null).
  ::prometheus::Gauge* endpointsGauge = nullptr;
};

class EndpointLookupsCache;
std::unique_ptr<EndpointLookupsCache> NewEndpointLookupsCache(const EndpointLookupsCacheOptions& options = {});

class EndpointLookupsCache final : public PolicyResolverCallbacks {
 public:
  explicit EndpointLookupsCache(const EndpointLookupsCacheOptions& options = {});
  ~EndpointLookupsCache() override;
  EndpointLookupsCache(const EndpointLookupsCache&) = delete;
  EndpointLookupsCache& operator=(const EndpointLookupsCache&) = delete;

  /// Remote endpoints from the remote endpoint dispatcher; nodes from the all-updates one.
  void RegisterWith(const dispatcher::Dispatchers& dispatchers);

  // PolicyResolverCallbacks: local endpoints, on the graph's task.
  void OnEndpointTierUpdate(const EndpointKey& key, const backend::model::Value& endpoint,
                            const std::vector<EndpointComputedDataPtr>& computedData,
                            const std::optional<EndpointBGPPeer>& peer, const std::vector<TierInfo>& tiers) override;
  /// Remote workload and host endpoints. Always false.
  bool OnUpdate(const backend::api::Update& update);
  /// Nodes. Always false.
  bool OnResourceUpdate(const backend::api::Update& update);

  /// The endpoint listed last for the address.
  std::pair<EndpointDataPtr, bool> GetEndpoint(const IPBytes& addr) const;
  /// Local keys, then remote ones; marked endpoints included.
  std::vector<backend::model::Key> GetEndpointKeys() const;
  /// Local records, then remote ones; marked endpoints left out.
  std::vector<EndpointDataPtr> GetAllEndpointData() const;
  /// Whether data is an endpoint marked as deleted (never for a network set).
  bool IsEndpointDeleted(const EndpointData& data) const;
  /// Marks an endpoint as deleted without starting its removal.
  void MarkEndpointForDeletion(const EndpointData& data);
  /// The one node carrying the address; not found when none or several do. Takes the lock
  /// exclusively.
  std::pair<std::string, bool> GetNode(const IPBytes& addr);
  /// The address index, "-------", then each endpoint with its addresses (or "deleted").
  std::string DumpEndpoints() const;

  /// Endpoint removals waiting for their grace period to end, stale ones included.
  size_t PendingRemovals() const;
  /// The nodes known, and the addresses mapped to node names.
  std::pair<size_t, size_t> NodeCounts() const;

 private:
  friend class LookupsCache;  // its test-only SetMockData

  using RecordPtr = std::shared_ptr<const EndpointRecord>;
  struct PendingRemoval {
    stdx::clock::MonoTime due;
    EndpointKey key;
    uint64_t timerID;
  };
  // Keeps the alarm's function from reaching a destroyed cache.
  struct AlarmGuard {
    std::mutex mutex;
    EndpointLookupsCache* cache = nullptr;
  };

  void AddOrUpdateEndpoint(const EndpointKey& key, RecordPtr record);
  void RemoveEndpointWithDelay(const EndpointKey& key);
  void RunDueRemovals();
  void RemoveEndpointLocked(const EndpointKey& key, uint64_t timerID);
  void UpdateIPToEndpointMappingLocked(const IPBytes& addr, const RecordPtr& record);
  void RemoveEndpointDataIPMappingLocked(const EndpointKey& key, const IPBytes& addr);
  const RecordPtr* FindLocked(const EndpointKey& key) const;
  // Called with none of this cache's locks held: a clock may run due functions inside it.
  void ArmAlarm(stdx::clock::Duration d);
  void SetGaugeLocked();
  void AddOrUpdateNode(const std::string& name, const apis::internalapi::NodeSpec& spec);
  void RemoveNode(const std::string& name);
  void AddNodeMapLocked(const std::string& name, const IPBytes& addr);
  void RemoveNodeMapLocked(const std::string& name, const IPBytes& addr);

  mutable stdx::sync::RWMutex epMutex_;
  absl::flat_hash_map<EndpointKey, RecordPtr> localEndpointData_;
  absl::flat_hash_map<EndpointKey, RecordPtr> remoteEndpointData_;
  absl::flat_hash_map<IPBytes, std::vector<RecordPtr>> ipToEndpoints_;
  // The identity of each key's pending removal.
  absl::flat_hash_map<EndpointKey, uint64_t> endpointDeletionTimers_;
  absl::flat_hash_map<EndpointKey, bool> markedForDeletion_;
  absl::flat_hash_map<std::string, apis::internalapi::NodeSpec> nodes_;
  absl::flat_hash_map<IPBytes, std::vector<std::string>> nodeIPToNames_;
  // Due times never decrease (one delay for all), so removals queue in order.
  std::deque<PendingRemoval> removals_;
  uint64_t nextTimerID_ = 0;
  // Whether the alarm is armed or about to be; whoever sets it arms the alarm.
  bool alarmArmed_ = false;
  // Made once, re-armed with Reset.
  stdx::clock::TimerPtr alarm_;

  const stdx::clock::Duration deletionDelay_;
  stdx::clock::Clock* const clock_;
  ::prometheus::Gauge* const gauge_;
  std::shared_ptr<AlarmGuard> alarmGuard_;
};

}  // namespace nerova::tovak::calc
