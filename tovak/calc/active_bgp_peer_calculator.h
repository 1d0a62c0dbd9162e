#pragma once
// tovak/calc/active_bgp_peer_calculator.h: the BGP peer each local workload endpoint peers
// with.
//
//   ActiveBGPPeerCalculator   the graph node: BGP peers, this node's labels, local workload
//                             endpoints and their profiles in; one peer name (or none) per
//                             endpoint out, to the policy resolver
//
//   calc::ActiveBGPPeerCalculator abp("node-a");
//   abp.OnEndpointBGPPeerDataUpdate = [&](const auto& key, const auto& peer) {
//     resolver.OnEndpointBGPPeerDataUpdate(key, peer);
//   };
//   abp.RegisterWith({.allUpdates = &root, .localEndpoints = &local});
//
// A peer applies to an endpoint when it selects this node (by name, else by node selector;
// neither selects every node) and its local-workload selector selects the endpoint, labels
// inherited from the endpoint's profiles included. Of several, the name that sorts first
// (byte by byte) wins; the output is called only when that winner changes. A selector that
// does not parse makes the peer select nothing (error logged). No locks: the calculator runs
// on the calculation graph's one task.

#include "lib/backend/api/syncer.h"
#include "lib/backend/model/endpoint_keys.h"
#include "lib/std/sortedmap/map.h"
#include "tovak/calc/pipeline/endpoint_key.h"
#include "tovak/calc/pipeline/policy_callbacks.h"
#include "tovak/dispatcher/dispatcher.h"

#include <absl/container/flat_hash_map.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nerova::api {
struct BGPPeer;
}  // namespace nerova::api

namespace nerova::tovak::calc {

class ActiveBGPPeerCalculator {
 public:
  using PeerUpdater =
      std::function<void(const backend::model::WorkloadEndpointKey&, const std::optional<EndpointBGPPeer>&)>;

  /// The calculator of the node hostname.
  explicit ActiveBGPPeerCalculator(std::string hostname);
  ActiveBGPPeerCalculator(const ActiveBGPPeerCalculator&) = delete;
  ActiveBGPPeerCalculator& operator=(const ActiveBGPPeerCalculator&) = delete;
  ~ActiveBGPPeerCalculator();

  /// The output: the endpoint's new peer, or none.
  PeerUpdater OnEndpointBGPPeerDataUpdate = [](const backend::model::WorkloadEndpointKey&,
                                               const std::optional<EndpointBGPPeer>&) {};

  /// Registers OnUpdate for workload endpoints on the local endpoint dispatcher and for
  /// resources on the all-updates dispatcher.
  void RegisterWith(const dispatcher::Dispatchers& dispatchers);
  /// Handles a workload endpoint, or a Node (this node's only), BGPPeer or Profile resource;
  /// other kinds are ignored. A value of the wrong type is an internal fault (Panic). Always
  /// false.
  bool OnUpdate(const backend::api::Update& update);

 private:
  // The peers and the label index, kept in active_bgp_peer_calculator.cc so that users of the
  // calculator do not compile the index.
  struct State;

  void OnLocalNodeLabelUpdate(const std::optional<stdx::sortedmap::StringMap>& labels);
  bool BGPPeerSelectsLocalNode(const api::BGPPeer& peer) const;
  void OnPeerActive(const api::BGPPeer& peer);
  void OnPeerInactive(const std::string& name);
  std::string CalculateActivePeer(const backend::model::WorkloadEndpointKey& key) const;
  void OnPeerEndpointMatchStarted(const std::string& peer, const EndpointKey& endpoint);
  void OnPeerEndpointMatchStopped(const std::string& peer, const EndpointKey& endpoint);
  void SendPeerUpdate(const backend::model::WorkloadEndpointKey& key, const std::string& peer);

  std::string hostname_;
  std::optional<stdx::sortedmap::StringMap> nodeLabels_;
  std::unique_ptr<State> state_;
  absl::flat_hash_map<backend::model::WorkloadEndpointKey, std::vector<std::string>> peersByWorkloadID_;
};

}  // namespace nerova::tovak::calc
