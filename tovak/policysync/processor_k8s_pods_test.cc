// The fixture's local pods as workload endpoint keys, apart from the test so that only this file
// reads the fixture's JSON objects.

#include "tests/support/calc/k8s_fixture.h"

#include <nlohmann/json.hpp>

#include <variant>
#include <vector>

namespace nerova::tovak::policysync {

std::vector<backend::model::WorkloadEndpointKey> LocalPodEndpoints(const tests::calc::K8sFixture& f) {
  std::vector<backend::model::WorkloadEndpointKey> out;
  for (const auto& pod : f.pods) {
    if (f.IsLocal(pod)) {
      out.push_back(std::get<backend::model::WorkloadEndpointKey>(f.PodEndpoint(pod)));
    }
  }
  return out;
}

}  // namespace nerova::tovak::policysync
