#pragma once
// tests/support/calc/mini_graph.h: the calculation graph built by NewCalculationGraph, ending in
// a recording event sequencer.
//
//   MiniGraph            the host's whole graph (no lookups cache) with the agent's default
//                        configuration, ambient mode and nftables mode as the options ask;
//                        Flush flushes the graph (its policy resolver), then the sequencer
//   RecordingSequencer   the graph's output: of the policy nodes' reports, the last update of
//                        each endpoint (its tiers, BGP peer and computed data applied to a
//                        WorkloadEndpoint message), the endpoints of each flush, the active
//                        rules, and a shadow of every IP set that notes protocol faults as they
//                        happen; every other report is ignored
//   EndpointState        what the sequencer last heard of one endpoint
//
//   tests::calc::MiniGraph g({.hostname = "node-a"});
//   g.Send(Put(policyKey, policy));
//   g.Send(Put(wepKey, endpoint));
//   g.Status(SyncStatus::kInSync);
//   g.Flush();
//   g.sequencer.Endpoint(wepKey).tiers;   // {"default: web db"}
//   EXPECT_THAT(g.sequencer.Faults(), IsEmpty());
//
// Faults: an IP set announced twice, removed while unknown, or a member of a set never
// announced; a member added while present or removed while absent. Single task only.
//
// The graph's types stay out of this header: the sequencer reaches the graph through an adapter
// of the graph's output interface defined in mini_graph.cc, and the graph's parts are known by
// name only.

#include "lib/backend/api/syncer.h"
#include "lib/backend/model/key.h"
#include "tovak/calc/pipeline/endpoint_key.h"
#include "tovak/proto/messages.h"

#include <absl/container/flat_hash_map.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace nerova::backend::model {
struct PolicyKey;
struct ProfileRulesKey;
}  // namespace nerova::backend::model
namespace nerova::tovak::calc {
class ActiveRulesCalculator;
struct CalcGraph;
class EndpointComputedData;
struct EndpointBGPPeer;
struct ParsedRules;
class PipelineCallbacks;
class PolicyResolver;
class PolicyResolverCallbacks;
class TierInfo;
}  // namespace nerova::tovak::calc
namespace nerova::tovak::config {
class Config;
}  // namespace nerova::tovak::config
namespace nerova::tovak::dispatcher {
class Dispatcher;
}  // namespace nerova::tovak::dispatcher
namespace nerova::tovak::labelindex::ipsetmember {
class IPSetMember;
}  // namespace nerova::tovak::labelindex::ipsetmember

namespace nerova::tests::calc {

/// The last update the sequencer heard for one endpoint.
struct EndpointState {
  /// False after the update of a removed endpoint.
  bool present = false;
  /// One entry per tier, in order: "<tier>: <policy> <policy> ...", policies as PolicyText.
  std::vector<std::string> tiers;
  /// The chosen BGP peer's name, if any.
  std::optional<std::string> bgpPeer;
  /// A message with only the BGP peer and the computed data applied.
  ::tovak::WorkloadEndpoint message;

  /// Equal presence, tiers, peer and message bytes.
  friend bool operator==(const EndpointState& a, const EndpointState& b);
  /// One line, for test output.
  std::string String() const;
};

class RecordingSequencer final {
 public:
  RecordingSequencer();
  ~RecordingSequencer();
  RecordingSequencer(const RecordingSequencer&) = delete;
  RecordingSequencer& operator=(const RecordingSequencer&) = delete;

  /// The graph's output interface over this sequencer: the reports below reach it, every other
  /// report is ignored.
  tovak::calc::PipelineCallbacks& Callbacks();

  /// Endpoint updates go to tierUpdates (not owned) instead of being recorded, when given.
  void ForwardTierUpdates(tovak::calc::PolicyResolverCallbacks* tierUpdates) { tierUpdates_ = tierUpdates; }

  // The policy nodes' reports (RulesUpdateCallbacks, PolicyResolverCallbacks,
  // IPSetUpdateCallbacks).
  void OnPolicyActive(const backend::model::PolicyKey& key, const tovak::calc::ParsedRules& rules);
  void OnPolicyInactive(const backend::model::PolicyKey& key);
  void OnProfileActive(const backend::model::ProfileRulesKey& key, const tovak::calc::ParsedRules& rules);
  void OnProfileInactive(const backend::model::ProfileRulesKey& key);
  void OnEndpointTierUpdate(const tovak::calc::EndpointKey& key, const backend::model::Value& endpoint,
                            const std::vector<std::shared_ptr<const tovak::calc::EndpointComputedData>>& computedData,
                            const std::optional<tovak::calc::EndpointBGPPeer>& peer,
                            const std::vector<tovak::calc::TierInfo>& tiers);
  void OnIPSetAdded(const std::string& setID, ::tovak::IPSetUpdate::IPSetType type);
  void OnIPSetMemberAdded(const std::string& setID, const tovak::labelindex::ipsetmember::IPSetMember& member);
  void OnIPSetMemberRemoved(const std::string& setID, const tovak::labelindex::ipsetmember::IPSetMember& member);
  void OnIPSetRemoved(const std::string& setID);

