#pragma once
// tovak/calc/pipeline/policy_callbacks.h: the policy nodes' views of the graph's output, apart from the
// nodes themselves so that PipelineCallbacks and its implementers need not include every
// calculator.
//
//   IPSetUpdateCallbacks      the IP sets and their members (the rule scanner, the Istio node)
//   PolicyResolverCallbacks   one local endpoint's ordered tiers (the policy resolver)
//   RulesUpdateCallbacks      the parsed rules of active policies and profiles (the rule
//                             scanner); declared in rules_callbacks.h
//   EndpointBGPPeer           the BGP peer chosen for a local workload endpoint
//   EndpointComputedData      extra data of a local workload endpoint that writes itself into
//                             the endpoint's message (the live-migration and Istio nodes)
//   EndpointComputedDataUpdater  how those nodes hand such data to the policy resolver
//
// The types passed by reference are only declared here; their definitions stand with the
// nodes that make them (tier_info.h, rule_scanner.h).

#include "lib/backend/model/key.h"
#include "tovak/calc/pipeline/endpoint_key.h"
#include "tovak/calc/pipeline/rules_callbacks.h"
#include "tovak/proto/messages.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::tovak::labelindex::ipsetmember {
class IPSetMember;
}  // namespace nerova::tovak::labelindex::ipsetmember

namespace nerova::backend::model {
struct PolicyKey;
struct ProfileRulesKey;
}  // namespace nerova::backend::model

namespace nerova::tovak::calc {

/// The kind of one item of extra per-endpoint data.
using EndpointComputedDataKind = std::string;
inline constexpr std::string_view kComputedDataKindIstio = "Istio";
inline constexpr std::string_view kComputedDataKindLiveMigration = "LiveMigration";

/// Extra data of one workload endpoint, written into its message when the message is built.
class EndpointComputedData {
 public:
  virtual ~EndpointComputedData() = default;
  virtual void ApplyTo(pb::WorkloadEndpoint& endpoint) const = 0;
};
using EndpointComputedDataPtr = std::shared_ptr<const EndpointComputedData>;

/// Sets (data present) or clears (null) one kind of an endpoint's extra data.
using EndpointComputedDataUpdater = std::function<void(
    const backend::model::WorkloadEndpointKey& key, const EndpointComputedDataKind& kind, EndpointComputedDataPtr data)>;

/// The BGP peer resource a local workload endpoint peers with.
struct EndpointBGPPeer {
  std::string v3PeerName;

  friend bool operator==(const EndpointBGPPeer&, const EndpointBGPPeer&) = default;
};
/// True for no record and for one with an empty name.
inline bool Empty(const std::optional<EndpointBGPPeer>& peer) { return !peer || peer->v3PeerName.empty(); }

class TierInfo;

/// Receives the IP sets of the graph and their members, each member once.
class IPSetUpdateCallbacks {
 public:
  virtual ~IPSetUpdateCallbacks() = default;
  virtual void OnIPSetAdded(const std::string& setID, pb::IPSetUpdate::IPSetType type) = 0;
  virtual void OnIPSetMemberAdded(const std::string& setID, const labelindex::ipsetmember::IPSetMember& member) = 0;
  virtual void OnIPSetMemberRemoved(const std::string& setID, const labelindex::ipsetmember::IPSetMember& member) = 0;
  virtual void OnIPSetRemoved(const std::string& setID) = 0;
};

/// Receives the update of one local endpoint.
class PolicyResolverCallbacks {
 public:
  virtual ~PolicyResolverCallbacks() = default;
  /// endpoint: the shared value holding the endpoint record, empty when the endpoint is gone
  /// (then computedData is empty, peer absent and tiers empty). tiers: the valid tiers with at
  /// least one policy selecting the endpoint, in order, each with only those policies, in
  /// order; a policy carries both directions. The references are valid for the call.
  virtual void OnEndpointTierUpdate(const EndpointKey& key, const backend::model::Value& endpoint,
                                    const std::vector<EndpointComputedDataPtr>& computedData,
                                    const std::optional<EndpointBGPPeer>& peer,
                                    const std::vector<TierInfo>& tiers) = 0;
};

}  // namespace nerova::tovak::calc
