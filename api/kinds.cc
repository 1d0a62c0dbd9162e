/*
 * Holds a compile-time table with one row per served kind and answers lookups from it. Kinds hands
 * out the whole table and FindKind scans it for one name, so both give views of the same constant
 * rows and nothing needs setting up or freeing. Short names sit in arrays of their own, which the
 * rows refer to.
 */
#include "api/kinds.h"

#include <array>

namespace nerova::api {
namespace {

// KindInfo keeps only a span of its short names, so each list needs a named array that lives as
// long as the table; a kind without short names has {} in its row instead.
constexpr std::string_view kNetworkPolicyShort[] = {"nnp", "nerovanetworkpolicy"};
constexpr std::string_view kGlobalNetworkPolicyShort[] = {"gnp", "ngnp"};
constexpr std::string_view kStagedNetworkPolicyShort[] = {"snnp", "snp"};
constexpr std::string_view kStagedGlobalNetworkPolicyShort[] = {"sgnp"};
constexpr std::string_view kStagedKubernetesNetworkPolicyShort[] = {"sknp"};
constexpr std::string_view kGlobalNetworkSetShort[] = {"gns"};
constexpr std::string_view kIPAMConfigurationShort[] = {"ipamconfig", "ipamconfigs"};
constexpr std::string_view kBlockAffinityShort[] = {"affinity", "affinities"};
constexpr std::string_view kHostEndpointShort[] = {"hep", "heps"};
constexpr std::string_view kClusterInformationShort[] = {"clusterinfo", "clusterinfos"};
constexpr std::string_view kBGPConfigurationShort[] = {"bgpconfig", "bgpconfigs"};
constexpr std::string_view kKubeControllersConfigurationShort[] = {"kcc", "kccs"};

constexpr Scope kNs = Scope::kNamespaced;
constexpr Scope kCl = Scope::kCluster;

// Rows are filled by position, in the member order of KindInfo. The count is part of the type: a
// 24th row fails to compile until it is raised, while a count above the number of rows leaves
// trailing entries with an empty kind, which FindKind would match for an empty name.
constexpr std::array<KindInfo, 23> kKinds = {{
    {"NetworkPolicy", "NetworkPolicyList", "networkpolicies", "networkpolicy", kNs, kNetworkPolicyShort, false},
    {"GlobalNetworkPolicy", "GlobalNetworkPolicyList", "globalnetworkpolicies", "globalnetworkpolicy", kCl,
     kGlobalNetworkPolicyShort, false},
    {"StagedNetworkPolicy", "StagedNetworkPolicyList", "stagednetworkpolicies", "stagednetworkpolicy", kNs,
     kStagedNetworkPolicyShort, false},
    {"StagedGlobalNetworkPolicy", "StagedGlobalNetworkPolicyList", "stagedglobalnetworkpolicies",
     "stagedglobalnetworkpolicy", kCl, kStagedGlobalNetworkPolicyShort, false},
    {"StagedKubernetesNetworkPolicy", "StagedKubernetesNetworkPolicyList", "stagedkubernetesnetworkpolicies",
     "stagedkubernetesnetworkpolicy", kNs, kStagedKubernetesNetworkPolicyShort, false},
    {"Tier", "TierList", "tiers", "tier", kCl, {}, true},
    {"Profile", "ProfileList", "profiles", "profile", kCl, {}, false},
    {"NetworkSet", "NetworkSetList", "networksets", "networkset", kNs, {}, false},
    {"GlobalNetworkSet", "GlobalNetworkSetList", "globalnetworksets", "globalnetworkset", kCl, kGlobalNetworkSetShort,
     false},
    {"IPPool", "IPPoolList", "ippools", "ippool", kCl, {}, true},
    {"IPReservation", "IPReservationList", "ipreservations", "ipreservation", kCl, {}, false},
    {"IPAMBlock", "IPAMBlockList", "ipamblocks", "ipamblock", kCl, {}, false},
    {"IPAMHandle", "IPAMHandleList", "ipamhandles", "ipamhandle", kCl, {}, false},
    {"IPAMConfiguration", "IPAMConfigurationList", "ipamconfigurations", "ipamconfiguration", kCl,
     kIPAMConfigurationShort, false},
    {"BlockAffinity", "BlockAffinityList", "blockaffinities", "blockaffinity", kCl, kBlockAffinityShort, false},
    {"HostEndpoint", "HostEndpointList", "hostendpoints", "hostendpoint", kCl, kHostEndpointShort, false},
    {"ClusterInformation", "ClusterInformationList", "clusterinformations", "clusterinformation", kCl,
     kClusterInformationShort, false},
    {"NerovaNodeStatus", "NerovaNodeStatusList", "nerovanodestatuses", "nerovanodestatus", kCl, {}, true},
    {"BGPConfiguration", "BGPConfigurationList", "bgpconfigurations", "bgpconfiguration", kCl, kBGPConfigurationShort,
     false},
    {"BGPPeer", "BGPPeerList", "bgppeers", "bgppeer", kCl, {}, false},
    {"BGPFilter", "BGPFilterList", "bgpfilters", "bgpfilter", kCl, {}, false},
    {"TovakConfiguration", "TovakConfigurationList", "tovakconfigurations", "tovakconfiguration", kCl, {}, false},
    {"KubeControllersConfiguration", "KubeControllersConfigurationList", "kubecontrollersconfigurations",
     "kubecontrollersconfiguration", kCl, kKubeControllersConfigurationShort, true},
}};

}  // namespace

// The span stays valid for the whole program, as kKinds has static storage.
std::span<const KindInfo> Kinds() { return kKinds; }

// Compares the kind column alone, row by row: "IPPool" stops at the tenth row, while "ippool",
// "ippools" and short names such as "gnp" fall through to null.
const KindInfo* FindKind(std::string_view kind) {
  // Iterates by reference because the address of the matching row is returned; a copy would be
  // gone after the loop.
  for (const KindInfo& info : kKinds) {
    if (info.kind == kind) {
      return &info;
    }
  }
  return nullptr;
}

}  // namespace nerova::api
