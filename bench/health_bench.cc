// bench/health_bench.cc: the health aggregator under load.
//
//   BM_ReadinessUnderReports  20 reporters each reporting at 100 Hz while one loopback client
//       probes "/readiness" over a kept-alive connection (each iteration is one probe).
//       Reports p50/p99 of the probe and of Report in microseconds, the reports made, and the
//       probes answered 5xx (0 while every reporter is healthy).

#include "lib/health/health.h"
#include "platform/log/log.h"
#include "tests/support/ports.h"

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace health = nerova::health;
namespace log = nerova::platform::log;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kReporters = 20;

double Percentile(std::vector<double>& samples, double p) {
  if (samples.empty()) {
    return 0;
  }
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<size_t>(p * static_cast<double>(samples.size() - 1))];
}

void BM_ReadinessUnderReports(benchmark::State& state) {
  const log::Level savedLevel = log::GetLevel();
  log::SetLevel(log::Level::kWarning);  // the change lines would measure the logger
  health::HealthAggregator aggregator;
  for (int i = 0; i < kReporters; ++i) {
    aggregator.RegisterReporter("reporter-" + std::to_string(i), {.live = true, .ready = true}, 10s);
    aggregator.Report("reporter-" + std::to_string(i), {.live = true, .ready = true});
  }
  const int port = nerova::tests::FreeLoopbackPort();
  aggregator.ServeHTTP(true, "127.0.0.1", port);
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  for (int i = 0; i < 200 && !client.Get("/readiness"); ++i) {
    std::this_thread::sleep_for(10ms);
  }

  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<double> reportMicros;
  std::vector<std::thread> reporters;
  for (int i = 0; i < kReporters; ++i) {
    reporters.emplace_back([&, i] {
      const std::string name = "reporter-" + std::to_string(i);
      std::vector<double> mine;
      auto next = Clock::now();
      while (!stop.load()) {
        const auto start = Clock::now();
        aggregator.Report(name, {.live = true, .ready = true});
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        next += 10ms;
        std::this_thread::sleep_until(next);
      }
      std::lock_guard<std::mutex> lock(mu);
      reportMicros.insert(reportMicros.end(), mine.begin(), mine.end());
    });
  }

  std::vector<double> probeMicros;
  int errors = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto res = client.Get("/readiness");
    probeMicros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!res || res->status >= 500) {
      ++errors;
    }
  }
  stop = true;
  for (std::thread& t : reporters) {
    t.join();
  }
  aggregator.ServeHTTP(false, "", 0);
  log::SetLevel(savedLevel);

  state.counters["probe_p50_us"] = Percentile(probeMicros, 0.50);
  state.counters["probe_p99_us"] = Percentile(probeMicros, 0.99);
  state.counters["report_p50_us"] = Percentile(reportMicros, 0.50);
  state.counters["report_p99_us"] = Percentile(reportMicros, 0.99);
  state.counters["reports"] = static_cast<double>(reportMicros.size());
  state.counters["probe_5xx"] = errors;
}
// Bounded: 5,000 probes, a few seconds on loopback.
BENCHMARK(BM_ReadinessUnderReports)->Iterations(5000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
