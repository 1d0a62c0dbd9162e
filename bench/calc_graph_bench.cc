// A cluster snapshot through the validation filter and the whole calculation graph, with the
// lookups cache and VXLAN on, on the real clock: time to in-sync (first batch to InSync on the
// output queue) with messages and bytes, then the latency from OnUpdates to the last message
// it causes for a local endpoint's label change that changes its policies and for a policy's
// rule change (p50 and p99), and the peak RSS. Arg: the scale (1 = 100 nodes, 5,000 endpoints).
//
//   build/bench/nerova_bench_calc_graph

#include "bench/process_memory.h"
#include "lib/apis/internalapi/node.h"
#include "lib/backend/model/resource.h"
#include "lib/net/prefix.h"
#include "lib/std/chans/channel.h"
#include "platform/log/log.h"
#include "tovak/calc/async_calc_graph.h"
#include "tovak/calc/calc_graph_testing.h"
#include "tovak/calc/l3_route_resolver_testing.h"
#include "tovak/calc/lookups_cache.h"
#include "tovak/calc/validation_filter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nerova::tovak::calc {
namespace {

using namespace graphtesting;  // NOLINT: the fixtures
using backend::api::SyncStatus;
using Clock = std::chrono::steady_clock;

// Takes every event off the queue, counting messages and bytes and noting when the last came.
class Counter {
 public:
  explicit Counter(Channel<Event> queue) : queue_(std::move(queue)) {
    task_ = std::jthread([this] { Run(); });
  }
  ~Counter() { queue_.Close(); }
  uint64_t Messages() const { return messages_.load(); }
  uint64_t Bytes() const { return bytes_.load(); }
  bool InSync() const { return inSync_.load(); }
  Clock::time_point InSyncAt() const {
    std::lock_guard lock(mu_);
    return inSyncAt_;
  }
  Clock::time_point LastAt() const {
    std::lock_guard lock(mu_);
    return lastAt_;
  }

 private:
  void Run() {
    while (std::optional<Event> event = queue_.Recv()) {
      const auto now = Clock::now();
      if (const auto* m = EventMessage(*event)) {
        bytes_.fetch_add(m->ByteSizeLong());
      }
      std::lock_guard lock(mu_);
      lastAt_ = now;
      if (EventTypeName(*event) == "InSync") {
        inSyncAt_ = now;
        inSync_.store(true);
      }
      messages_.fetch_add(1);
    }
  }

