#pragma once
// lib/clientv3/kinds.h: what the resource client knows of each kind it serves.
//
//   KindOf<T>        the kind name, list kind name, list record and scope of T
//   GoTypeName<T>()  "v3.Tier", "internalapi.Node", ...: T's type as the "%T" texts of
//                    messages spell it (api/frame.h's GoTypeName; needs T's own header)
//
//   static_assert(KindOf<api::Tier>::kKind == "Tier");
//   KindOf<api::Tier>::List list;                 // api::TierList
//
// The records are only declared here; a user of KindOf<T>::List includes T's own header.

#include <string>
#include <string_view>
#include <type_traits>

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
std::string GoTypeName() {
  return GoTypeName(std::type_identity<T>{});
}

#define NEROVA_CLIENTV3_KIND_(Type, KindName, Namespaced)          \
  template <>                                                      \
  struct KindOf<Type> {                                            \
    using List = Type##List;                                       \
    static constexpr std::string_view kKind = KindName;            \
    static constexpr std::string_view kListKind = KindName "List"; \
    static constexpr bool kNamespaced = Namespaced;                \
  };

NEROVA_CLIENTV3_KIND_(api::BGPConfiguration, "BGPConfiguration", false)
NEROVA_CLIENTV3_KIND_(api::BGPFilter, "BGPFilter", false)
NEROVA_CLIENTV3_KIND_(api::BGPPeer, "BGPPeer", false)
NEROVA_CLIENTV3_KIND_(api::BlockAffinity, "BlockAffinity", false)
NEROVA_CLIENTV3_KIND_(api::NerovaNodeStatus, "NerovaNodeStatus", false)
NEROVA_CLIENTV3_KIND_(api::ClusterInformation, "ClusterInformation", false)
NEROVA_CLIENTV3_KIND_(api::TovakConfiguration, "TovakConfiguration", false)
NEROVA_CLIENTV3_KIND_(api::GlobalNetworkPolicy, "GlobalNetworkPolicy", false)
NEROVA_CLIENTV3_KIND_(api::GlobalNetworkSet, "GlobalNetworkSet", false)
NEROVA_CLIENTV3_KIND_(api::HostEndpoint, "HostEndpoint", false)
NEROVA_CLIENTV3_KIND_(api::IPAMConfiguration, "IPAMConfiguration", false)
NEROVA_CLIENTV3_KIND_(api::IPPool, "IPPool", false)
NEROVA_CLIENTV3_KIND_(api::IPReservation, "IPReservation", false)
NEROVA_CLIENTV3_KIND_(api::KubeControllersConfiguration, "KubeControllersConfiguration", false)
NEROVA_CLIENTV3_KIND_(apis::internalapi::LiveMigration, "LiveMigration", true)
NEROVA_CLIENTV3_KIND_(api::NetworkPolicy, "NetworkPolicy", true)
NEROVA_CLIENTV3_KIND_(api::NetworkSet, "NetworkSet", true)
NEROVA_CLIENTV3_KIND_(apis::internalapi::Node, "Node", false)
NEROVA_CLIENTV3_KIND_(api::Profile, "Profile", false)
NEROVA_CLIENTV3_KIND_(api::StagedGlobalNetworkPolicy, "StagedGlobalNetworkPolicy", false)
NEROVA_CLIENTV3_KIND_(api::StagedKubernetesNetworkPolicy, "StagedKubernetesNetworkPolicy", true)
NEROVA_CLIENTV3_KIND_(api::StagedNetworkPolicy, "StagedNetworkPolicy", true)
NEROVA_CLIENTV3_KIND_(api::Tier, "Tier", false)
NEROVA_CLIENTV3_KIND_(apis::internalapi::WorkloadEndpoint, "WorkloadEndpoint", true)
#undef NEROVA_CLIENTV3_KIND_

}  // namespace nerova::clientv3
