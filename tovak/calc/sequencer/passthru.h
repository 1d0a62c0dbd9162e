#pragma once
// tovak/calc/sequencer/passthru.h: the two graph nodes that carry datastore contents needing no policy
// calculation to the event sequencer.
//
//   DataplanePassthru   IP pools, WireGuard records, the "default" BGP configuration,
//                       Kubernetes services, and each node's host metadata (addresses, AS
//                       number, labels), the last sent only when it changed
//   ProfileDecoder      the profiles that stand for Kubernetes namespaces ("kns.<ns>") and
//                       service accounts ("ksa.<ns>.<name>"), as namespace and service-account
//                       updates carrying the object's own labels
//
//   calc::DataplanePassthru passthru(&sequencer);
//   passthru.RegisterWith({.allUpdates = &root});
//   calc::ProfileDecoder decoder(&sequencer);
//   decoder.RegisterWith({.allUpdates = &root});
//
// Both report at once, within the dispatch of the causing update, and never consume an update.
// Single task: the graph's.

#include "lib/apis/internalapi/node.h"
#include "lib/backend/api/syncer.h"
#include "platform/k8s/core/service.h"
#include "tovak/calc/pipeline/pipeline_callbacks.h"
#include "tovak/dispatcher/dispatcher.h"

#include <absl/container/flat_hash_map.h>

#include <string>
#include <utility>

namespace nerova::tovak::calc {

/// The ServiceUpdate of a Kubernetes service.
pb::ServiceUpdate KubernetesServiceToProto(const platform::k8s::core::Service& service);

/// The node's address of one IP version (4 or 6) with its prefix length: the BGP address when
/// it is a valid CIDR, else the first InternalIP, else the first ExternalIP of that version;
/// empty when there is none.
std::string ExtractNodeAddress(const apis::internalapi::Node& node, int ipVersion);

/// The text with the host part of the address kept ("10.0.0.5/24"), and whether it was a
/// valid CIDR.
std::pair<std::string, bool> ParseCIDRKeepingAddress(std::string_view text);

class DataplanePassthru {
 public:
  explicit DataplanePassthru(PassthruCallbacks* callbacks) : callbacks_(callbacks) {}
  DataplanePassthru(const DataplanePassthru&) = delete;
  DataplanePassthru& operator=(const DataplanePassthru&) = delete;

  /// Registers OnUpdate for IP pools, WireGuard records and resources, in that order, on the
  /// all-updates dispatcher.
  void RegisterWith(const dispatcher::Dispatchers& dispatchers);
  /// Always false.
  bool OnUpdate(const backend::api::Update& update);

 private:
  void OnNodeUpdate(const std::string& name, const apis::internalapi::Node* node);

  PassthruCallbacks* callbacks_;
  absl::flat_hash_map<std::string, HostInfo> nodeInfo_;
};

class ProfileDecoder {
 public:
  explicit ProfileDecoder(PassthruCallbacks* callbacks) : callbacks_(callbacks) {}

  /// Registers OnUpdate for resources on the all-updates dispatcher.
  void RegisterWith(const dispatcher::Dispatchers& dispatchers);
  /// Always false.
  bool OnUpdate(const backend::api::Update& update);

 private:
  PassthruCallbacks* callbacks_;
};

}  // namespace nerova::tovak::calc
