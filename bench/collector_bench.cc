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

#include "app-policy/policystore/manager.h"
#include "bench/process_memory.h"
#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/values.h"
#include "lib/prometheus/registry.h"
#include "tovak/calc/lookups/lookups_cache.h"
#include "tovak/collector/collector_internal.h"
#include "tovak/ip/addr.h"
#include "tovak/proto/messages.h"

#include <benchmark/benchmark.h>
#include <prometheus/histogram.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace nerova::bench {
namespace {

namespace collector = tovak::collector;
namespace calc = tovak::calc;
namespace ps = app_policy::policystore;
namespace pb = ::tovak;
using Clock = std::chrono::steady_clock;
using std::chrono::duration;

constexpr int kEndpoints = 200;
constexpr int kProducers = 4;

std::string LocalIP(int i) { return "10.0." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250); }

// The store every collector of the benchmark shares, filled once.
std::shared_ptr<ps::PolicyStoreManager> Store() {
  static std::shared_ptr<ps::PolicyStoreManager> manager = [] {
    std::shared_ptr<ps::PolicyStoreManager> m = ps::NewPolicyStoreManager();
    m->DoWithLock([](ps::PolicyStore& s) {
      auto apply = [&s](pb::ToDataplane msg) {
        s.ProcessUpdate("per-host-policies", std::make_shared<const pb::ToDataplane>(std::move(msg)));
      };
      for (int set = 0; set < 50; ++set) {
        pb::ToDataplane msg;
        auto* u = msg.mutable_ipset_update();
        const bool net = set % 2 == 0;
        u->set_id("s" + std::to_string(set));
        u->set_type(net ? pb::IPSetUpdate::NET : pb::IPSetUpdate::IP_AND_PORT);
        for (int i = 0; i < 2000; ++i) {
          const std::string addr = "172." + std::to_string(16 + set % 16) + "." + std::to_string(i / 250) + "." +
                                   std::to_string(i % 250);
          u->add_members(net ? addr + (i % 10 == 0 ? "/24" : "/32") : addr + ",tcp:" + std::to_string(8000 + i));
        }
        apply(std::move(msg));
      }
      for (int p = 0; p < 10; ++p) {
        pb::ToDataplane msg;
        msg.mutable_active_profile_update()->mutable_id()->set_name("prof" + std::to_string(p));
        msg.mutable_active_profile_update()->mutable_profile()->add_outbound_rules()->set_action("allow");
        apply(std::move(msg));
      }
      for (int t = 0; t < 4; ++t) {
        for (int p = 0; p < 25; ++p) {
          pb::ToDataplane msg;
          auto* u = msg.mutable_active_policy_update();
          u->mutable_id()->set_name("t" + std::to_string(t) + "p" + std::to_string(p));
          u->mutable_id()->set_kind(p % 5 == 0 ? "StagedGlobalNetworkPolicy" : "GlobalNetworkPolicy");
          u->mutable_policy()->set_tier("tier" + std::to_string(t));
          for (int r = 0; r < 8; ++r) {
            auto* rule = u->mutable_policy()->add_outbound_rules();
            rule->set_action(r % 2 ? "deny" : "allow");
            switch (r % 4) {
              case 0:
                rule->add_dst_net("192.168.0.0/16");
                break;
              case 1:
                rule->add_dst_ip_set_ids("s" + std::to_string((t * 25 + p) % 50 / 2 * 2));
                break;
              case 2:
                rule->add_dst_ports()->set_first(8080);
                rule->mutable_dst_ports(0)->set_last(8080);
                break;
              default:
                rule->add_dst_ip_port_set_ids("s" + std::to_string((t * 25 + p) % 50 / 2 * 2 + 1));
            }
          }
          apply(std::move(msg));
        }
      }
      for (int e = 0; e < kEndpoints; ++e) {
        pb::ToDataplane msg;
        auto* u = msg.mutable_workload_endpoint_update();
        u->mutable_id()->set_orchestrator_id("k8s");
        u->mutable_id()->set_workload_id("ns/w" + std::to_string(e));
        u->mutable_id()->set_endpoint_id("eth0");
        u->mutable_endpoint()->add_ipv4_nets(LocalIP(e) + "/32");
        u->mutable_endpoint()->add_profile_ids("prof" + std::to_string(e % 10));
        for (int t = 0; t < 4; ++t) {
          auto* tier = u->mutable_endpoint()->add_tiers();
          tier->set_name("tier" + std::to_string(t));
          tier->set_default_action("Pass");
          for (int p = 0; p < 25; ++p) {
            auto* id = tier->add_egress_policies();
            id->set_name("t" + std::to_string(t) + "p" + std::to_string(p));
            id->set_kind(p % 5 == 0 ? "StagedGlobalNetworkPolicy" : "GlobalNetworkPolicy");
          }
        }
        apply(std::move(msg));
      }
      apply([] {
        pb::ToDataplane msg;
        msg.mutable_in_sync();
        return msg;
      }());
    });
    m->OnInSync();
    return m;
  }();
  return manager;
}

