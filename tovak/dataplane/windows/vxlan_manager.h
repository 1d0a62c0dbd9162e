#pragma once
// tovak/dataplane/windows/vxlan_manager.h: the routes to other nodes' pod blocks, as
// "RemoteSubnetRoute" policies on the node's VXLAN network in HCN.
//
//   VXLANManager   records the graph's VXLAN routes and tunnel endpoints, and at each apply
//                  after a change makes the network's remote-subnet routes equal to them
//
//   VXLANManager mgr(hcnAPI, "node-a", regexp::MustCompile("(?i)nerova.*"), 4096, 4789);
//   mgr.OnUpdate(vtepUpdate);   // another node's tunnel endpoint
//   mgr.OnUpdate(routeUpdate);  // a remote workload block of a VXLAN pool
//   NEROVA_CHECK(mgr.CompleteDeferredWork());   // its route is on the network
//
// A route waits for its node's tunnel endpoint; this node's own endpoint is ignored. Removals
// go first, then additions; route policies on the network that are no longer wanted go whoever
// added them, policies of other types are never touched. A network ID above 65535 cannot be
// written into a route, so every reconciliation then fails and programs nothing. Runs on the
// driver's one task; no locks.

#include "lib/std/errors/errors.h"
#include "lib/std/regexp/regexp.h"
#include "tovak/dataplane/windows/hcn/api.h"
#include "tovak/dataplane/windows/managers.h"
#include "tovak/proto/messages.h"

#include <google/protobuf/message.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace nerova::tovak::dataplane::windows {

class VXLANManager final : public Manager {
 public:
  /// hcn must outlive the manager.
  VXLANManager(hcn::API& hcn, std::string hostname, stdx::regexp::Regexp networkName, int64_t vxlanID,
               int64_t vxlanPort);

  // Manager
  Result<void> CompleteDeferredWork() override;
  void OnUpdate(const google::protobuf::Message& message) override;

 private:
  hcn::API& hcn_;
  std::string hostname_;
  std::map<std::string, pb::RouteUpdate> routesByDest_;
  std::map<std::string, pb::VXLANTunnelEndpointUpdate> vtepsByNode_;
  stdx::regexp::Regexp networkName_;
  int64_t vxlanID_;
  int64_t vxlanPort_;  // kept; routes do not carry it
  bool dirty_ = true;
};

}  // namespace nerova::tovak::dataplane::windows
