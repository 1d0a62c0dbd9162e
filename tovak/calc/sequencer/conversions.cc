/*
 * Turns parsed rules, policy tiers, endpoints, address pools, host data and BGP settings into
 * protobuf messages for the dataplane. The functions keep no state between calls and build each
 * result from their arguments. Tiers pass through a neutral form and are then split into four
 * lists, of which a host endpoint takes all and a workload endpoint takes one list from its
 * caller. Optional inputs that are absent leave their message fields unset. Order matters mainly
 * for a workload endpoint, where computed data is applied to the otherwise finished message.
 */
#include "tovak/calc/sequencer/conversions.h"

#include "api/bgp_configuration.h"
#include "lib/backend/model/policy_key.h"
#include "lib/backend/model/values.h"
#include "lib/std/uniquelabels/map.h"
#include "platform/k8s/kubevirt/kubevirt.h"
#include "tovak/calc/policy_sorter.h"
#include "tovak/calc/rule_convert.h"
#include "tovak/calc/rule_scanner.h"

#include <utility>

namespace nerova::tovak::calc {

namespace {

// The rules are taken by value so that each message can be moved into the field instead of copied.
template <class Field>
void AppendRules(Field* field, std::vector<pb::Rule> rules) {
  // Reserve names a total size, not an increase; that fits because the callers pass fields of a
  // newly made message.
  field->Reserve(static_cast<int>(rules.size()));
  for (pb::Rule& rule : rules) {
    *field->Add() = std::move(rule);
  }
}

void AppendStrings(google::protobuf::RepeatedPtrField<std::string>* field, std::vector<std::string> texts) {
  field->Reserve(static_cast<int>(texts.size()));
  for (std::string& text : texts) {
    field->Add(std::move(text));
  }
}

// The one QoS policy of an endpoint that marks its traffic, or none.
void AddQoSPolicy(const std::optional<apis::internalapi::QoSControls>& qos,
                  google::protobuf::RepeatedPtrField<pb::QoSPolicy>* policies) {
  // Presence is tested, not the value, so a DSCP of 0 still adds a policy.
  if (qos && qos->dscp) {
    policies->Add()->set_dscp(qos->dscp->ToUint8());
  }
}

template <class Block>
void AppendRanges(const std::optional<std::vector<Block>>& blocks, google::protobuf::RepeatedPtrField<std::string>* out) {
  if (!blocks) {
    return;
  }
  for (const Block& block : *blocks) {
    if (!block.cidr.empty()) {
      out->Add(std::string(block.cidr));
    }
  }
}

// The String() of each value, same order.
template <class T>
std::vector<std::string> Texts(const std::optional<std::vector<T>>& values) {
  // An absent list and an empty one both give an empty vector, so callers can loop over the result
  // without a check.
  std::vector<std::string> texts;
  if (values) {
    texts.reserve(values->size());
    for (const T& v : *values) {
      texts.push_back(v.String());
    }
  }
  return texts;
}

}  // namespace

pb::ActivePolicyUpdate ParsedRulesToActivePolicyUpdate(const backend::model::PolicyKey& key,
                                                       const ParsedRules& rules) {
  pb::ActivePolicyUpdate update;
  pb::PolicyID* id = update.mutable_id();
  id->set_name(key.name);
  id->set_namespace_(key.namespaceName);
  id->set_kind(key.kind);
  pb::Policy* policy = update.mutable_policy();
  // The policy body takes its namespace from the parsed rules, whereas the ID above takes it from
  // the key.
  policy->set_namespace_(rules.namespaceName);
  // The seed differs by direction, so equal inbound and outbound rules start separate ID chains.
  // Changing either text changes the rule IDs of every policy.
  AppendRules(policy->mutable_inbound_rules(), ParsedRulesToProtoRules(rules.inboundRules, "pol-in-default/" + key.name));
  AppendRules(policy->mutable_outbound_rules(),
              ParsedRulesToProtoRules(rules.outboundRules, "pol-out-default/" + key.name));
  policy->set_untracked(rules.untracked);
  policy->set_pre_dnat(rules.preDNAT);
  policy->set_original_selector(rules.originalSelector);
  for (const std::string& hint : rules.performanceHints) {
    policy->add_perf_hints(hint);
  }
  policy->set_tier(rules.tier);
  return update;
}

// Only the name and the two rule lists reach a profile's message; the untracked and pre-DNAT
// flags, the tier, the selector and the hints that a policy carries are not copied.
pb::ActiveProfileUpdate ParsedRulesToActiveProfileUpdate(const backend::model::ProfileRulesKey& key,
                                                         const ParsedRules& rules) {
  pb::ActiveProfileUpdate update;
  const std::string& name = key.profileKey.name;
  update.mutable_id()->set_name(name);
  pb::Profile* profile = update.mutable_profile();
  AppendRules(profile->mutable_inbound_rules(), ParsedRulesToProtoRules(rules.inboundRules, "prof-in-" + name));
  AppendRules(profile->mutable_outbound_rules(), ParsedRulesToProtoRules(rules.outboundRules, "prof-out-" + name));
  return update;
}

// Keeps the order of the tiers and, within each, the order of OrderedPolicies.
std::vector<proto::TierPolicies> TierPoliciesOf(const std::vector<TierInfo>& tiers) {
  std::vector<proto::TierPolicies> out;
  out.reserve(tiers.size());
  for (const TierInfo& tier : tiers) {
    proto::TierPolicies& t = out.emplace_back();
    t.name = tier.Name();
    t.defaultAction = tier.DefaultAction();
    t.policies.reserve(tier.OrderedPolicies().size());
    for (const PolKV& pol : tier.OrderedPolicies()) {
      proto::TierPolicy& p = t.policies.emplace_back();
      p.id.set_name(pol.key.name);
      p.id.set_namespace_(pol.key.namespaceName);
      p.id.set_kind(pol.key.kind);
      // A policy without a value keeps the default flags of proto::TierPolicy. Its ID and its two
      // directions are still filled in, so it stays in the list at its place.
      if (pol.value != nullptr) {
        p.doNotTrack = pol.value->DoNotTrack();
        p.preDnat = pol.value->PreDNAT();
        p.applyOnForward = pol.value->ApplyOnForward();
      }
      p.ingress = pol.GovernsIngress();
      p.egress = pol.GovernsEgress();
    }
  }
  return out;
}

proto::EndpointTiers TierInfoToProtoTierInfo(const std::vector<proto::TierPolicies>& tiers) {
  return proto::SplitTiers(tiers);
}

std::vector<std::string> NetsToStrings(const std::optional<std::vector<net::IPNet>>& nets) { return Texts(nets); }

std::vector<std::string> IPsToStrings(const std::optional<std::vector<net::IP>>& ips) { return Texts(ips); }

// Gives one message per mapping in input order. Note that the external address is set first, while
// the model lists the internal one first.
std::vector<pb::NatInfo> NatsToProtoNatInfo(const std::optional<std::vector<backend::model::IPNAT>>& nats) {
  std::vector<pb::NatInfo> infos;
  if (nats) {
    infos.reserve(nats->size());
    for (const backend::model::IPNAT& nat : *nats) {
      pb::NatInfo& info = infos.emplace_back();
      info.set_ext_ip(nat.extIP.String());
      info.set_int_ip(nat.intIP.String());
    }
  }
  return infos;
}

std::string VMINameFromLabels(const stdx::uniquelabels::Map& labels) {
  namespace kubevirt = platform::k8s::kubevirt;
  // The label's presence decides, so an empty value here returns "" and the VM name below is not
  // consulted.
  if (std::optional<std::string_view> vmi = labels.GetString(kubevirt::kLabelVMIID)) {
    return std::string(*vmi);
  }
  if (std::optional<std::string_view> vm = labels.GetString(kubevirt::kLabelVMName)) {
    return std::string(*vm);
  }
  return {};
}

// Copies the stored endpoint field by field, works out the redirect skips from the QoS limits and
// the labels, and hands the message to the computed data at the end. The tiers are taken by value
// and moved in, so a caller that needs them afterwards has to pass a copy.
pb::WorkloadEndpoint ModelWorkloadEndpointToProto(const backend::model::WorkloadEndpoint& endpoint,
                                                  const std::vector<EndpointComputedDataPtr>& computedData,
                                                  const std::optional<EndpointBGPPeer>& peer,
                                                  google::protobuf::RepeatedPtrField<pb::TierInfo> tiers) {
  namespace kubevirt = platform::k8s::kubevirt;
  pb::WorkloadEndpoint msg;
  msg.set_state(endpoint.state);
  msg.set_name(endpoint.name);
  if (endpoint.mac) {
    msg.set_mac(endpoint.mac->String());
  }
  if (endpoint.profileIDs) {
    for (const std::string& id : *endpoint.profileIDs) {
      msg.add_profile_ids(id);
    }
  }
  AppendStrings(msg.mutable_ipv4_nets(), NetsToStrings(endpoint.ipv4Nets));
  AppendStrings(msg.mutable_ipv6_nets(), NetsToStrings(endpoint.ipv6Nets));
  *msg.mutable_tiers() = std::move(tiers);
  for (pb::NatInfo& nat : NatsToProtoNatInfo(endpoint.ipv4NAT)) {
    *msg.add_ipv4_nat() = std::move(nat);
  }
  for (pb::NatInfo& nat : NatsToProtoNatInfo(endpoint.ipv6NAT)) {
    *msg.add_ipv6_nat() = std::move(nat);
  }
  AppendStrings(msg.mutable_allow_spoofed_source_prefixes(), NetsToStrings(endpoint.allowSpoofedSourcePrefixes));
  if (endpoint.annotations) {
    auto& annotations = *msg.mutable_annotations();
    for (const auto& [k, v] : *endpoint.annotations) {
      annotations[std::string(k)] = std::string(std::string_view(v));
    }
  }
  // Two sources can raise these flags, the QoS limits and the launcher label, so they are gathered
  // here and written once after both have been seen.
  bool skipIngress = false;
  bool skipEgress = false;
  if (const std::optional<apis::internalapi::QoSControls>& qos = endpoint.qosControls) {
    // Asking for the mutable submessage creates it, so controls that hold only a DSCP still
    // produce an empty qos_controls.
    pb::QoSControls* c = msg.mutable_qos_controls();
    c->set_ingressbandwidth(qos->ingressBandwidth);
    c->set_egressbandwidth(qos->egressBandwidth);
    c->set_ingressburst(qos->ingressBurst);
    c->set_egressburst(qos->egressBurst);
    c->set_ingresspacketrate(qos->ingressPacketRate);
    c->set_egresspacketrate(qos->egressPacketRate);
    c->set_ingressmaxconnections(qos->ingressMaxConnections);
    c->set_egressmaxconnections(qos->egressMaxConnections);
    c->set_ingresspeakrate(qos->ingressPeakrate);
    c->set_egresspeakrate(qos->egressPeakrate);
    c->set_ingressminburst(qos->ingressMinburst);
    c->set_egressminburst(qos->egressMinburst);
    c->set_ingresspacketburst(qos->ingressPacketBurst);
    c->set_egresspacketburst(qos->egressPacketBurst);
    // Only bandwidth and packet rate count here. An egress packet rate of 100 with all else 0
    // gives skipEgress true and skipIngress false; a burst, peak rate or connection limit alone
    // raises neither.
    skipIngress = qos->ingressBandwidth > 0 || qos->ingressPacketRate > 0;
    skipEgress = qos->egressBandwidth > 0 || qos->egressPacketRate > 0;
  }
  // The DSCP is not among the controls above; it travels in a list of its own.
  AddQoSPolicy(endpoint.qosControls, msg.mutable_qos_policies());
  if (peer) {
    msg.mutable_local_bgp_peer()->set_bgp_peer_name(peer->v3PeerName);
  }
  std::optional<std::string_view> component = endpoint.labels.GetString(kubevirt::kLabelComponent);
  if (component && *component == kubevirt::kComponentVirtLauncher) {
    // Raises ingress only and leaves egress as the QoS limits set it, so a launcher pod with an
    // egress limit ends with both flags true.
    skipIngress = true;
  }
  // With neither flag set the submessage stays absent, which a reader can tell apart from one
  // holding two false values.
  if (skipIngress || skipEgress) {
    pb::WorkloadBpfSkipRedir* skip = msg.mutable_skip_redir();
    skip->set_ingress(skipIngress);
    skip->set_egress(skipEgress);
  }
  msg.set_live_migration_vmi_name(VMINameFromLabels(endpoint.labels));
  // Each entry receives the whole message and may change what was set above, so fields written
  // after this loop would escape it. Null entries are passed over.
  for (const EndpointComputedDataPtr& data : computedData) {
    if (data != nullptr) {
      data->ApplyTo(msg);
    }
  }
  return msg;
}

// The four tier lists are moved out of the by-value argument. Unlike a workload endpoint, a host
// endpoint gets no computed data, labels or redirect skips.
pb::HostEndpoint ModelHostEndpointToProto(const backend::model::HostEndpoint& endpoint, proto::EndpointTiers tiers) {
  pb::HostEndpoint msg;
  msg.set_name(endpoint.name);
  if (endpoint.profileIDs) {
    for (const std::string& id : *endpoint.profileIDs) {
      msg.add_profile_ids(id);
    }
  }
  *msg.mutable_tiers() = std::move(tiers.tiers);
  *msg.mutable_untracked_tiers() = std::move(tiers.untrackedTiers);
  *msg.mutable_pre_dnat_tiers() = std::move(tiers.preDnatTiers);
  *msg.mutable_forward_tiers() = std::move(tiers.forwardTiers);
  AppendStrings(msg.mutable_expected_ipv4_addrs(), IPsToStrings(endpoint.expectedIPv4Addrs));
  AppendStrings(msg.mutable_expected_ipv6_addrs(), IPsToStrings(endpoint.expectedIPv6Addrs));
  // Only the DSCP is carried for a host endpoint; bandwidth, rate and connection limits are not
  // copied.
  AddQoSPolicy(endpoint.qosControls, msg.mutable_qos_policies());
  return msg;
}

std::string CIDRToIPPoolID(const ip::CIDR& cidr) {
  std::string id = cidr.String();
  // Only the slash before the prefix length changes, so the colons of an IPv6 range stay:
  // "fd00::/64" becomes "fd00::-64". Text without a slash is returned as it is.
  if (size_t slash = id.find('/'); slash != std::string::npos) {
    id[slash] = '-';
  }
  return id;
}

// The ID comes from the cidr argument and the message's CIDR from the pool itself. The two are not
// compared, so the caller must pass a matching pair.
pb::IPAMPoolUpdate IPPoolToProto(const ip::CIDR& cidr, const backend::model::IPPool& pool) {
  pb::IPAMPoolUpdate update;
  update.set_id(CIDRToIPPoolID(cidr));
  pb::IPAMPool* msg = update.mutable_pool();
  msg->set_cidr(pool.cidr.String());
  msg->set_masquerade(pool.masquerade);
  msg->set_ipip_mode(pool.ipipMode);
  msg->set_vxlan_mode(pool.vxlanMode);
  if (pool.allowedUses) {
    for (const std::string& use : *pool.allowedUses) {
      msg->add_allowed_uses(use);
    }
  }
  return update;
}

pb::HostMetadataUpdate HostInfoToProto(const std::string& hostname, const HostInfo& info) {
  pb::HostMetadataUpdate update;
  update.set_hostname(hostname);
  update.set_ipv4_addr(info.ip4Addr);
  update.set_ipv6_addr(info.ip6Addr);
  update.set_asnumber(info.asnumber);
  update.mutable_labels()->insert(info.labels.begin(), info.labels.end());
  return update;
}

pb::GlobalBGPConfigUpdate GlobalBGPConfigToProto(const api::BGPConfiguration* config) {
  pb::GlobalBGPConfigUpdate update;
  // A null configuration still yields an update, with no field set, so the caller always has a
  // message to send.
  if (config == nullptr) {
    return update;
  }
  const api::BGPConfigurationSpec& spec = config->spec;
  AppendRanges(spec.serviceClusterIPs, update.mutable_service_cluster_cidrs());
  AppendRanges(spec.serviceExternalIPs, update.mutable_service_external_cidrs());
  AppendRanges(spec.serviceLoadBalancerIPs, update.mutable_service_loadbalancer_cidrs());
  // The peering addresses are copied even when empty; only the ranges above are filtered.
  update.set_local_workload_peering_ip_v4(spec.localWorkloadPeeringIPV4);
  update.set_local_workload_peering_ip_v6(spec.localWorkloadPeeringIPV6);
  return update;
}

}  // namespace nerova::tovak::calc
