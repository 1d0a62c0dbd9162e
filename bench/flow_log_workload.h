#pragma once
// bench/flow_log_workload.h: metric updates for the flow-log benchmarks.
//
//   const auto updates = bench::FlowLogUpdates(20000, 200000);   // 20k keys, 10 connections each

#include "tovak/collector/types/metric_update.h"

#include <vector>

namespace nerova::bench {

/// One report update per connection, key by key: keys are a deployment "web<N>-*" of namespace
/// "shop" (200 keys each) and a destination port 1000 to 1199 of "db-0"; the connections are
/// spread evenly over the keys (key k's connection c from 10.(1+c/250).(k/200).(1+c%250), port
/// 30000+c). Every tenth key is denied by its ingress rule.
std::vector<tovak::collector::types::Update> FlowLogUpdates(int keys, int connections);

}  // namespace nerova::bench
