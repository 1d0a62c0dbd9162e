#pragma once
// tovak/calc/routes/vxlan_resolver.h: every node's VXLAN tunnel endpoint.
//
//   VXLANResolver   per node and family the VXLAN tunnel address, the VTEP MAC and the node's
//                   own address; reports an endpoint once one family's half is complete,
//                   re-reports it (withdrawal, then update) when any field changes and
//                   withdraws it when neither half is complete
//
//   VXLANResolver vxlan(sequencer);
//   vxlan.RegisterWith({.allUpdates = &root});
//
// A node without a configured MAC gets one derived from its name. Only the graph's task calls
// it; it holds no lock.

#include "lib/backend/api/syncer.h"

#include <absl/container/flat_hash_map.h>

#include <memory>
#include <string>

// Only named by reference or shared pointer here: the resolver's sources include their headers.
namespace tovak {
class VXLANTunnelEndpointUpdate;
}  // namespace tovak
namespace nerova::tovak::dispatcher {
class Dispatcher;
struct Dispatchers;
}  // namespace nerova::tovak::dispatcher

namespace nerova::tovak::calc {

class VXLANCallbacks;

class VXLANResolver {
 public:
  explicit VXLANResolver(VXLANCallbacks& callbacks) : callbacks_(callbacks) {}
  VXLANResolver(const VXLANResolver&) = delete;
  VXLANResolver& operator=(const VXLANResolver&) = delete;

  /// Registers for resources and per-host settings on the all-updates dispatcher.
  void RegisterWith(const dispatcher::Dispatchers& dispatchers);

  bool OnResourceUpdate(const backend::api::Update& update);
  bool OnHostConfigUpdate(const backend::api::Update& update);

  /// The configured MAC of that family, else 0x66 and the first five bytes of the SHA-1 of
  /// the node name (with "-v6" appended for IPv6), as "66:xx:xx:xx:xx:xx".
  std::string VTEPMACForHost(const std::string& nodename, int ipVersion) const;

 private:
  using Texts = absl::flat_hash_map<std::string, std::string>;

  void OnNodeIPUpdate(const std::string& nodename, const std::string& ipv4, const std::string& ipv6);
  void SendVTEPUpdateOrRemove(const std::string& nodename);
  bool HasVTEPInfo(const std::string& nodename, int ipVersion) const;

  VXLANCallbacks& callbacks_;
  Texts nodeNameToVXLANTunnelAddr_;
  Texts nodeNameToIPv4Addr_;
  Texts nodeNameToVXLANMac_;
  Texts nodeNameToVXLANTunnelAddrV6_;
  Texts nodeNameToIPv6Addr_;
  Texts nodeNameToVXLANMacV6_;
  absl::flat_hash_map<std::string, std::shared_ptr<const ::tovak::VXLANTunnelEndpointUpdate>> nodeNameToSentVTEP_;
};

}  // namespace nerova::tovak::calc
