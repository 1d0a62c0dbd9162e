/*
 * Supplies a concrete base whose callbacks can be replaced one at a time, so a harness writes code
 * for the reports it cares about and inherits silence for the others. The graph calls through the
 * PipelineCallbacks interface, and virtual dispatch picks the harness's override where there is
 * one. The base declares no data, so a derived recorder owns the state it collects and need not
 * call the base version. Each callback is marked override, so a signature that changes in the
 * interface fails to compile here instead of leaving a method that is no longer reached.
 */
#pragma once
// tests/support/calc/null_callbacks.h: the calculation graph's whole output interface doing
// nothing, for harnesses that build the real graph and watch only part of what it reports.
//
//   class Recorder : public tests::calc::NullPipelineCallbacks {
//     void OnIPSetAdded(const std::string& id, pb::IPSetUpdate::IPSetType type) override { ... }
//   };
//   Recorder out;
//   auto graph = tovak::calc::NewCalculationGraph(out, nullptr, conf, nullptr);

#include "tovak/calc/pipeline/pipeline_callbacks.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nerova::tests::calc {

/// Every operation ignores its arguments; override the ones a harness records.
class NullPipelineCallbacks : public tovak::calc::PipelineCallbacks {
 public:
  NullPipelineCallbacks();
  // Compiles with override only because the base destructor is virtual, so deleting a recorder
  // through a PipelineCallbacks pointer runs the recorder's destructor too.
  ~NullPipelineCallbacks() override;

  // ConfigCallbacks
  void OnConfigUpdate(const tovak::calc::ConfigMap& global, const tovak::calc::ConfigMap& selector,
                      const tovak::calc::ConfigMap& host) override;
  // Takes no argument, so an override that cares has to count or flag the call itself.
  void OnDatastoreNotReady() override;
  // EncapCallbacks
  void OnEncapUpdate(const tovak::config::EncapsulationFlags& encap) override;
  // PolicyResolverCallbacks
  void OnEndpointTierUpdate(const tovak::calc::EndpointKey& key, const backend::model::Value& endpoint,
                            const std::vector<tovak::calc::EndpointComputedDataPtr>& computedData,
                            const std::optional<tovak::calc::EndpointBGPPeer>& peer,
                            const std::vector<tovak::calc::TierInfo>& tiers) override;
  // PassthruCallbacks
  void OnGlobalBGPConfigUpdate(const api::BGPConfiguration* config) override;
  void OnHostMetadataRemove(const std::string& hostname) override;
  void OnHostMetadataUpdate(const std::string& hostname, const tovak::calc::HostInfo& info) override;
  void OnIPPoolRemove(const backend::model::IPPoolKey& key) override;
  // An override that keeps the pool can move the shared_ptr into its own storage without copying
  // the pool; the key is a reference and has to be copied.
  void OnIPPoolUpdate(const backend::model::IPPoolKey& key, std::shared_ptr<const backend::model::IPPool> pool) override;
  void OnNamespaceRemove(const tovak::types::NamespaceID& id) override;
  void OnNamespaceUpdate(std::shared_ptr<const tovak::pb::NamespaceUpdate> update) override;
  void OnServiceAccountRemove(const tovak::types::ServiceAccountID& id) override;
  void OnServiceAccountUpdate(std::shared_ptr<const tovak::pb::ServiceAccountUpdate> update) override;
  void OnServiceRemove(std::shared_ptr<const tovak::pb::ServiceRemove> remove) override;
  void OnServiceUpdate(std::shared_ptr<const tovak::pb::ServiceUpdate> update) override;
  void OnWireguardRemove(const std::string& nodename) override;
  void OnWireguardUpdate(const std::string& nodename,
                         std::shared_ptr<const backend::model::Wireguard> wireguard) override;
  // IPSetUpdateCallbacks
  void OnIPSetAdded(const std::string& setID, tovak::pb::IPSetUpdate::IPSetType type) override;
  // Members come one per call with the set's ID, so a recorder rebuilding set contents adds here
  // under setID and erases in OnIPSetMemberRemoved.
  void OnIPSetMemberAdded(const std::string& setID, const tovak::labelindex::ipsetmember::IPSetMember& member) override;
  void OnIPSetMemberRemoved(const std::string& setID,
                            const tovak::labelindex::ipsetmember::IPSetMember& member) override;
  void OnIPSetRemoved(const std::string& setID) override;
  // RulesUpdateCallbacks
  void OnPolicyActive(const backend::model::PolicyKey& key, const tovak::calc::ParsedRules& rules) override;
  // Carries the key without the rules, so a recorder pairing this with OnPolicyActive has to store
  // what it saw under the key.
  void OnPolicyInactive(const backend::model::PolicyKey& key) override;
  void OnProfileActive(const backend::model::ProfileRulesKey& key, const tovak::calc::ParsedRules& rules) override;
  void OnProfileInactive(const backend::model::ProfileRulesKey& key) override;
  // RouteCallbacks
  void OnRouteRemove(const std::string& dst) override;
  void OnRouteUpdate(std::shared_ptr<const tovak::pb::RouteUpdate> update) override;
  // VXLANCallbacks
  void OnVTEPRemove(const std::string& nodename) override;
  void OnVTEPUpdate(std::shared_ptr<const tovak::pb::VXLANTunnelEndpointUpdate> update) override;
};

}  // namespace nerova::tests::calc
