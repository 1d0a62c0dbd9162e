#pragma once
// tovak/calc/sequencer/conversions.h: the event sequencer's conversions of stored datastore values and
// of the graph's records into dataplane messages. Pure functions.
//
//   ParsedRulesToActivePolicyUpdate    a policy's parsed rules, rule IDs seeded by its name
//   ParsedRulesToActiveProfileUpdate   a profile's
//   TierPoliciesOf                     the policy resolver's tiers in their neutral form
//   TierInfoToProtoTierInfo            an endpoint's tiers, split into the four lists
//   ModelWorkloadEndpointToProto       a workload endpoint with its tiers and computed data
//   ModelHostEndpointToProto           a host endpoint with its four tier lists
//   IPPoolToProto, CIDRToIPPoolID      a pool and its ID ("10.65.0.0/16" -> "10.65.0.0-16")
//   HostInfoToProto                    a node's host metadata
//   GlobalBGPConfigToProto             the default BGP configuration's service ranges and
//                                      peering addresses
//
// The rule-ID chains start from "pol-in-default/<name>" and "pol-out-default/<name>" for a
// policy, whatever its namespace, kind or tier, and from "prof-in-<name>" and
// "prof-out-<name>" for a profile: the IDs the dataplane and flow logs already know.

#include "tovak/calc/pipeline/pipeline_callbacks.h"
#include "tovak/calc/pipeline/policy_callbacks.h"
#include "tovak/ip/addr.h"
#include "tovak/proto/messages.h"
#include "tovak/proto/tier_split.h"

#include <optional>
#include <string>
#include <vector>

// The records converted are only named by reference here.
namespace nerova::backend::model {
struct HostEndpoint;
struct IPNAT;
struct IPPool;
struct WorkloadEndpoint;
}  // namespace nerova::backend::model
namespace nerova::net {
class IP;
class IPNet;
}  // namespace nerova::net
namespace nerova::stdx::uniquelabels {
class Map;
}  // namespace nerova::stdx::uniquelabels

namespace nerova::tovak::calc {

pb::ActivePolicyUpdate ParsedRulesToActivePolicyUpdate(const backend::model::PolicyKey& key,
                                                       const ParsedRules& rules);
pb::ActiveProfileUpdate ParsedRulesToActiveProfileUpdate(const backend::model::ProfileRulesKey& key,
                                                         const ParsedRules& rules);

/// The neutral form of the resolver's tiers, taken at once: tier name, default action and each
/// policy's ID and flags.
std::vector<proto::TierPolicies> TierPoliciesOf(const std::vector<TierInfo>& tiers);
/// The four tier lists of an endpoint, tiers in the order given.
proto::EndpointTiers TierInfoToProtoTierInfo(const std::vector<proto::TierPolicies>& tiers);

/// tiers: the ordinary list. The computed data writes itself in last, in list order.
pb::WorkloadEndpoint ModelWorkloadEndpointToProto(const backend::model::WorkloadEndpoint& endpoint,
                                                  const std::vector<EndpointComputedDataPtr>& computedData,
                                                  const std::optional<EndpointBGPPeer>& peer,
                                                  google::protobuf::RepeatedPtrField<pb::TierInfo> tiers);
pb::HostEndpoint ModelHostEndpointToProto(const backend::model::HostEndpoint& endpoint, proto::EndpointTiers tiers);

std::vector<std::string> NetsToStrings(const std::optional<std::vector<net::IPNet>>& nets);
std::vector<std::string> IPsToStrings(const std::optional<std::vector<net::IP>>& ips);
std::vector<pb::NatInfo> NatsToProtoNatInfo(const std::optional<std::vector<backend::model::IPNAT>>& nats);
/// The KubeVirt VMI-ID label's value when present (even empty), else the VM-name label's,
/// else "".
std::string VMINameFromLabels(const stdx::uniquelabels::Map& labels);

/// The CIDR's text with its first "/" replaced by "-".
std::string CIDRToIPPoolID(const ip::CIDR& cidr);
pb::IPAMPoolUpdate IPPoolToProto(const ip::CIDR& cidr, const backend::model::IPPool& pool);
pb::HostMetadataUpdate HostInfoToProto(const std::string& hostname, const HostInfo& info);
/// Empty without a configuration; empty range entries are left out.
pb::GlobalBGPConfigUpdate GlobalBGPConfigToProto(const api::BGPConfiguration* config);

}  // namespace nerova::tovak::calc
