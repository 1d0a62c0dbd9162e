/*
 * Forwards each HCN call unchanged to the hcn_ reference given at construction and returns its
 * result as it is, so errors reach the caller without retry or added text.
 */
#include "tovak/dataplane/windows/hcn/api.h"

namespace nerova::tovak::dataplane::windows::hcn {

Result<std::vector<platform::hns::HcnNetwork>> API::ListNetworks() { return hcn_.ListNetworks(); }

Result<void> API::AddNetworkPolicy(std::string_view networkId, const platform::hns::PolicyRequest& request) {
  return hcn_.AddNetworkPolicy(networkId, request);
}

Result<void> API::RemoveNetworkPolicy(std::string_view networkId, const platform::hns::PolicyRequest& request) {
  return hcn_.RemoveNetworkPolicy(networkId, request);
}

}  // namespace nerova::tovak::dataplane::windows::hcn
