/*
 * Hands each HNS call with its arguments to the hns_ reference given at construction and returns
 * the outcome unchanged; nothing is cached, so repeated queries reach the platform again.
 */
#include "tovak/dataplane/windows/hns/api.h"

namespace nerova::tovak::dataplane::windows::hns {

Result<platform::hns::SupportedFeatures> API::GetHNSSupportedFeatures() { return hns_.GetSupportedFeatures(); }

Result<std::vector<platform::hns::HnsEndpoint>> API::HNSListEndpointRequest() { return hns_.ListEndpoints(); }

Result<void> API::ApplyAclPolicies(std::string_view endpointId,
                                   const std::vector<platform::hns::acl::HnsAclPolicy>& policies) {
  return hns_.ApplyAclPolicies(endpointId, policies);
}

}  // namespace nerova::tovak::dataplane::windows::hns