  /// Closes the current flush: the endpoints updated since the last one become a new entry
  /// of Flushes().
  void Flush();

  /// The endpoint's last update; a default (absent) state when none came.
  EndpointState Endpoint(const tovak::calc::EndpointKey& key) const;
  /// Every endpoint heard of, by key, with its last update.
  const absl::flat_hash_map<tovak::calc::EndpointKey, EndpointState>& Endpoints() const { return endpoints_; }
  /// The endpoints of each flush in the order updated (EndpointText); a repeat within one
  /// flush is also a fault.
  const std::vector<std::vector<std::string>>& Flushes() const { return flushes_; }
  /// Updates received since the last Flush.
  size_t NumUnflushed() const { return current_.size(); }
  /// The members (ToProtobufFormat texts) of each announced set.
  const std::map<std::string, std::set<std::string>>& IPSets() const { return ipSets_; }
  const std::map<std::string, ::tovak::IPSetUpdate::IPSetType>& IPSetTypes() const { return ipSetTypes_; }
  /// Set events in order: "added <id> <type>", "+<id> <member>", "-<id> <member>", "removed <id>".
  const std::vector<std::string>& IPSetEvents() const { return ipSetEvents_; }
  /// The policies (PolicyText) and profiles whose rules are active.
  const std::map<std::string, tovak::calc::ParsedRules>& ActivePolicies() const { return activePolicies_; }
  const std::map<std::string, tovak::calc::ParsedRules>& ActiveProfiles() const { return activeProfiles_; }
  const std::vector<std::string>& Faults() const { return faults_; }

 private:
  class Adapter;

  std::unique_ptr<Adapter> adapter_;
  tovak::calc::PolicyResolverCallbacks* tierUpdates_ = nullptr;
  absl::flat_hash_map<tovak::calc::EndpointKey, EndpointState> endpoints_;
  std::vector<std::string> current_;
  std::set<std::string> currentSet_;
  std::vector<std::vector<std::string>> flushes_;
  std::map<std::string, std::set<std::string>> ipSets_;
  std::map<std::string, ::tovak::IPSetUpdate::IPSetType> ipSetTypes_;
  std::vector<std::string> ipSetEvents_;
  std::map<std::string, tovak::calc::ParsedRules> activePolicies_;
  std::map<std::string, tovak::calc::ParsedRules> activeProfiles_;
  std::vector<std::string> faults_;
};

struct MiniGraphOptions {
  std::string hostname = "node-a";
  /// The agent parameter IstioAmbientMode being "Enabled".
  bool istioAmbientMode = false;
  /// The agent parameter NFTablesMode being "Disabled", which turns overlap suppression off.
  bool nftablesModeDisabled = false;
  /// Where the resolver sends endpoint updates instead of the recording sequencer (for
  /// benchmarks); not owned.
  tovak::calc::PolicyResolverCallbacks* tierUpdates = nullptr;
};

class MiniGraph {
 public:
  explicit MiniGraph(MiniGraphOptions options = {});
  ~MiniGraph();
  MiniGraph(const MiniGraph&) = delete;
  MiniGraph& operator=(const MiniGraph&) = delete;

  void Send(const backend::api::Update& update);
  void Send(const std::vector<backend::api::Update>& updates);
  void Status(backend::api::SyncStatus status);
  /// The graph's flush: the resolver first, then the sequencer.
  void Flush();

  const MiniGraphOptions options;
  RecordingSequencer sequencer;

 private:
  std::unique_ptr<tovak::config::Config> conf_;
  std::unique_ptr<tovak::calc::CalcGraph> graph_;

 public:
  /// The whole graph, and its root dispatcher, active rules calculator and policy resolver.
  tovak::calc::CalcGraph& graph;
  tovak::dispatcher::Dispatcher& allUpdates;
  tovak::calc::ActiveRulesCalculator& arc;
  tovak::calc::PolicyResolver* const resolver;
};

}  // namespace nerova::tests::calc
