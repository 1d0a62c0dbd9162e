#pragma once
// bench/calc_driver_workload.h: what the calculation driver's benchmarks feed it.
//
//   for (auto& batch : bench::Batches(100, 10000)) filter.OnUpdates(std::move(batch));

#include "lib/backend/api/syncer.h"
#include "lib/prometheus/registry.h"
#include "tovak/calc/driver/async_calc_graph.h"

#include <cstdint>
#include <vector>

namespace nerova::bench {

/// total v1 workload endpoint updates (new, each with one address and one profile) in batches
/// of batchSize, the last one shorter.
std::vector<std::vector<backend::api::Update>> Batches(int64_t batchSize, int64_t total);

/// A fresh registry per benchmark run, so that no run inherits another's summary samples.
struct DriverMetrics {
  prometheus::Registry registry;
  tovak::calc::CalcGraphMetrics metrics = *tovak::calc::RegisterCalcGraphMetrics(registry);
};

}  // namespace nerova::bench
