// The flow collector's ingest and pending re-evaluation on the real clock: 200 local workloads
// whose egress crosses 4 tiers of 25 policies of 8 rules (net, IP-set, port and IP-port-set
// rules, one policy in five staged), 50 IP sets of 2,000 members and 10 profiles; DataplaneStats
// for 25k, 100k and 250k tuples, each tuple sent twice.
//
//   build/bench/nerova_bench_collector
//
// Counters per size: msgs_per_s (4 producers into the reporting queue, the statistics task
// creating the records), bytes_per_record (resident growth over that ingest), msg_p50_us and
// msg_p99_us (one message applied on its own, timed by itself), report_sweep_ms (one reporting
// sweep over every record), recalc_sweep_ms and longest_batch_ms (one pending re-evaluation of
// every record in 100 ms batches), producer_wait_max_ms (the longest send while the statistics
// task drains such a work list between the producers' messages).

#include "bench/collector_workload.h"
#include "bench/process_memory.h"
#include "lib/prometheus/registry.h"
#include "tovak/collector/collector_internal.h"

#include <benchmark/benchmark.h>
#include <prometheus/histogram.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace nerova::bench {
namespace {

namespace collector = tovak::collector;
using Clock = std::chrono::steady_clock;
using std::chrono::duration;

constexpr int kProducers = 4;

collector::Config BenchConfig(std::chrono::nanoseconds flushInterval) {
  collector::Config c;
  c.AgeTimeout = std::chrono::hours(1);  // every record stays for the whole run
  c.InitialReportingDelay = std::chrono::seconds(5);
  c.ExportingInterval = std::chrono::hours(1);  // reporting sweeps timed by hand
  c.EnableNetworkSets = true;
  c.PolicyEvaluationMode = "Continuous";
  c.FlowLogsFlushInterval = flushInterval;
  c.PolicyStoreManager = CollectorStore();
  return c;
}

double Millis(Clock::duration d) { return duration<double, std::milli>(d).count(); }

// Sends messages [from, to) round robin over the producers; the longest send each saw.
double Produce(collector::DataplaneStatsChannel ds, int from, int to, const std::atomic<bool>* until = nullptr) {
  std::vector<std::thread> producers;
  std::vector<double> longest(kProducers, 0);
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = from + p;; i += kProducers) {
        if (until ? until->load() : i >= to) {
          return;
        }
        auto msg = CollectorMessage(until ? from + (i - from) % (to - from) : i);
        const auto start = Clock::now();
        ds.Send(std::move(msg));
        longest[p] = std::max(longest[p], Millis(Clock::now() - start));
      }
    });
  }
  for (auto& t : producers) {
    t.join();
  }
  return *std::max_element(longest.begin(), longest.end());
}

void BM_CollectorIngestAndRecalc(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  const int messages = 2 * records;
  (void)CollectorStore();
  for (auto _ : state) {
    // Ingest through the reporting queue.
    double msgsPerSecond = 0, bytesPerRecord = 0;
    {
      auto caches = CollectorCaches();
      prometheus::Registry registry;
      auto metrics = collector::RegisterMetrics(registry).value();
      StartMeasuringRSS();
      const double before = StatusKB("VmRSS");
      collector::CollectorImpl c(*caches, BenchConfig(std::chrono::hours(1)), metrics,
                                 stdx::clock::RealClock());
      (void)c.Start();
      const auto start = Clock::now();
      Produce(c.ReportingChannel(), 0, messages);
      while (metrics.dataplaneStatsLatency->Collect().histogram.sample_count < static_cast<uint64_t>(messages)) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      msgsPerSecond = messages / duration<double>(Clock::now() - start).count();
      bytesPerRecord = (StatusKB("VmRSS") - before) * 1024 / records;
    }

    // The same ingest applied message by message, then the sweeps, on a collector whose
    // records fall due 0.8 s after their evaluation.
    auto caches = CollectorCaches();
    prometheus::Registry registry;
    auto metrics = collector::RegisterMetrics(registry).value();
    collector::CollectorImpl c(*caches, BenchConfig(std::chrono::seconds(2)), metrics, stdx::clock::RealClock());
    std::vector<double> perMessage;
    perMessage.reserve(static_cast<size_t>(messages));
    for (int i = 0; i < messages; ++i) {
      auto msg = CollectorMessage(i % records);
      const auto start = Clock::now();
      c.ConvertDataplaneStatsAndApplyUpdate(*msg);
      perMessage.push_back(duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(perMessage.begin(), perMessage.end());
    const auto reportStart = Clock::now();
    c.CheckEpStats();
    const double reportSweep = Millis(Clock::now() - reportStart);

    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    double longestBatch = 0;
    const auto sweepStart = Clock::now();
    c.SnapshotFlowsForRecalc();
    for (bool done = false; !done;) {
      const auto batchStart = Clock::now();
      done = c.ProcessRecalcBatch(collector::kRecalcBatchBudget);
      longestBatch = std::max(longestBatch, Millis(Clock::now() - batchStart));
    }
    const double recalcSweep = Millis(Clock::now() - sweepStart);

    // The statistics task drains its next work list while producers send.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    (void)c.Start();
    std::atomic<bool> swept{false};
    std::thread watcher([&] {
      while (metrics.policyEvalSweepDuration->Collect().histogram.sample_count < 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      swept = true;
    });
    const double producerWait = Produce(c.ReportingChannel(), 0, records, &swept);
    watcher.join();

    state.SetIterationTime(recalcSweep / 1000);
    state.counters["msgs_per_s"] = msgsPerSecond;
    state.counters["bytes_per_record"] = bytesPerRecord;
    state.counters["msg_p50_us"] = perMessage[perMessage.size() / 2];
    state.counters["msg_p99_us"] = perMessage[perMessage.size() * 99 / 100];
    state.counters["report_sweep_ms"] = reportSweep;
    state.counters["recalc_sweep_ms"] = recalcSweep;
    state.counters["longest_batch_ms"] = longestBatch;
    state.counters["producer_wait_max_ms"] = producerWait;
  }
}
BENCHMARK(BM_CollectorIngestAndRecalc)
    ->Arg(25000)
    ->Arg(100000)
    ->Arg(250000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace nerova::bench
