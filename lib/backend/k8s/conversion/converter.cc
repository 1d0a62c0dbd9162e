/*
 * Puts the folder's conversion functions behind the virtual Converter interface, so callers can
 * hold one object instead of calling them directly. Calls reach either a free function of the same
 * name or the workload-endpoint converter held by the object, and the result comes back unchanged.
 * NewConverter builds the object and settles which workload-endpoint converter it holds before
 * construction; that choice then stays fixed for the object's life.
 */
#include "lib/backend/k8s/conversion/converter.h"

#include "lib/backend/k8s/conversion/pod.h"
#include "lib/backend/k8s/conversion/service.h"

namespace nerova::backend::k8s::conversion {
namespace {

namespace core = platform::k8s::core;

// The converter: the pod operations through its workload-endpoint converter, the rest the
// folder's free functions.
class converter final : public Converter {
 public:
  // Takes the pointer as it is, without a null check; NewConverter has already replaced a null one
  // by the time it gets here.
  explicit converter(WorkloadEndpointConverterPtr workloadEndpoints)
      : workloadEndpoints_(std::move(workloadEndpoints)) {}

  Result<model::KVPair> EndpointSliceToKVP(const platform::k8s::discovery::EndpointSlice& slice) const override {
    // The conversion:: prefix is needed here and in the forwards below: inside the class the bare
    // name finds this member first, so the call would recurse without end instead of reaching the
    // free function.
    return conversion::EndpointSliceToKVP(slice);
  }
  bool HasIPAddress(const core::Pod& pod) const override { return conversion::HasIPAddress(pod); }
  bool IsHostNetworked(const core::Pod& pod) const override { return conversion::IsHostNetworked(pod); }
  bool IsReadyNerovaPod(const core::Pod& pod) const override { return conversion::IsReadyNerovaPod(pod); }
  bool IsScheduled(const core::Pod& pod) const override { return conversion::IsScheduled(pod); }
  bool IsValidNerovaWorkloadEndpoint(const core::Pod& pod) const override {
    return conversion::IsValidNerovaWorkloadEndpoint(pod);
  }
  std::string JoinProfileRevisions(std::string_view namespaceRevision,
                                   std::string_view serviceAccountRevision) const override {
    return conversion::JoinProfileRevisions(namespaceRevision, serviceAccountRevision);
  }
  PolicyConversion K8sClusterNetworkPolicyToNerova(
      const platform::k8s::clusternetworkpolicy::ClusterNetworkPolicy& policy) const override {
    return conversion::K8sClusterNetworkPolicyToNerova(policy);
  }
  PolicyConversion K8sNetworkPolicyToNerova(const platform::k8s::networking::NetworkPolicy& policy) const override {
    return conversion::K8sNetworkPolicyToNerova(policy);
  }
  Result<model::KVPair> NamespaceToProfile(const core::Namespace& ns) const override {
    return conversion::NamespaceToProfile(ns);
  }
  Result<names::WorkloadEndpointIdentifiers> ParseWorkloadEndpointName(std::string_view name) const override {
    return conversion::ParseWorkloadEndpointName(name);
  }
  Result<std::vector<model::KVPair>> PodToWorkloadEndpoints(const core::Pod& pod) const override {
    // Dereferences without a check, relying on the pointer being non-null since construction.
    return workloadEndpoints_->PodToWorkloadEndpoints(pod);
  }
  Result<std::string> ProfileNameToNamespace(std::string_view profileName) const override {
    return conversion::ProfileNameToNamespace(profileName);
  }
  Result<ServiceAccountName> ProfileNameToServiceAccount(std::string_view profileName) const override {
    return conversion::ProfileNameToServiceAccount(profileName);
  }
  Result<model::KVPair> ServiceAccountToProfile(const core::ServiceAccount& account) const override {
    return conversion::ServiceAccountToProfile(account);
  }
  Result<model::KVPair> ServiceToKVP(const core::Service& service) const override {
    return conversion::ServiceToKVP(service);
  }
  Result<ProfileRevisions> SplitProfileRevision(std::string_view revision) const override {
    return conversion::SplitProfileRevision(revision);
  }
  std::string VethNameForWorkload(std::string_view namespaceName, std::string_view podName) const override {
    // Asks the same object that builds the endpoints, so an injected converter decides both the
    // endpoints and the interface names.
    return workloadEndpoints_->VethNameForWorkload(namespaceName, podName);
  }

 private:
  // Shared ownership keeps the workload-endpoint converter alive as long as this object, even if
  // the caller of NewConverter lets go of its own handle.
  WorkloadEndpointConverterPtr workloadEndpoints_;
};

}  // namespace

ConverterPtr NewConverter(WorkloadEndpointConverterPtr workloadEndpoints) {
  // The parameter is taken by value so that the default can be put in its place before it is moved
  // on.
  if (!workloadEndpoints) {
    workloadEndpoints = std::make_shared<const DefaultWorkloadEndpointConverter>();
  }
  return std::make_shared<const converter>(std::move(workloadEndpoints));
}

}  // namespace nerova::backend::k8s::conversion
