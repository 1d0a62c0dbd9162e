#pragma once
// lib/clientv3/interfaces.h: the per-kind client interfaces of the resource client.
//
//   ResourceInterface<T>         Create, Delete, Get, List, Update, Watch of the kind T; Delete
//                                and Get take a namespace first for the namespaced kinds
//   StatusWriter<T>              UpdateStatus
//   TierInterface, ProfileInterface, WorkloadEndpointInterface, ...   one per kind
//
//   api::Profile profile{.metadata = {.name = "p1"}};
//   auto stored = client->Profiles()->Create(ctx, profile, {});
//   NEROVA_TRY(api::ProfileList all, client->Profiles()->List(ctx, {}));
//   auto gone = client->WorkloadEndpoints()->Delete(ctx, "ns1", name, {});
//
// Writes take the caller's object by reference: the common path converts it in place (its
// resource version moves into the request and its type metadata is set; a write that the
// datastore refuses without answering with an object gives the resource version and self link
// back). The workload-endpoint client works on a copy and leaves the caller's object as it was.
// Every call takes a cancellable context first. Include the kind's record header to use the
// results.

#include "lib/clientv3/kinds.h"
#include "lib/clientv3/result.h"
#include "lib/options/options.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "lib/watch/watch.h"

#include <string_view>

namespace nerova::clientv3 {

using stdx::errors::Result;

/// The operations every kind has but Delete and Get.
template <class T>
class ResourceWriter {
 public:
  using ListType = typename KindOf<T>::List;
  virtual ~ResourceWriter() = default;
  virtual ObjectResult<T> Create(const Context& ctx, T& object, const options::SetOptions& opts) = 0;
  virtual Result<ListType> List(const Context& ctx, const options::ListOptions& opts) = 0;
  virtual ObjectResult<T> Update(const Context& ctx, T& object, const options::SetOptions& opts) = 0;
  virtual Result<watch::InterfacePtr> Watch(const Context& ctx, const options::ListOptions& opts) = 0;
};

/// The per-kind operations of a cluster-wide or a namespaced kind.
template <class T, bool Namespaced = KindOf<T>::kNamespaced>
class ResourceInterface;

template <class T>
class ResourceInterface<T, false> : public ResourceWriter<T> {
 public:
  virtual ObjectResult<T> Delete(const Context& ctx, std::string_view name, const options::DeleteOptions& opts) = 0;
  virtual Result<T> Get(const Context& ctx, std::string_view name, const options::GetOptions& opts) = 0;
};

template <class T>
class ResourceInterface<T, true> : public ResourceWriter<T> {
 public:
  virtual ObjectResult<T> Delete(const Context& ctx, std::string_view namespaceName, std::string_view name,
                                 const options::DeleteOptions& opts) = 0;
  virtual Result<T> Get(const Context& ctx, std::string_view namespaceName, std::string_view name,
                        const options::GetOptions& opts) = 0;
};

/// The status write of the kinds that have one.
template <class T>
class StatusWriter {
 public:
  virtual ~StatusWriter() = default;
  /// Writes the status part (where the backend can; else the whole object). No defaults, no
  /// validation.
  virtual ObjectResult<T> UpdateStatus(const Context& ctx, T& object, const options::SetOptions& opts) = 0;
};

#define NEROVA_CLIENTV3_INTERFACE_(Name, Type) \
  class Name : public ResourceInterface<Type> {};
#define NEROVA_CLIENTV3_STATUS_INTERFACE_(Name, Type) \
  class Name : public ResourceInterface<Type>, public StatusWriter<Type> {};

NEROVA_CLIENTV3_INTERFACE_(BGPConfigurationInterface, api::BGPConfiguration)
NEROVA_CLIENTV3_INTERFACE_(BGPFilterInterface, api::BGPFilter)
NEROVA_CLIENTV3_INTERFACE_(BGPPeerInterface, api::BGPPeer)
NEROVA_CLIENTV3_STATUS_INTERFACE_(NerovaNodeStatusInterface, api::NerovaNodeStatus)
NEROVA_CLIENTV3_INTERFACE_(ClusterInformationInterface, api::ClusterInformation)
NEROVA_CLIENTV3_INTERFACE_(TovakConfigurationInterface, api::TovakConfiguration)
NEROVA_CLIENTV3_INTERFACE_(GlobalNetworkPolicyInterface, api::GlobalNetworkPolicy)
NEROVA_CLIENTV3_INTERFACE_(GlobalNetworkSetInterface, api::GlobalNetworkSet)
NEROVA_CLIENTV3_INTERFACE_(HostEndpointInterface, api::HostEndpoint)
NEROVA_CLIENTV3_INTERFACE_(IPAMConfigurationInterface, api::IPAMConfiguration)
NEROVA_CLIENTV3_INTERFACE_(IPReservationInterface, api::IPReservation)
NEROVA_CLIENTV3_STATUS_INTERFACE_(KubeControllersConfigurationInterface, api::KubeControllersConfiguration)
NEROVA_CLIENTV3_INTERFACE_(LiveMigrationInterface, apis::internalapi::LiveMigration)
NEROVA_CLIENTV3_INTERFACE_(NetworkPolicyInterface, api::NetworkPolicy)
NEROVA_CLIENTV3_INTERFACE_(NetworkSetInterface, api::NetworkSet)
NEROVA_CLIENTV3_INTERFACE_(NodeInterface, apis::internalapi::Node)
NEROVA_CLIENTV3_INTERFACE_(ProfileInterface, api::Profile)
NEROVA_CLIENTV3_INTERFACE_(StagedGlobalNetworkPolicyInterface, api::StagedGlobalNetworkPolicy)
NEROVA_CLIENTV3_INTERFACE_(StagedKubernetesNetworkPolicyInterface, api::StagedKubernetesNetworkPolicy)
NEROVA_CLIENTV3_INTERFACE_(StagedNetworkPolicyInterface, api::StagedNetworkPolicy)
NEROVA_CLIENTV3_STATUS_INTERFACE_(TierInterface, api::Tier)
NEROVA_CLIENTV3_INTERFACE_(WorkloadEndpointInterface, apis::internalapi::WorkloadEndpoint)
#undef NEROVA_CLIENTV3_INTERFACE_
#undef NEROVA_CLIENTV3_STATUS_INTERFACE_

/// The block-affinity client: Get answers with an affinity, or none, beside its error, so that
/// an affinity marked deleted reads as absent without an error.
class BlockAffinityInterface : public ResourceWriter<api::BlockAffinity> {
 public:
  virtual ObjectResult<api::BlockAffinity> Delete(const Context& ctx, std::string_view name,
                                                  const options::DeleteOptions& opts) = 0;
  virtual ObjectResult<api::BlockAffinity> Get(const Context& ctx, std::string_view name,
                                               const options::GetOptions& opts) = 0;
};

/// The IP pool client: besides the common operations, writes that skip the pool rules and the
/// status write.
class IPPoolInterface : public ResourceInterface<api::IPPool>, public StatusWriter<api::IPPool> {
 public:
  virtual ObjectResult<api::IPPool> UnsafeCreate(const Context& ctx, api::IPPool& object,
                                                 const options::SetOptions& opts) = 0;
  virtual ObjectResult<api::IPPool> UnsafeDelete(const Context& ctx, std::string_view name,
                                                 const options::DeleteOptions& opts) = 0;
};

}  // namespace nerova::clientv3
