/*
 * Generates synthetic workload endpoint updates for the driver benchmarks. Batches numbers them
 * from 0 and Endpoint derives each field from that number, so the same arguments give the same
 * updates.
 */
#include "bench/calc_driver_workload.h"

#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/values.h"
#include "lib/net/ip.h"

#include <string>
#include <utility>

namespace nerova::bench {

namespace model = backend::model;
using backend::api::Update;

namespace {

Update Endpoint(int i) {
  model::WorkloadEndpoint w;
  w.state = "active";
  w.name = "cali" + std::to_string(i);
  w.ipv4Nets = std::vector<net::IPNet>{net::MustParseCIDR("10.0." + std::to_string(i / 250 % 250) + "." +
                                                          std::to_string(i % 250) + "/32")};
  w.profileIDs = std::vector<std::string>{"kns.default"};
  Update u;
  u.key = model::WorkloadEndpointKey{.hostname = "node-" + std::to_string(i % 10), .orchestratorID = "k8s",
                                     .workloadID = "default/pod-" + std::to_string(i), .endpointID = "eth0"};
  u.value = model::Value::Make(std::move(w));
  u.updateType = backend::api::UpdateType::kNew;
  return u;
}

}  // namespace

// batchSize must be at least 1, since only the inner loop advances done. Batches(100, 250) gives
// batches of 100, 100 and 50; a total of 0 gives none.
std::vector<std::vector<Update>> Batches(int64_t batchSize, int64_t total) {
  std::vector<std::vector<Update>> batches;
  for (int64_t done = 0; done < total;) {
    std::vector<Update> batch;
    for (int64_t i = 0; i < batchSize && done < total; ++i, ++done) {
      batch.push_back(Endpoint(static_cast<int>(done)));
    }
    batches.push_back(std::move(batch));
  }
  return batches;
}

}  // namespace nerova::bench