  Channel<Event> queue_;
  mutable std::mutex mu_;
  Clock::time_point inSyncAt_{};
  Clock::time_point lastAt_{};
  std::atomic<uint64_t> messages_{0};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<bool> inSync_{false};
  std::jthread task_;
};

std::string App(size_t i) { return "app" + std::to_string(i); }

model::WorkloadEndpoint Wl(size_t i, size_t ns, const std::string& app) {
  model::WorkloadEndpoint e = Endpoint({{"app", app}, {"tier", i % 2 == 0 ? "front" : "back"}},
                                       "10." + std::to_string(i / 65536 % 256 + 100) + "." +
                                           std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + "/32");
  e.profileIDs = std::vector<std::string>{"kns.ns" + std::to_string(ns), "ksa.ns" + std::to_string(ns) + ".sa"};
  return e;
}

// The snapshot at scale k.
std::vector<Update> Snapshot(int k, size_t& localIndex) {
  std::vector<Update> all;
  const size_t nodes = 100 * k, weps = 5000 * k, local = 100 * k, namespaces = 500 * k, policies = 300 * k,
               sets = 200 * k, netsets = 50 * k, pools = 10 * k, blocks = 1600 * k, services = 500 * k;
  for (size_t i = 0; i < 3; ++i) {
    all.push_back(Put(model::TierKey{.name = i == 2 ? "default" : "tier" + std::to_string(i)},
                      model::Tier{.order = static_cast<double>(i), .defaultAction = "Deny"}));
  }
  for (size_t n = 0; n < nodes; ++n) {
    apis::internalapi::Node node;
    node.metadata.name = n == 0 ? "node-a" : "node-" + std::to_string(n);
    node.spec.bgp = apis::internalapi::NodeBGPSpec{.ipv4Address = "192.168." + std::to_string(n / 250) + "." +
                                                                  std::to_string(n % 250 + 1) + "/16"};
    all.push_back(Put(model::ResourceKey{.name = node.metadata.name, .kind = std::string(apis::internalapi::kKindNode)},
                      node));
    all.push_back(Put(model::HostConfigKey{.hostname = node.metadata.name, .name = "IPv4VXLANTunnelAddr"},
                      "172.16." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1)));
  }
  for (size_t ns = 0; ns < namespaces; ++ns) {
    for (const std::string& name : {"kns.ns" + std::to_string(ns), "ksa.ns" + std::to_string(ns) + ".sa"}) {
      api::Profile p;
      p.metadata.name = name;
      p.spec.labelsToApply = std::map<std::string, std::string>{{"pcns.ns", "ns" + std::to_string(ns)}};
      all.push_back(Put(model::ResourceKey{.name = name, .kind = "Profile"}, p));
      model::ProfileRules rules;
      rules.inboundRules = std::vector<model::Rule>{model::Rule{.action = "allow"}};
      all.push_back(Put(model::ProfileRulesKey{.profileKey = {.name = name}}, rules));
    }
  }
  for (size_t i = 0; i < policies; ++i) {
    model::Policy p = PolicyFrom("app == '" + App(i % sets) + "'", "app == '" + App((i * 7 + 1) % sets) + "'");
    p.tier = i % 3 == 2 ? "default" : "tier" + std::to_string(i % 3);
    p.order = static_cast<double>(i);
    all.push_back(Put(Pol("pol" + std::to_string(i)), p));
  }
  for (size_t i = 0; i < netsets; ++i) {
    model::NetworkSet set;
    set.nets = std::vector<net::IPNet>{net::MustParseCIDR("20." + std::to_string(i) + ".0.0/16")};
    set.labels = stdx::uniquelabels::Make(Labels{{"app", App(i % sets)}});
    all.push_back(Put(model::NetworkSetKey{.name = "netset" + std::to_string(i)}, set));
  }
  for (size_t i = 0; i < pools; ++i) {
    const net::IPNet net = net::MustParseCIDR("10." + std::to_string(100 + i) + ".0.0/16");
    all.push_back(Put(model::IPPoolKey{.cidr = net::PrefixFromIPNet(net)},
                      model::IPPool{.cidr = net, .vxlanMode = "always", .ipam = true}));
  }
  for (size_t b = 0; b < blocks; ++b) {
    const size_t owner = b % nodes;
    const std::string cidr = "10." + std::to_string(100 + b / 1024 % pools) + "." + std::to_string(b % 1024 / 4) + "." +
                             std::to_string(b % 4 * 64) + "/26";
    // Two addresses borrowed by the next node.
    all.push_back(routetesting::BlockPut(cidr, owner == 0 ? "node-a" : "node-" + std::to_string(owner),
                                         {{1, ""}, {2, "node-" + std::to_string((owner + 1) % nodes + 1)}}));
  }
  for (size_t i = 0; i < services; ++i) {
    platform::k8s::core::Service svc;
    svc.metadata.name = "svc" + std::to_string(i);
    svc.metadata.namespaceName = "ns" + std::to_string(i % namespaces);
    svc.spec.clusterIP = "10.96." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    all.push_back(Put(model::ResourceKey{.name = svc.metadata.name, .namespaceName = svc.metadata.namespaceName,
                                         .kind = "KubernetesService"},
                      svc));
  }
  for (size_t i = 0; i < weps; ++i) {
    const bool isLocal = i < local;
    const std::string host = isLocal ? "node-a" : "node-" + std::to_string(1 + i % (nodes - 1));
    all.push_back(Put(Wep("w" + std::to_string(i), host), Wl(i, i % namespaces, App(i % sets))));
  }
  localIndex = 0;
  return all;
}