// The 200 local workloads in a lookups cache.
std::unique_ptr<calc::LookupsCache> Caches() {
  auto caches = calc::NewLookupsCache();
  std::vector<std::pair<calc::IPBytes, calc::EndpointDataPtr>> endpoints;
  for (int e = 0; e < kEndpoints; ++e) {
    backend::model::WorkloadEndpointKey key{"node1", "k8s", "ns/w" + std::to_string(e), "eth0"};
    calc::CommonEndpointData common{.endpointKey = calc::EndpointKey(key), .key = key};
    const auto addr = tovak::ip::ParseIPAs16Byte(LocalIP(e)).first;
    common.ips = {addr};
    endpoints.emplace_back(addr, std::make_shared<const calc::LocalEndpointData>(std::move(common), calc::MatchData{},
                                                                                  calc::MatchData{}));
  }
  caches->SetMockData(endpoints, {}, {}, {});
  return caches;
}

// Message i of n tuples: from a local workload to one remote address, a port per tuple.
std::shared_ptr<const pb::DataplaneStats> Message(int i) {
  auto s = std::make_shared<pb::DataplaneStats>();
  s->set_src_ip(LocalIP(i % kEndpoints));
  s->set_dst_ip("10.100.0.1");
  s->set_src_port(1024 + i % 60000);
  s->set_dst_port(80 + i / 60000);
  s->mutable_protocol()->set_name("TCP");
  return s;
}

collector::Config BenchConfig(std::chrono::nanoseconds flushInterval) {
  collector::Config c;
  c.AgeTimeout = std::chrono::hours(1);  // every record stays for the whole run
  c.InitialReportingDelay = std::chrono::seconds(5);
  c.ExportingInterval = std::chrono::hours(1);  // reporting sweeps timed by hand
  c.EnableNetworkSets = true;
  c.PolicyEvaluationMode = "Continuous";
  c.FlowLogsFlushInterval = flushInterval;
  c.PolicyStoreManager = Store();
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
        auto msg = Message(until ? from + (i - from) % (to - from) : i);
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
  (void)Store();
  for (auto _ : state) {
    // Ingest through the reporting queue.
    double msgsPerSecond = 0, bytesPerRecord = 0;
    {
      auto caches = Caches();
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
    auto caches = Caches();
    prometheus::Registry registry;
    auto metrics = collector::RegisterMetrics(registry).value();
    collector::CollectorImpl c(*caches, BenchConfig(std::chrono::seconds(2)), metrics, stdx::clock::RealClock());
    std::vector<double> perMessage;
    perMessage.reserve(static_cast<size_t>(messages));
    for (int i = 0; i < messages; ++i) {
      auto msg = Message(i % records);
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
