/*
 * Builds the resource client and hands out its per-kind clients. New makes a backend from the
 * configuration and passes both to NewFromBackend, which sets the validation switch, packs
 * everything the client needs into one constant shared record and wraps that in Client. Each
 * per-kind accessor gives the record to a factory in internal, so what it returns doesn't point
 * back to the Client. Close and Backend go straight to the record's backend.
 */
#include "lib/clientv3/client.h"

#include "lib/backend/client.h"
#include "lib/clientv3/factories.h"
#include "lib/clientv3/record.h"
#include "lib/validator/v3/validator.h"

namespace nerova::clientv3 {

namespace {

// Callers hold this as an Interface and reach the other two bases by dynamic_cast. The single
// Nodes() below overrides the method of that name in both Interface and NodesClient.
class Client final : public Interface, public NodesClient, public backend::api::BackendAccessor {
 public:
  explicit Client(ClientRecordPtr record) : record_(std::move(record)) {}

// The factory's name is pasted together from the interface's name: (Nodes, NodeInterface) becomes
// Nodes() returning internal::NewNodeInterface(record_). A new kind therefore needs a factory
// named that way, a line below and a virtual method in Interface.
#define NEROVA_CLIENTV3_ACCESSOR_(Name, Iface) \
  std::unique_ptr<Iface> Name() override { return internal::New##Iface(record_); }
  NEROVA_CLIENTV3_ACCESSOR_(BGPConfigurations, BGPConfigurationInterface)
  NEROVA_CLIENTV3_ACCESSOR_(BGPFilter, BGPFilterInterface)
  NEROVA_CLIENTV3_ACCESSOR_(BGPPeers, BGPPeerInterface)
  NEROVA_CLIENTV3_ACCESSOR_(BlockAffinities, BlockAffinityInterface)
  NEROVA_CLIENTV3_ACCESSOR_(NerovaNodeStatus, NerovaNodeStatusInterface)
  NEROVA_CLIENTV3_ACCESSOR_(ClusterInformation, ClusterInformationInterface)
  NEROVA_CLIENTV3_ACCESSOR_(TovakConfigurations, TovakConfigurationInterface)
  NEROVA_CLIENTV3_ACCESSOR_(GlobalNetworkPolicies, GlobalNetworkPolicyInterface)
  NEROVA_CLIENTV3_ACCESSOR_(GlobalNetworkSets, GlobalNetworkSetInterface)
  NEROVA_CLIENTV3_ACCESSOR_(HostEndpoints, HostEndpointInterface)
  NEROVA_CLIENTV3_ACCESSOR_(IPAMConfiguration, IPAMConfigurationInterface)
  NEROVA_CLIENTV3_ACCESSOR_(IPPools, IPPoolInterface)
  NEROVA_CLIENTV3_ACCESSOR_(IPReservations, IPReservationInterface)
  NEROVA_CLIENTV3_ACCESSOR_(KubeControllersConfiguration, KubeControllersConfigurationInterface)
  NEROVA_CLIENTV3_ACCESSOR_(LiveMigrations, LiveMigrationInterface)
  NEROVA_CLIENTV3_ACCESSOR_(NetworkPolicies, NetworkPolicyInterface)
  NEROVA_CLIENTV3_ACCESSOR_(NetworkSets, NetworkSetInterface)
  NEROVA_CLIENTV3_ACCESSOR_(Nodes, NodeInterface)
  NEROVA_CLIENTV3_ACCESSOR_(Profiles, ProfileInterface)
  NEROVA_CLIENTV3_ACCESSOR_(StagedGlobalNetworkPolicies, StagedGlobalNetworkPolicyInterface)
  NEROVA_CLIENTV3_ACCESSOR_(StagedKubernetesNetworkPolicies, StagedKubernetesNetworkPolicyInterface)
  NEROVA_CLIENTV3_ACCESSOR_(StagedNetworkPolicies, StagedNetworkPolicyInterface)
  NEROVA_CLIENTV3_ACCESSOR_(Tiers, TierInterface)
  NEROVA_CLIENTV3_ACCESSOR_(WorkloadEndpoints, WorkloadEndpointInterface)
#undef NEROVA_CLIENTV3_ACCESSOR_

  Result<void> EnsureInitialized(const Context& ctx, std::string_view version, std::string_view clusterType) override {
    return internal::EnsureInitialized(record_, ctx, version, clusterType);
  }

  ipam::InterfacePtr IPAM() override { return internal::NewIPAM(record_); }

  // Closes the backend shared through the record, so per-kind clients handed out earlier are
  // affected too.
  Result<void> Close() override { return record_->backend->Close(); }

  // The caller gets a share in the ownership, so the backend object outlives this client for as
  // long as the caller keeps the pointer.
  backend::api::ClientSharedPtr Backend() override { return record_->backend; }

 private:
  ClientRecordPtr record_;
};

}  // namespace

Result<InterfacePtr> New(apiconfig::NerovaAPIConfig config) {
  // The configuration is only lent to the backend factory here, as it is moved into the client's
  // record afterwards. On failure the function returns at this point, before the validation switch
  // is touched.
  NEROVA_TRY(backend::api::ClientPtr backend, backend::NewClient(config));
  return NewFromBackend(std::move(config), backend::api::ClientSharedPtr(std::move(backend)));
}

InterfacePtr NewFromBackend(apiconfig::NerovaAPIConfig config, backend::api::ClientSharedPtr backend,
                            ClientSeams seams) {
  // Must stay ahead of the record's construction, which moves the configuration away and would
  // leave no reliable datastore type to compare.
  validator::v3::SetCRDValidationEnabled(config.spec.datastoreType == apiconfig::kEtcdV3);
  // The backend is copied, not moved, because the next initialiser builds the resources from the
  // same pointer; moving it would hand them a null one.
  auto record = std::make_shared<const ClientRecord>(ClientRecord{.config = std::move(config),
                                                                  .backend = backend,
                                                                  .resources = Resources(backend),
                                                                  .clock = seams.clock,
                                                                  .newIPAM = std::move(seams.newIPAM)});
  return std::make_unique<Client>(std::move(record));
}

}  // namespace nerova::clientv3
