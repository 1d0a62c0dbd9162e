// The workload-endpoint and host-endpoint clients.
//
// A workload endpoint's name is made from the identifiers in its `spec` (or, when given, must be
// exactly that name), and every stored endpoint carries the namespace and orchestrator labels,
// so that selectors can match on them. The client works on a copy: the caller's endpoint keeps
// its name and labels. A host endpoint is only validated before the common path.

#include "api/constants/constants.h"
#include "api/host_endpoint.h"
#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/clientv3/factories.h"
#include "lib/clientv3/generic.h"
#include "lib/errors/errors.h"
#include "lib/names/names.h"

namespace nerova::clientv3 {

namespace {

using apis::internalapi::WorkloadEndpoint;

class WorkloadEndpoints final : public GenericClient<WorkloadEndpoint, WorkloadEndpointInterface> {
 public:
  using GenericClient::GenericClient;

  ObjectResult<WorkloadEndpoint> Create(const Context& ctx, WorkloadEndpoint& object,
                                        const options::SetOptions& opts) override {
    return Write(ctx, object, opts, /*create=*/true);
  }

  ObjectResult<WorkloadEndpoint> Update(const Context& ctx, WorkloadEndpoint& object,
                                        const options::SetOptions& opts) override {
    return Write(ctx, object, opts, /*create=*/false);
  }

 private:
  // Both writes: the steps below on a copy, then the common create or update of the copy.
  ObjectResult<WorkloadEndpoint> Write(const Context& ctx, const WorkloadEndpoint& object,
                                       const options::SetOptions& opts, bool create) {
    WorkloadEndpoint copy = object;
    if (auto prepared = Prepare(copy); !prepared) {
      return {std::nullopt, prepared.error()};
    }
    return create ? Common().Create(ctx, opts, Kind::kKind, copy) : Common().Update(ctx, opts, Kind::kKind, copy);
  }

  // The name step, validation, then the two labels; on the copy only.
  static Result<void> Prepare(WorkloadEndpoint& endpoint) {
    NEROVA_CHECK(AssignOrValidateName(endpoint));
    NEROVA_CHECK(validator::v3::Validate(endpoint));
    stdx::sortedmap::StringMap labels;
    labels.reserve(endpoint.metadata.labels.size() + 2);
    for (const auto& [key, value] : endpoint.metadata.labels) {
      labels[key] = value;
    }
    labels[api::constants::kLabelNamespace] = endpoint.metadata.namespaceName;
    labels[api::constants::kLabelOrchestrator] = endpoint.spec.orchestrator;
    endpoint.metadata.labels = std::move(labels);
    return {};
  }

  // Sets an empty name to the one the identifiers in `spec` give; a name that is set must be it.
  static Result<void> AssignOrValidateName(WorkloadEndpoint& endpoint) {
    names::WorkloadEndpointIdentifiers ids{.node = endpoint.spec.node,
                                           .orchestrator = endpoint.spec.orchestrator,
                                           .endpoint = endpoint.spec.endpoint,
                                           .workload = endpoint.spec.workload,
                                           .pod = endpoint.spec.pod,
                                           .containerID = endpoint.spec.containerID};
    NEROVA_TRY(std::string name, ids.CalculateWorkloadEndpointName(false));
    if (endpoint.metadata.name.empty()) {
      endpoint.metadata.name = std::move(name);
      return {};
    }
    if (endpoint.metadata.name != name) {
      return Error::Make<errors::ErrorValidation>(std::vector<errors::ErroredField>{
          {.name = "Name",
           .value = endpoint.metadata.name,
           .reason = "the WorkloadEndpoint name does not match the primary identifiers assigned in the Spec: "
                     "expected name " +
                     name}});
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<WorkloadEndpointInterface> internal::NewWorkloadEndpointInterface(ClientRecordPtr client) {
  return std::make_unique<WorkloadEndpoints>(std::move(client));
}

NEROVA_CLIENTV3_GENERIC_FACTORY(api::HostEndpoint, HostEndpointInterface)

}  // namespace nerova::clientv3
