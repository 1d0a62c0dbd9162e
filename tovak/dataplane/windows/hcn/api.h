#pragma once
// tovak/dataplane/windows/hcn/api.h: how the Windows dataplane reaches HCN, version 2.
//
//   API   the HCN calls of the VXLAN route manager, each passed straight to platform/hns
//
//   hcn::API api(sim->GetHcn());
//   NEROVA_TRY(auto networks, api.ListNetworks());
//   NEROVA_CHECK(api.AddNetworkPolicy(network.id, request));
//
// API keeps no state of its own: results and failures are those of the platform call, and it
// is as safe from several threads as the Hcn it wraps. Other implementations may stand in its
// place through the virtual methods.

#include "lib/std/errors/errors.h"
#include "platform/hns/api.h"
#include "platform/hns/types.h"

#include <string_view>
#include <vector>

namespace nerova::tovak::dataplane::windows::hcn {

/// The HCN calls of the dataplane. hcn must outlive the object.
class API {
 public:
  explicit API(platform::hns::Hcn& hcn) : hcn_(hcn) {}
  virtual ~API() = default;

  /// Hcn::ListNetworks: every network, oldest first.
  virtual Result<std::vector<platform::hns::HcnNetwork>> ListNetworks();
  /// Hcn::AddNetworkPolicy: appends the request's policies to the network's.
  virtual Result<void> AddNetworkPolicy(std::string_view networkId, const platform::hns::PolicyRequest& request);
  /// Hcn::RemoveNetworkPolicy: removes the network's policies that match the request's.
  virtual Result<void> RemoveNetworkPolicy(std::string_view networkId, const platform::hns::PolicyRequest& request);

 private:
  platform::hns::Hcn& hcn_;
};

}  // namespace nerova::tovak::dataplane::windows::hcn
