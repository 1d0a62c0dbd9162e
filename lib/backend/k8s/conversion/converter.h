#pragma once
// lib/backend/k8s/conversion/converter.h: the one converter of the Kubernetes backend, which
// serves native Kubernetes objects as the system's kinds.
//
//   Converter      the operations, each as its own file states it
//   NewConverter   the converter over the default workload-endpoint converter
//
//   ConverterPtr converter = NewConverter();
//   PolicyConversion policy = converter->K8sNetworkPolicyToNerova(kubePolicy);
//   NEROVA_TRY(std::vector<model::KVPair> endpoints, converter->PodToWorkloadEndpoints(pod));
//
// Only the pod operations PodToWorkloadEndpoints and VethNameForWorkload go through the
// embedded workload-endpoint converter; the others are the pure functions of this folder.
// A converter keeps no state of its own and is safe from any thread.

#include "lib/backend/k8s/conversion/cluster_network_policy.h"
#include "lib/backend/k8s/conversion/network_policy.h"
#include "lib/backend/k8s/conversion/profile.h"
#include "lib/backend/k8s/conversion/workload_endpoint.h"
#include "lib/backend/model/key.h"
#include "lib/names/names.h"
#include "lib/std/errors/errors.h"
#include "platform/k8s/core/namespace.h"
#include "platform/k8s/core/pod.h"
#include "platform/k8s/core/service.h"
#include "platform/k8s/core/service_account.h"
#include "platform/k8s/discovery/endpoint_slice.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerova::backend::k8s::conversion {

class Converter {
 public:
  virtual ~Converter() = default;

  virtual Result<model::KVPair> EndpointSliceToKVP(const platform::k8s::discovery::EndpointSlice& slice) const = 0;
  virtual bool HasIPAddress(const platform::k8s::core::Pod& pod) const = 0;
  virtual bool IsHostNetworked(const platform::k8s::core::Pod& pod) const = 0;
  virtual bool IsReadyNerovaPod(const platform::k8s::core::Pod& pod) const = 0;
  virtual bool IsScheduled(const platform::k8s::core::Pod& pod) const = 0;
  virtual bool IsValidNerovaWorkloadEndpoint(const platform::k8s::core::Pod& pod) const = 0;
  virtual std::string JoinProfileRevisions(std::string_view namespaceRevision,
                                           std::string_view serviceAccountRevision) const = 0;
  virtual PolicyConversion K8sClusterNetworkPolicyToNerova(
      const platform::k8s::clusternetworkpolicy::ClusterNetworkPolicy& policy) const = 0;
  virtual PolicyConversion K8sNetworkPolicyToNerova(const platform::k8s::networking::NetworkPolicy& policy) const = 0;
  virtual Result<model::KVPair> NamespaceToProfile(const platform::k8s::core::Namespace& ns) const = 0;
  virtual Result<names::WorkloadEndpointIdentifiers> ParseWorkloadEndpointName(std::string_view name) const = 0;
  virtual Result<std::vector<model::KVPair>> PodToWorkloadEndpoints(const platform::k8s::core::Pod& pod) const = 0;
  virtual Result<std::string> ProfileNameToNamespace(std::string_view profileName) const = 0;
  virtual Result<ServiceAccountName> ProfileNameToServiceAccount(std::string_view profileName) const = 0;
  virtual Result<model::KVPair> ServiceAccountToProfile(const platform::k8s::core::ServiceAccount& account) const = 0;
  virtual Result<model::KVPair> ServiceToKVP(const platform::k8s::core::Service& service) const = 0;
  virtual Result<ProfileRevisions> SplitProfileRevision(std::string_view revision) const = 0;
  virtual std::string VethNameForWorkload(std::string_view namespaceName, std::string_view podName) const = 0;
};
using ConverterPtr = std::shared_ptr<const Converter>;

/// A converter whose pod operations go to workloadEndpoints (a DefaultWorkloadEndpointConverter
/// when null).
ConverterPtr NewConverter(WorkloadEndpointConverterPtr workloadEndpoints = nullptr);

}  // namespace nerova::backend::k8s::conversion
