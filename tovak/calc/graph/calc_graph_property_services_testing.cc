// The services and endpoint slices of the property test's random cluster.
#include "tovak/calc/graph/calc_graph_property_testing.h"

#include "lib/backend/model/resource.h"
#include "platform/k8s/core/service.h"
#include "platform/k8s/discovery/endpoint_slice.h"
#include "tests/support/calc/updates.h"

namespace nerova::tovak::calc::propertytesting {

namespace model = backend::model;
using backend::api::Update;
using tests::calc::Put;

// Kind 7 draws a service, any other value an endpoint slice. Names come from small ranges, so
// later puts land on keys used before and change those items.
Update Cluster::MakeServiceItem(size_t kind) {
  switch (kind) {
    case 7: {
      platform::k8s::core::Service svc;
      svc.spec.clusterIPs = {"10.96.0." + std::to_string(1 + Pick(3))};
      svc.spec.ports = {{.name = "http", .protocol = "TCP", .port = static_cast<int32_t>(80 + Pick(2))}};
      return Put(model::ResourceKey{.name = "svc" + std::to_string(Pick(2)), .namespaceName = "ns",
                                    .kind = std::string(model::kKindKubernetesService)},
                 svc);
    }
    default: {
      const std::string service = "svc" + std::to_string(Pick(2));
      platform::k8s::discovery::EndpointSlice slice;
      slice.metadata.name = service + "-" + std::to_string(Pick(2));
      slice.metadata.namespaceName = "ns";
      // The label ties the slice to its service, which need not exist when the slice is put.
      slice.metadata.labels[std::string(platform::k8s::discovery::kLabelServiceName)] = service;
      slice.addressType = "IPv4";
      slice.endpoints = std::vector<platform::k8s::discovery::Endpoint>{
          {.addresses = std::vector<std::string>{"10.0." + std::to_string(Pick(6)) + ".1"}}};
      slice.ports = std::vector<platform::k8s::discovery::EndpointPort>{
          {.name = "http", .protocol = "TCP", .port = 8080}};
      return Put(model::ResourceKey{.name = slice.metadata.name, .namespaceName = "ns",
                                    .kind = std::string(model::kKindKubernetesEndpointSlice)},
                 slice);
    }
  }
}

}  // namespace nerova::tovak::calc::propertytesting
