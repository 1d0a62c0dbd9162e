#pragma once
// tovak/dataplane/windows/hns/api.h: how the Windows dataplane reaches HNS, version 1.
//
//   HNSAPI   what the policy sets read of HNS: its supported features
//   API      every HNS call the dataplane makes, each passed straight to platform/hns
//
//   hns::API api(sim->GetHns());
//   NEROVA_TRY(auto features, api.GetHNSSupportedFeatures());
//   NEROVA_CHECK(api.ApplyAclPolicies(endpointId, rules));
//
// API keeps no state of its own: results and failures are those of the platform call, and it
// is as safe from several threads as the Hns it wraps. Other implementations (a test's double)
// may stand in its place through the virtual methods.

#include "lib/std/errors/errors.h"
#include "platform/hns/acl/acl_policy.h"
#include "platform/hns/api.h"
#include "platform/hns/types.h"

#include <string_view>
#include <vector>

namespace nerova::tovak::dataplane::windows::hns {

/// The features HNS supports, read once by the policy sets.
class HNSAPI {
 public:
  virtual ~HNSAPI() = default;
  virtual Result<platform::hns::SupportedFeatures> GetHNSSupportedFeatures() = 0;
};

/// The HNS calls of the dataplane. hns must outlive the object.
class API : public HNSAPI {
 public:
  explicit API(platform::hns::Hns& hns) : hns_(hns) {}

  /// Hns::GetSupportedFeatures.
  Result<platform::hns::SupportedFeatures> GetHNSSupportedFeatures() override;
  /// Hns::ListEndpoints: every endpoint of the host, in creation order.
  virtual Result<std::vector<platform::hns::HnsEndpoint>> HNSListEndpointRequest();
  /// Hns::ApplyAclPolicies: policies become the endpoint's whole ACL set, in order.
  virtual Result<void> ApplyAclPolicies(std::string_view endpointId,
                                        const std::vector<platform::hns::acl::HnsAclPolicy>& policies);

 private:
  platform::hns::Hns& hns_;
};

}  // namespace nerova::tovak::dataplane::windows::hns
