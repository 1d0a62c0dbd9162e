#pragma once
// lib/clientv3/client.h: the resource client: typed reads, writes, lists and watches of every
// resource kind over one datastore backend.
//
//   Interface        one accessor per kind, Close
//   NodesClient      the view of a client that only hands out the node client
//   New              the client of a datastore client configuration
//   NewFromBackend   the client over a backend client already made
//   ClientSeams      what a test may replace: the clock and the maker of engines
//
//   NEROVA_TRY(clientv3::InterfacePtr client, clientv3::New(config));
//   auto stored = client->WorkloadEndpoints()->Create(ctx, endpoint, {});
//   if (auto* accessor = dynamic_cast<backend::api::BackendAccessor*>(client.get())) {
//     auto backend = accessor->Backend();   // raw key/value access, syncers
//   }
//
// The client holds no cache and no state beyond what it was built from, and no lock: any
// number of tasks may use it at once, as far as the backend allows. Each accessor builds a new
// per-kind client (cheap; two of one kind behave the same); per-kind clients share the
// client's backend and keep working after the client itself is gone. With the etcd v3
// datastore the CRD-schema layer of validation is switched on, process-wide; with any other
// it is switched off (the client built last decides).

#include "lib/apiconfig/config.h"
#include "lib/backend/api/client.h"
#include "lib/clientv3/interfaces.h"
#include "lib/clientv3/record.h"
#include "lib/ipam/interface.h"
#include "lib/std/errors/errors.h"

#include <memory>
#include <string_view>

namespace nerova::clientv3 {

/// A client that hands out the node client; the agent's daemon asks for this view.
class NodesClient {
 public:
  virtual ~NodesClient() = default;
  virtual std::unique_ptr<NodeInterface> Nodes() = 0;
};

/// The resource client.
class Interface {
 public:
  virtual ~Interface() = default;
  virtual std::unique_ptr<BGPConfigurationInterface> BGPConfigurations() = 0;
  virtual std::unique_ptr<BGPFilterInterface> BGPFilter() = 0;
  virtual std::unique_ptr<BGPPeerInterface> BGPPeers() = 0;
  virtual std::unique_ptr<BlockAffinityInterface> BlockAffinities() = 0;
  virtual std::unique_ptr<NerovaNodeStatusInterface> NerovaNodeStatus() = 0;
  /// Closes the backend client; what the per-kind clients do afterwards is what that backend
  /// does after its own close.
  virtual Result<void> Close() = 0;
  virtual std::unique_ptr<ClusterInformationInterface> ClusterInformation() = 0;
  /// Prepares the datastore: the backend's own initialisation, the cluster information
  /// "default" (created, or merged with version and the comma-separated clusterType) and the
  /// three protected tiers. Every step runs whatever the earlier ones gave; the first failure
  /// comes back. Safe to run from many nodes at once: create races and update conflicts on the
  /// cluster information are retried every second until ctx ends.
  virtual Result<void> EnsureInitialized(const Context& ctx, std::string_view version,
                                         std::string_view clusterType) = 0;
  virtual std::unique_ptr<TovakConfigurationInterface> TovakConfigurations() = 0;
  virtual std::unique_ptr<GlobalNetworkPolicyInterface> GlobalNetworkPolicies() = 0;
  virtual std::unique_ptr<GlobalNetworkSetInterface> GlobalNetworkSets() = 0;
  virtual std::unique_ptr<HostEndpointInterface> HostEndpoints() = 0;
  /// A new address-management engine over the backend, reading pools through the pool client
  /// (GetEnabledPools selects the allocatable ones) and reservations through the reservation
  /// client. Two calls give two engines that share only the backend.
  virtual ipam::InterfacePtr IPAM() = 0;
  virtual std::unique_ptr<IPAMConfigurationInterface> IPAMConfiguration() = 0;
  virtual std::unique_ptr<IPPoolInterface> IPPools() = 0;
  virtual std::unique_ptr<IPReservationInterface> IPReservations() = 0;
  virtual std::unique_ptr<KubeControllersConfigurationInterface> KubeControllersConfiguration() = 0;
  virtual std::unique_ptr<LiveMigrationInterface> LiveMigrations() = 0;
  virtual std::unique_ptr<NetworkPolicyInterface> NetworkPolicies() = 0;
  virtual std::unique_ptr<NetworkSetInterface> NetworkSets() = 0;
  virtual std::unique_ptr<NodeInterface> Nodes() = 0;
  virtual std::unique_ptr<ProfileInterface> Profiles() = 0;
  virtual std::unique_ptr<StagedGlobalNetworkPolicyInterface> StagedGlobalNetworkPolicies() = 0;
  virtual std::unique_ptr<StagedKubernetesNetworkPolicyInterface> StagedKubernetesNetworkPolicies() = 0;
  virtual std::unique_ptr<StagedNetworkPolicyInterface> StagedNetworkPolicies() = 0;
  virtual std::unique_ptr<TierInterface> Tiers() = 0;
  virtual std::unique_ptr<WorkloadEndpointInterface> WorkloadEndpoints() = 0;
};

using InterfacePtr = std::unique_ptr<Interface>;

/// The client of config: its backend from the backend factory (whose error comes back
/// unchanged, and then nothing else happens), then NewFromBackend.
Result<InterfacePtr> New(apiconfig::NerovaAPIConfig config);

/// What a test may replace in a client; the defaults are the real clock and
/// ipam::NewIPAMClient.
struct ClientSeams {
  stdx::clock::Clock* clock = nullptr;
  IPAMFactory newIPAM{};
};

/// The client of config over backend; switches the CRD-schema layer of validation on when the
/// datastore type is exactly "etcdv3", off otherwise. The client also offers
/// backend::api::BackendAccessor and NodesClient.
InterfacePtr NewFromBackend(apiconfig::NerovaAPIConfig config, backend::api::ClientSharedPtr backend,
                            ClientSeams seams = {});

}  // namespace nerova::clientv3