struct Graph {
  explicit Graph(const config::Config& conf) : queue(Channel<Event>::Make(0)), counter(queue) {
    caches = NewLookupsCache();
    metrics = *RegisterCalcGraphMetrics(registry);
    driver = NewAsyncCalcGraph(
        {.config = &conf, .outputChannels = {queue}, .lookupsCache = caches.get(), .metrics = metrics});
    filter = std::make_unique<ValidationFilter>(driver.get(), conf);
    driver->Start();
  }
  ~Graph() {
    filter.reset();
    driver.reset();
  }
  // Waits until nothing has come for 50 ms; the time of the last message.
  Clock::time_point Quiet() {
    uint64_t seen = counter.Messages();
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const uint64_t now = counter.Messages();
      if (now == seen) {
        return counter.LastAt();
      }
      seen = now;
    }
  }

  prometheus::Registry registry;
  CalcGraphMetrics metrics;
  std::unique_ptr<LookupsCache> caches;
  Channel<Event> queue;
  Counter counter;
  std::unique_ptr<AsyncCalcGraph> driver;
  std::unique_ptr<ValidationFilter> filter;
};

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void BM_SnapshotToInSync(benchmark::State& state) {
  platform::log::StandardLogger().SetLevel(platform::log::Level::kError);
  const int k = static_cast<int>(state.range(0));
  config::Config conf = BaseConfig();
  conf.Encapsulation.VXLANEnabled = true;
  size_t localIndex = 0;
  const std::vector<Update> snapshot = Snapshot(k, localIndex);
  std::vector<double> labelLatency, ruleLatency;
  uint64_t messages = 0, bytes = 0;
  for (auto _ : state) {
    Graph g(conf);
    const auto start = Clock::now();
    g.filter->OnStatusUpdated(SyncStatus::kWaitForReady);
    g.filter->OnStatusUpdated(SyncStatus::kResync);
    for (size_t i = 0; i < snapshot.size(); i += 500) {
      g.filter->OnUpdates(std::vector<Update>(snapshot.begin() + static_cast<std::ptrdiff_t>(i),
                                              snapshot.begin() + static_cast<std::ptrdiff_t>(std::min(i + 500, snapshot.size()))));
    }
    g.filter->OnStatusUpdated(SyncStatus::kInSync);
    while (!g.counter.InSync()) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    state.SetIterationTime(std::chrono::duration<double>(g.counter.InSyncAt() - start).count());
    messages = g.counter.Messages();
    bytes = g.counter.Bytes();
    g.Quiet();
    for (int round = 0; round < 20; ++round) {
      // A local endpoint (not w0, which keeps pol0 active) moves to another app: other
      // policies select it.
      const size_t i = 1 + static_cast<size_t>(round) % (100 * static_cast<size_t>(k) - 1);
      const auto t0 = Clock::now();
      g.filter->OnUpdates({Put(Wep("w" + std::to_string(i), "node-a"), Wl(i, i % 500, App(round % 2 == 0 ? 199 : i % 200)))});
      labelLatency.push_back(std::chrono::duration<double, std::milli>(g.Quiet() - t0).count());
      // A policy's rule now names other endpoints.
      model::Policy p = PolicyFrom("app == '" + App(0) + "'", "app == '" + App(static_cast<size_t>(round) + 3) + "'");
      p.tier = "tier0";
      p.order = 0;
      const auto t1 = Clock::now();
      g.filter->OnUpdates({Put(Pol("pol0"), p)});
      ruleLatency.push_back(std::chrono::duration<double, std::milli>(g.Quiet() - t1).count());
    }
  }
  state.counters["messages"] = static_cast<double>(messages);
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["label_p50_ms"] = Percentile(labelLatency, 0.5);
  state.counters["label_p99_ms"] = Percentile(labelLatency, 0.99);
  state.counters["rule_p50_ms"] = Percentile(ruleLatency, 0.5);
  state.counters["rule_p99_ms"] = Percentile(ruleLatency, 0.99);
  state.counters["updates"] = static_cast<double>(snapshot.size());
  state.counters["peak_rss_MB"] = bench::StatusKB("VmHWM") / 1024;
}
BENCHMARK(BM_SnapshotToInSync)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace nerova::tovak::calc
