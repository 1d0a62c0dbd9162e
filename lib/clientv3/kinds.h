#pragma once
// lib/clientv3/kinds.h: what the resource client knows of each kind it serves.
//
//   KindOf<T>        the kind name, list kind name, list record, scope and Go type name of T
//   GoTypeName<T>()  "v3.Tier", "internalapi.Node", ...: the one spelling of T's type in the
//                    "%T" texts of messages (a reference to it prints with a leading "*")
//
//   static_assert(KindOf<api::Tier>::kKind == "Tier");
//   KindOf<api::Tier>::List list;                 // api::TierList
//
// The records are only declared here; a user of KindOf<T>::List includes T's own header.

#include <string>
#include <string_view>

namespace nerova::api {
#define NEROVA_CLIENTV3_DECLARE_(Kind) \
  struct Kind;                         \
  struct Kind##List;
NEROVA_CLIENTV3_DECLARE_(BGPConfiguration)
NEROVA_CLIENTV3_DECLARE_(BGPFilter)
NEROVA_CLIENTV3_DECLARE_(BGPPeer)
NEROVA_CLIENTV3_DECLARE_(BlockAffinity)
NEROVA_CLIENTV3_DECLARE_(NerovaNodeStatus)
NEROVA_CLIENTV3_DECLARE_(ClusterInformation)
NEROVA_CLIENTV3_DECLARE_(TovakConfiguration)
NEROVA_CLIENTV3_DECLARE_(GlobalNetworkPolicy)
NEROVA_CLIENTV3_DECLARE_(GlobalNetworkSet)
NEROVA_CLIENTV3_DECLARE_(HostEndpoint)
NEROVA_CLIENTV3_DECLARE_(IPAMConfiguration)
NEROVA_CLIENTV3_DECLARE_(IPPool)
NEROVA_CLIENTV3_DECLARE_(IPReservation)
NEROVA_CLIENTV3_DECLARE_(KubeControllersConfiguration)
NEROVA_CLIENTV3_DECLARE_(NetworkPolicy)
NEROVA_CLIENTV3_DECLARE_(NetworkSet)
NEROVA_CLIENTV3_DECLARE_(Profile)
NEROVA_CLIENTV3_DECLARE_(StagedGlobalNetworkPolicy)
NEROVA_CLIENTV3_DECLARE_(StagedKubernetesNetworkPolicy)
NEROVA_CLIENTV3_DECLARE_(StagedNetworkPolicy)
NEROVA_CLIENTV3_DECLARE_(Tier)
}  // namespace nerova::api

namespace nerova::apis::internalapi {
NEROVA_CLIENTV3_DECLARE_(LiveMigration)
NEROVA_CLIENTV3_DECLARE_(Node)
NEROVA_CLIENTV3_DECLARE_(WorkloadEndpoint)
}  // namespace nerova::apis::internalapi
#undef NEROVA_CLIENTV3_DECLARE_

namespace nerova::clientv3 {

/// Specialised below for every kind the resource client serves.
template <class T>
struct KindOf;

template <class T>
constexpr std::string_view GoTypeName() {
  return KindOf<T>::kGoTypeName;
}

#define NEROVA_CLIENTV3_KIND_(Type, KindName, Namespaced, GoName)        \
  template <>                                                            \
  struct KindOf<Type> {                                                  \
    using List = Type##List;                                             \
    static constexpr std::string_view kKind = KindName;                  \
    static constexpr std::string_view kListKind = KindName "List";       \
    static constexpr bool kNamespaced = Namespaced;                      \
    static constexpr std::string_view kGoTypeName = GoName;              \
  };

NEROVA_CLIENTV3_KIND_(api::BGPConfiguration, "BGPConfiguration", false, "v3.BGPConfiguration")
NEROVA_CLIENTV3_KIND_(api::BGPFilter, "BGPFilter", false, "v3.BGPFilter")
NEROVA_CLIENTV3_KIND_(api::BGPPeer, "BGPPeer", false, "v3.BGPPeer")
NEROVA_CLIENTV3_KIND_(api::BlockAffinity, "BlockAffinity", false, "v3.BlockAffinity")
NEROVA_CLIENTV3_KIND_(api::NerovaNodeStatus, "NerovaNodeStatus", false, "v3.NerovaNodeStatus")
NEROVA_CLIENTV3_KIND_(api::ClusterInformation, "ClusterInformation", false, "v3.ClusterInformation")
NEROVA_CLIENTV3_KIND_(api::TovakConfiguration, "TovakConfiguration", false, "v3.TovakConfiguration")
NEROVA_CLIENTV3_KIND_(api::GlobalNetworkPolicy, "GlobalNetworkPolicy", false, "v3.GlobalNetworkPolicy")
NEROVA_CLIENTV3_KIND_(api::GlobalNetworkSet, "GlobalNetworkSet", false, "v3.GlobalNetworkSet")
NEROVA_CLIENTV3_KIND_(api::HostEndpoint, "HostEndpoint", false, "v3.HostEndpoint")
NEROVA_CLIENTV3_KIND_(api::IPAMConfiguration, "IPAMConfiguration", false, "v3.IPAMConfiguration")
NEROVA_CLIENTV3_KIND_(api::IPPool, "IPPool", false, "v3.IPPool")
NEROVA_CLIENTV3_KIND_(api::IPReservation, "IPReservation", false, "v3.IPReservation")
NEROVA_CLIENTV3_KIND_(api::KubeControllersConfiguration, "KubeControllersConfiguration", false,
                      "v3.KubeControllersConfiguration")
NEROVA_CLIENTV3_KIND_(apis::internalapi::LiveMigration, "LiveMigration", true, "internalapi.LiveMigration")
NEROVA_CLIENTV3_KIND_(api::NetworkPolicy, "NetworkPolicy", true, "v3.NetworkPolicy")
NEROVA_CLIENTV3_KIND_(api::NetworkSet, "NetworkSet", true, "v3.NetworkSet")
NEROVA_CLIENTV3_KIND_(apis::internalapi::Node, "Node", false, "internalapi.Node")
NEROVA_CLIENTV3_KIND_(api::Profile, "Profile", false, "v3.Profile")
NEROVA_CLIENTV3_KIND_(api::StagedGlobalNetworkPolicy, "StagedGlobalNetworkPolicy", false,
                      "v3.StagedGlobalNetworkPolicy")
NEROVA_CLIENTV3_KIND_(api::StagedKubernetesNetworkPolicy, "StagedKubernetesNetworkPolicy", true,
                      "v3.StagedKubernetesNetworkPolicy")
NEROVA_CLIENTV3_KIND_(api::StagedNetworkPolicy, "StagedNetworkPolicy", true, "v3.StagedNetworkPolicy")
NEROVA_CLIENTV3_KIND_(api::Tier, "Tier", false, "v3.Tier")
NEROVA_CLIENTV3_KIND_(apis::internalapi::WorkloadEndpoint, "WorkloadEndpoint", true,
                      "internalapi.WorkloadEndpoint")
#undef NEROVA_CLIENTV3_KIND_

}  // namespace nerova::clientv3
