// The collector's flow-log reporter as the agent builds it: metric updates through Report into
// the four aggregators of two destinations ("lumivale" to one flow server, "socket" to the
// node-local one, both over unix sockets), a flush every second.
//
//   build/bench/nerova_bench_flow_log_reporter --benchmark_filter=Report/50000
//
// BM_Report/TUPLES   for 20 s, updates of TUPLES active connections (over up to 20k keys) fed as
//                    fast as one task can; every second a flush. Counters: updates per second,
//                    flush p50 and p99 (ms, from the tick to the run task waiting again, the
//                    hand-over to both flow clients included), the keys, flows per second the
//                    two sinks received, peak resident memory.
//
// The reporter runs on a fake clock that a driver task moves 1.1 s every real second, so the
// flushes can be timed; the aggregators' stamps and the flow transport use the real clock.

#include "bench/flow_log_workload.h"
#include "bench/process_memory.h"
#include "lib/prometheus/registry.h"
#include "lib/std/clock/fake_clock.h"
#include "lumivale/pkg/server/server.h"
#include "platform/log/log.h"
#include "tests/support/temp_dir.h"
#include "tovak/collector/construction.h"
#include "tovak/config/config_testing.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace nerova {
namespace {

using namespace std::chrono_literals;
namespace collector = tovak::collector;
namespace flowlog = tovak::collector::flowlog;
namespace server = lumivale::server;

constexpr int kMaxKeys = 20000;
constexpr auto kRun = 20s;  // about 20 flushes

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

void BM_Report(benchmark::State& state) {
  const int tuples = static_cast<int>(state.range(0));
  // Each connection its own update; up to 20k keys.
  const auto updates = bench::FlowLogUpdates(std::min(tuples, kMaxKeys), tuples);
  platform::log::StandardLogger().SetLevel(platform::log::Level::kError);  // full queues warn

  tests::TempDir dir;
  prometheus::Registry registry;
  auto serverMetrics = *server::RegisterCollectorMetrics(registry);
  server::OverrideSocketDirForTest((dir.Path() / "local").string());
  server::FlowServerPtr local = server::NewFlowServer(server::SocketDir(), serverMetrics);
  server::FlowServerPtr remote = server::NewFlowServer((dir.Path() / "remote").string(), serverMetrics);
  (void)local->Run();
  (void)remote->Run();
  tovak::config::Config cfg = tovak::config::testing::NewTestConfig();
  cfg.FlowLogsFlushInterval = 1s;
  cfg.FlowLogsLocalReporter = "Enabled";
  cfg.FlowLogsLumivaleServer = server::SocketTarget(remote->Dir());
  stdx::clock::FakeClock fake;
  auto metrics = *collector::RegisterFlowMetrics(registry);
  auto reporter = collector::NewFlowLogReporter(cfg, nullptr, metrics.aggregator, fake);
  (void)reporter->Start();
  fake.WaitForTimers(2);  // the flush and health tickers

  bench::StartMeasuringRSS();
  std::atomic<bool> feeding{true};
  std::vector<double> flushMs;
  std::jthread driver([&] {
    const auto& ticks = reporter->FlushTicker().C;
    while (feeding.load()) {
      std::this_thread::sleep_for(1s);  // flushes a second apart on the real clock
      const auto start = std::chrono::steady_clock::now();
      fake.Advance(1100ms);
      fake.WaitForTimers(2);  // the tick is offered
      while (ticks.Len() > 0 || ticks.WaitingForTest() == 0) {
        std::this_thread::yield();
      }
      flushMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
  });
  int64_t fed = 0;
  int64_t received = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    while (std::chrono::steady_clock::now() - start < kRun) {
      for (size_t i = 0; i < 1000; ++i) {
        benchmark::DoNotOptimize(reporter->Report(std::any(updates[static_cast<size_t>(fed) % updates.size()])));
        ++fed;
      }
      received += static_cast<int64_t>(local->Store().Take().size() + remote->Store().Take().size());
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  feeding = false;
  driver.join();
  received += static_cast<int64_t>(local->Store().Take().size() + remote->Store().Take().size());
  state.counters["updates_per_s"] = static_cast<double>(fed) / seconds;
  state.counters["flush_p50_ms"] = Percentile(flushMs, 0.5);
  state.counters["flush_p99_ms"] = Percentile(flushMs, 0.99);
  state.counters["flushes"] = static_cast<double>(flushMs.size());
  state.counters["keys"] = static_cast<double>(reporter->Aggregators()[0].a->Size() + reporter->Aggregators()[1].a->Size());
  state.counters["sink_flows_per_s"] = static_cast<double>(received) / seconds;
  state.counters["peak_rss_MB"] = bench::StatusKB("VmHWM") / 1024;
  reporter.reset();
  local->Stop();
  remote->Stop();
  server::OverrideSocketDirForTest("");
}
BENCHMARK(BM_Report)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace nerova
