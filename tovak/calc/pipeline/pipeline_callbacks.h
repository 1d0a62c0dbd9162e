#pragma once
// tovak/calc/pipeline/pipeline_callbacks.h: the calculation graph's output interface and the narrower
// views its nodes hold.
//
//   PipelineCallbacks    every operation the graph's nodes report through; the event
//                        sequencer implements it
//   ConfigCallbacks      the configuration batcher's view (config_callbacks.h)
//   EncapCallbacks       the encapsulation resolver's view
//   PassthruCallbacks    the pass-through's and the profile decoder's view
//   RouteCallbacks       the L3 route resolver's view
//   VXLANCallbacks       the VXLAN tunnel-endpoint resolver's view
//   HostInfo             one node's host metadata
//
// The policy nodes' views (RulesUpdateCallbacks, PolicyResolverCallbacks,
// IPSetUpdateCallbacks) are declared in policy_callbacks.h. Every operation runs on the graph's one
// task and only records; nothing is sent before the sequencer's next flush. Messages handed
// over are shared and never changed afterwards by the caller.

#include "tovak/calc/pipeline/config_callbacks.h"
#include "tovak/calc/pipeline/policy_callbacks.h"
#include "tovak/proto/messages.h"

#include <map>
#include <memory>
#include <string>

// Only named by pointer or reference here.
namespace nerova::api {
struct BGPConfiguration;
}  // namespace nerova::api
namespace nerova::backend::model {
struct IPPool;
struct IPPoolKey;
struct Wireguard;
}  // namespace nerova::backend::model
namespace nerova::tovak::types {
struct NamespaceID;
struct ServiceAccountID;
}  // namespace nerova::tovak::types

namespace nerova::tovak::calc {

/// A node's host metadata, as the pass-through derives it from the node resource.
struct HostInfo {
  std::string ip4Addr{};  // address with the prefix length of its network, or empty
  std::string ip6Addr{};
  std::map<std::string, std::string> labels{};
  std::string asnumber{};  // decimal, or empty

  friend bool operator==(const HostInfo&, const HostInfo&) = default;
};

class EncapCallbacks {
 public:
  virtual ~EncapCallbacks() = default;
  virtual void OnEncapUpdate(const config::EncapsulationFlags& encap) = 0;
};

class PassthruCallbacks {
 public:
  virtual ~PassthruCallbacks() = default;
  /// The "default" BGP configuration, or null when it was deleted.
  virtual void OnGlobalBGPConfigUpdate(const api::BGPConfiguration* config) = 0;
  virtual void OnHostMetadataRemove(const std::string& hostname) = 0;
  virtual void OnHostMetadataUpdate(const std::string& hostname, const HostInfo& info) = 0;
  virtual void OnIPPoolRemove(const backend::model::IPPoolKey& key) = 0;
  virtual void OnIPPoolUpdate(const backend::model::IPPoolKey& key,
                              std::shared_ptr<const backend::model::IPPool> pool) = 0;
  virtual void OnNamespaceRemove(const types::NamespaceID& id) = 0;
  virtual void OnNamespaceUpdate(std::shared_ptr<const pb::NamespaceUpdate> update) = 0;
  virtual void OnServiceAccountRemove(const types::ServiceAccountID& id) = 0;
  virtual void OnServiceAccountUpdate(std::shared_ptr<const pb::ServiceAccountUpdate> update) = 0;
  virtual void OnServiceRemove(std::shared_ptr<const pb::ServiceRemove> remove) = 0;
  virtual void OnServiceUpdate(std::shared_ptr<const pb::ServiceUpdate> update) = 0;
  virtual void OnWireguardRemove(const std::string& nodename) = 0;
  virtual void OnWireguardUpdate(const std::string& nodename,
                                 std::shared_ptr<const backend::model::Wireguard> wireguard) = 0;
};

class RouteCallbacks {
 public:
  virtual ~RouteCallbacks() = default;
  /// dst: the route's destination CIDR text.
  virtual void OnRouteRemove(const std::string& dst) = 0;
  virtual void OnRouteUpdate(std::shared_ptr<const pb::RouteUpdate> update) = 0;
};

class VXLANCallbacks {
 public:
  virtual ~VXLANCallbacks() = default;
  virtual void OnVTEPRemove(const std::string& nodename) = 0;
  virtual void OnVTEPUpdate(std::shared_ptr<const pb::VXLANTunnelEndpointUpdate> update) = 0;
};

/// The whole output interface of the graph.
class PipelineCallbacks : public ConfigCallbacks,
                          public EncapCallbacks,
                          public PolicyResolverCallbacks,
                          public PassthruCallbacks,
                          public IPSetUpdateCallbacks,
                          public RulesUpdateCallbacks,
                          public RouteCallbacks,
                          public VXLANCallbacks {};

}  // namespace nerova::tovak::calc
