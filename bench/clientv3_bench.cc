// The workload-endpoint client over the in-memory backend: Create of 10,000 endpoints (name
// step, validation, labels, one backend write each) and List of 10,000 stored endpoints, in
// µs and heap allocations per operation. The in-memory backend encodes and decodes every value
// as the datastores store it, so its share is part of each figure.

#include "bench/allocation_counter.h"
#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/clientv3/client.h"
#include "platform/log/log.h"
#include "tests/support/backend/in_memory_client.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace nerova::bench {
namespace {

using apis::internalapi::WorkloadEndpoint;
using tests::backend::Datastore;
using tests::backend::InMemoryClient;

// This is both the number of distinct inputs and the fixed iteration count of the Create
// benchmark, so that run uses each input exactly once. The List benchmark stores the same number
// and checks for it.
constexpr int kEndpoints = 10000;

WorkloadEndpoint Endpoint(int i) {
  WorkloadEndpoint endpoint;
  endpoint.metadata.namespaceName = "ns-" + std::to_string(i % 50);
  endpoint.metadata.labels = stdx::sortedmap::StringMap{
      {"app", "web"}, {"tier", "frontend"}, {"version", "v" + std::to_string(i % 7)}, {"team", "a"}, {"zone", "z1"}};
  endpoint.spec.node = "node-" + std::to_string(i % 100);
  endpoint.spec.orchestrator = "k8s";
  endpoint.spec.pod = "pod-" + std::to_string(i);
  endpoint.spec.endpoint = "eth0";
  endpoint.spec.interfaceName = "cali" + std::to_string(i);
  endpoint.spec.ipNetworks = std::vector<std::string>{"10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "/32"};
  endpoint.spec.profiles = std::vector<std::string>{"kns.ns", "ksa.ns.default"};
  return endpoint;
}

apiconfig::NerovaAPIConfig Config() {
  apiconfig::NerovaAPIConfig config;
  config.spec.datastoreType = std::string(apiconfig::kKubernetes);
  return config;
}

void BM_WorkloadEndpointCreate(benchmark::State& state) {
  // Set before any client call, so that log lines below warning level add no formatting or output
  // to the figures.
  platform::log::StandardLogger().SetLevel(platform::log::Level::kWarning);
  auto backend = std::make_shared<InMemoryClient>(Datastore::kEtcdV3);
  clientv3::InterfacePtr client = clientv3::NewFromBackend(Config(), backend);
  auto endpoints = client->WorkloadEndpoints();
  const Context ctx = Context::Background();
  // The inputs are built ahead of the loop, which keeps their string and vector allocations out of
  // both the time and the allocation count.
  std::vector<WorkloadEndpoint> inputs;
  inputs.reserve(kEndpoints);
  for (int i = 0; i < kEndpoints; ++i) {
    inputs.push_back(Endpoint(i));
  }
  int i = 0;
  // Read after all setup, since everything this thread allocates from here on is charged to the
  // operations.
  const uint64_t before = AllocationsOnThisThread();
  for (auto _ : state) {
    auto stored = endpoints->Create(ctx, inputs[i++ % kEndpoints], {});
    if (!stored) {
      state.SkipWithError(stored.error->Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(stored);
  }
  ReportAllocationsPerOp(state, before);
}
// The store starts empty and grows by one endpoint per iteration, so the figure is a mean over
// sizes 0 to 9,999. More iterations would wrap the index and create the same endpoints again.
BENCHMARK(BM_WorkloadEndpointCreate)->Iterations(kEndpoints)->Unit(benchmark::kMicrosecond);

void BM_WorkloadEndpointList(benchmark::State& state) {
  platform::log::StandardLogger().SetLevel(platform::log::Level::kWarning);
  auto backend = std::make_shared<InMemoryClient>(Datastore::kEtcdV3);
  clientv3::InterfacePtr client = clientv3::NewFromBackend(Config(), backend);
  auto endpoints = client->WorkloadEndpoints();
  const Context ctx = Context::Background();
  for (int i = 0; i < kEndpoints; ++i) {
    WorkloadEndpoint endpoint = Endpoint(i);
    if (auto stored = endpoints->Create(ctx, endpoint, {}); !stored) {
      state.SkipWithError(stored.error->Message().c_str());
      return;
    }
  }
  const uint64_t before = AllocationsOnThisThread();
  for (auto _ : state) {
    auto list = endpoints->List(ctx, {});
    // The order matters: the error is ruled out before items is read, and a null items before its
    // size. A short list ends the run instead of passing as a fast one.
    if (!list || !list->items || list->items->size() != kEndpoints) {
      state.SkipWithError("the list does not hold every endpoint");
      break;
    }
    benchmark::DoNotOptimize(list);
  }
  ReportAllocationsPerOp(state, before);
  state.counters["items"] = kEndpoints;
}
BENCHMARK(BM_WorkloadEndpointList)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nerova::bench
