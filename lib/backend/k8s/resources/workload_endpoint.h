#pragma once
// lib/backend/k8s/resources/workload_endpoint.h: workload endpoints served from pods.
//
//   NewWorkloadEndpointClient      the per-kind client of the kind "WorkloadEndpoint"
//   PatchMode, kPatchModeKey       the context value that lets the CNI plugin write endpoints
//   WorkloadEndpointListMode, kWorkloadEndpointListModeKey
//                                  the context value that lists one pod's endpoints by a get
//
//   auto client = NewWorkloadEndpointClient(clientset);
//   Context cni = stdx::context::WithValue(ctx, kPatchModeKey, PatchMode::kCNI);
//   NEROVA_TRY(model::KVPair written, client->Create(cni, pair));   // patches the pod's annotations
//   NEROVA_TRY(model::KVPair read, client->Get(ctx, pair.key, ""));  // the pod, converted
//
// On the Kubernetes datastore a workload endpoint is not stored: it is computed from its pod
// by the pod conversion (lib/backend/k8s/conversion), one endpoint per pod, named from the
// node, "k8s", the pod and "eth0", with the pod's resource version as revision. Reading gets,
// lists or watches pods and converts them; host-networked and unscheduled pods have no
// endpoint. Writing changes nothing but the pod's annotations under the CNI prefix, which the
// conversion reads back as the endpoint's addresses:
//   Create, Update  "podIP" = the first of the endpoint's networks, "podIPs" = all of them
//                   joined by ",", "containerID" when the endpoint has one; only in
//                   PatchMode::kCNI, otherwise ErrorOperationNotSupported and nothing is sent
//   Delete          "podIP" and "podIPs" emptied, "containerID" left as it is
// A write is a strategic-merge patch of the pod's "status" subresource,
//   {"metadata":{"annotations":{...},"resourceVersion":"<delete's revision>","uid":"<uid>"}}
// with its keys in ascending order (annotations left out when none, the revision only on a
// delete, the UID when the pair or the delete gives one): the API server refuses it with a
// conflict when the pod has changed since that revision, and as missing when its UID is
// another. Nothing else of the written endpoint is kept; the answer is the patched pod,
// converted.
//
// The client keeps no state between calls and serves any number of tasks at once; it must
// outlive the watches it hands out. Failures of the API server come back mapped by
// K8sErrorToNerova, but for a list by get, which returns them as the API client gave them.

#include "lib/backend/k8s/conversion/workload_endpoint.h"
#include "lib/backend/k8s/resources/resource_client.h"
#include "lib/std/context/context.h"
#include "platform/k8s/client/clientset.h"

#include <cstdint>
#include <memory>
#include <string_view>

namespace nerova::backend::k8s::resources {

/// Who is writing a workload endpoint; only the CNI plugin may.
enum class PatchMode : uint8_t {
  kUnspecified,  // "patchModeUnspecified": no mode on the context
  kCNI,          // "patchModeCNI"
};
/// "patchModeUnspecified" or "patchModeCNI".
std::string_view PatchModeName(PatchMode mode);
/// The context value carrying the PatchMode of a create or update.
inline constexpr stdx::context::ValueKey<PatchMode> kPatchModeKey{"patchModeKey"};

/// How a list of one pod's endpoints by name reads the pod.
enum class WorkloadEndpointListMode : uint8_t {
  kList,    // a list with a field selector on the pod's name (no mode on the context)
  kUseGet,  // "UseGet": one get of the pod
};
/// The context value ("ListMode") carrying the WorkloadEndpointListMode of a list.
inline constexpr stdx::context::ValueKey<WorkloadEndpointListMode> kWorkloadEndpointListModeKey{"ListMode"};

/// The workload-endpoint client over clientset's pods, converting them with converter (the
/// default pod conversion when none is given).
K8sResourceClientPtr NewWorkloadEndpointClient(std::shared_ptr<const platform::k8s::client::Clientset> clientset,
                                               conversion::WorkloadEndpointConverterPtr converter = nullptr);

}  // namespace nerova::backend::k8s::resources
