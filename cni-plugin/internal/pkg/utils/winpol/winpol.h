#pragma once
// cni-plugin/internal/pkg/utils/winpol/winpol.h: a pod endpoint's configured HNS policies, in both
// API generations, with the cluster's pools added to its outbound NAT exceptions.
//
//   CalculateEndpointPolicies   the configured policies as version 1 documents and as HCN
//                               policies, OutBoundNAT adjusted to the pod's pool
//   ConvertToHcnEndpointPolicy  one policy object as an HCN policy ("Type" and the rest)
//   AppendCIDRs                 a JSON list with networks' CIDR texts appended
//
//   NEROVA_TRY(EndpointPolicies p, CalculateEndpointPolicies(conf, poolCidrs, natOutgoing, log));
//   // p.v1: {"ExceptionList":["10.0.0.0/8","10.244.0.0/16"],"Type":"OutBoundNAT"}
//   // p.v2: {Type: "OutBoundNAT", Settings: {"Exceptions":["10.0.0.0/8","10.244.0.0/16"]}}
//
// A policy object is read into a map: written back, its members come in name order, as the
// service's own configuration tools write them.

#include "lib/net/ip.h"
#include "lib/std/errors/errors.h"
#include "lib/std/json/fields.h"
#include "platform/hns/types.h"
#include "platform/log/log.h"

#include <map>
#include <string>
#include <vector>

namespace nerova::cni_plugin::utils::winpol {

/// Where the configured endpoint policies come from.
class PolicyMarshaller {
 public:
  virtual ~PolicyMarshaller() = default;
  /// The configured endpoint policies as raw JSON, in order.
  virtual std::vector<stdx::json::RawJson> GetHNSEndpointPolicies() const = 0;
};

/// One policy as a JSON object: member name to value.
using PolicyObject = std::map<std::string, stdx::json::RawJson>;

/// The two parallel lists of an endpoint's policies; only the one of the API generation in use
/// is sent.
struct EndpointPolicies {
  std::vector<stdx::json::RawJson> v1;
  std::vector<platform::hns::HcnPolicy> v2;
};

/// The configured policies of source, in order. With natOutgoing off, "OutBoundNAT" policies
/// (any letter case) are dropped; with it on, each gets extraNATExceptions appended to its
/// "ExceptionList" ("Exceptions" in version 2), and one is generated listing them when none
/// is configured. A policy that is not a JSON object, or whose "Type" is missing or not text,
/// fails the call; one that does not convert to version 2 is left out of that list only.
Result<EndpointPolicies> CalculateEndpointPolicies(const PolicyMarshaller& source,
                                                   const std::vector<net::IPNet>& extraNATExceptions,
                                                   bool natOutgoing, const platform::log::Entry& log);

/// The HCN policy of policy: its "Type" text, and the rest of its members as settings.
Result<platform::hns::HcnPolicy> ConvertToHcnEndpointPolicy(const PolicyObject& policy);

/// list with the CIDR text (masked network and prefix length) of each of networks appended.
std::vector<stdx::json::RawJson> AppendCIDRs(std::vector<stdx::json::RawJson> list,
                                             const std::vector<net::IPNet>& networks);

}  // namespace nerova::cni_plugin::utils::winpol
