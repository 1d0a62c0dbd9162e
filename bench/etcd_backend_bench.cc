// bench/etcd_backend_bench.cc: the etcd v3 backend against a real etcd on loopback (data on
// /dev/shm).
//
//   build/bench/nerova_bench_etcd_backend
//
//   BM_List                  List of 50,000 workload endpoints (read, decoded, in order)
//   BM_WatchInitial          a Watch without revision: the same 50,000 as ADDED events
//   BM_EtcdctlGetPrefix      etcdctl get --prefix of the same keys, for scale
//   BM_WatchPuts/<delay µs>  a Watch following 100,000 puts made by a second process (this
//                            binary started with --writer), read by a consumer that spends
//                            <delay> µs per event. Counters: events_per_s (first to last
//                            event), lag_p50_ms and lag_p99_ms (put to event, on the shared
//                            monotonic clock), backing_up (the "Watch events backing up"
//                            lines logged, one each time the watch finds its queue full).
// Log lines below error level are not written, so the figures stay readable.

#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/backend/etcdv3/client.h"
#include "lib/backend/model/resource.h"
#include "lib/std/json/json.h"
#include "platform/etcd/grpc_client.h"
#include "platform/log/log.h"
#include "tests/support/etcd_server.h"
#include "tests/support/process.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace nerova::backend::etcdv3 {
namespace {

namespace internalapi = apis::internalapi;
namespace log = platform::log;

constexpr int kEndpoints = 50000;
constexpr int kPuts = 100000;
constexpr int kWriterThreads = 16;
constexpr std::string_view kListed = "listed";    // the namespace of the 50,000 listed endpoints
constexpr std::string_view kWatched = "watched";  // the namespace the second process writes
constexpr std::string_view kSentAnnotation = "bench.nerova.dev/sent";

tests::EtcdServer* server = nullptr;
EtcdV3Client* backend = nullptr;
platform::etcd::Client* raw = nullptr;
std::string selfPath;

int64_t MonotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string EndpointPath(std::string_view ns, int i) {
  return model::ResourceKey{.name = "node1-k8s-pod" + std::to_string(i) + "-eth0",
                            .namespaceName = std::string(ns),
                            .kind = std::string(internalapi::kKindWorkloadEndpoint)}
      .DefaultPath()
      .value();
}

// A workload endpoint as the CNI plugin writes it; sent, when set, goes into an annotation.
std::string EndpointJson(std::string_view ns, int i, int64_t sent) {
  internalapi::WorkloadEndpoint wep{
      .typeMeta = {.kind = std::string(internalapi::kKindWorkloadEndpoint), .apiVersion = "nerova.dev/v3"},
      .metadata = {.name = "node1-k8s-pod" + std::to_string(i) + "-eth0",
                   .namespaceName = std::string(ns),
                   .labels = {{"app", "web"}, {"nerova.dev/namespace", std::string(ns)},
                              {"nerova.dev/orchestrator", "k8s"}, {"pod-template-hash", "6d4cf56db6"}}},
      .spec = {.orchestrator = "k8s",
               .node = "node1",
               .containerID = "4f8c6e1b2a7d",
               .pod = "pod" + std::to_string(i),
               .endpoint = "eth0",
               .serviceAccountName = "default",
               .ipNetworks = std::vector<std::string>{"10.65." + std::to_string(i / 256 % 256) + "." +
                                                      std::to_string(i % 256) + "/32"},
               .profiles = std::vector<std::string>{"kns." + std::string(ns), "ksa." + std::string(ns) + ".default"},
               .interfaceName = "eth0",
               .mac = "0e:2a:bb:00:00:01"}};
  if (sent != 0) {
    wep.metadata.annotations[std::string(kSentAnnotation)] = std::to_string(sent);
  }
  return stdx::json::Encode(wep).value();
}

// Puts count endpoints of namespace ns from kWriterThreads threads; false on the first failure.
bool PutEndpoints(platform::etcd::Client& etcd, std::string_view ns, int count, bool stamp) {
  std::atomic<bool> ok{true};
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriterThreads; ++t) {
    writers.emplace_back([&, t] {
      const Context ctx = Context::Background();
      for (int i = t; i < count && ok; i += kWriterThreads) {
        auto put = etcd.Put(ctx, {.key = EndpointPath(ns, i), .value = EndpointJson(ns, i, stamp ? MonotonicNanos() : 0)});
        if (!put) {
          std::fprintf(stderr, "put failed: %s\n", put.error().Message().c_str());
          ok = false;
        }
      }
    });
  }
  for (std::thread& writer : writers) {
    writer.join();
  }
  return ok;
}

// The second process: puts kPuts stamped endpoints of kWatched to endpoint.
int RunWriter(const std::string& endpoint) {
  auto etcd = platform::etcd::Connect({.endpoints = {endpoint}});
  if (!etcd) {
    std::fprintf(stderr, "writer: %s\n", etcd.error().Message().c_str());
    return 1;
  }
  return PutEndpoints(**etcd, kWatched, kPuts, true) ? 0 : 1;
}

model::ListInterface Endpoints(std::string_view ns) {
  return model::ResourceListOptions{.namespaceName = std::string(ns),
                                    .kind = std::string(internalapi::kKindWorkloadEndpoint)};
}

void BM_List(benchmark::State& state) {
  const Context ctx = Context::Background();
  for (auto _ : state) {
    auto listed = backend->List(ctx, Endpoints(kListed), "");
    if (!listed || listed->kvPairs.size() != kEndpoints) {
      state.SkipWithError("the list did not give every endpoint");
      return;
    }
    benchmark::DoNotOptimize(listed->kvPairs.data());
  }
  state.SetItemsProcessed(state.iterations() * kEndpoints);
}

void BM_WatchInitial(benchmark::State& state) {
  const Context ctx = Context::Background();
  for (auto _ : state) {
    auto watch = backend->Watch(ctx, Endpoints(kListed), {});
    if (!watch) {
      state.SkipWithError("the watch did not start");
      return;
    }
    const Channel<api::WatchEvent> events = (*watch)->ResultChan();
    for (int i = 0; i < kEndpoints; ++i) {
      auto event = events.Recv();
      if (!event || event->type != api::kWatchAdded) {
        state.SkipWithError("the watch ended before every endpoint was reported");
        return;
      }
    }
    (*watch)->Stop();
  }
  state.SetItemsProcessed(state.iterations() * kEndpoints);
}

void BM_EtcdctlGetPrefix(benchmark::State& state) {
  const std::string root = model::ResourceListOptions{.namespaceName = std::string(kListed),
                                                      .kind = std::string(internalapi::kKindWorkloadEndpoint)}
                               .DefaultPathRoot() +
                           "/";
  for (auto _ : state) {
    auto out = server->EtcdctlOk({"get", "--prefix", root});
    if (!out) {
      state.SkipWithError(out.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out->data());
  }
  state.SetItemsProcessed(state.iterations() * kEndpoints);
}

// Counts the lines that tell of a full watch queue.
class BackingUpCounter final : public log::Hook {
 public:
  std::vector<log::Level> Levels() const override { return {log::Level::kWarning}; }
  Result<void> Fire(log::Entry& entry) override {
    if (entry.Message().starts_with("Watch events backing up")) {
      count.fetch_add(1);
    }
    return Ok();
  }
  std::atomic<int64_t> count{0};
};

void BM_WatchPuts(benchmark::State& state) {
  const auto delay = std::chrono::microseconds(state.range(0));
  const Context ctx = Context::Background();
  // The warnings are counted, not written.
  auto counter = std::make_shared<BackingUpCounter>();
  log::StandardLogger().AddHook(counter);
  const log::WriterPtr savedOutput = log::StandardLogger().GetOutput();
  log::StandardLogger().SetOutput(std::make_shared<log::NullWriter>());
  log::SetLevel(log::Level::kWarning);
  std::vector<int64_t> lags;
  double eventsPerSecond = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Each round writes new keys: the old ones go first, so every put is an ADDED event.
    const std::string root = model::ResourceListOptions{.namespaceName = std::string(kWatched),
                                                        .kind = std::string(internalapi::kKindWorkloadEndpoint)}
                                 .DefaultPathRoot() +
                             "/";
    (void)raw->DeleteRange(ctx, {.key = root, .prefix = true});
    counter->count = 0;
    lags.clear();
    lags.reserve(kPuts);
    auto start = backend->List(ctx, Endpoints(kWatched), "");
    auto watch = start ? backend->Watch(ctx, Endpoints(kWatched), {.revision = start->revision})
                       : Result<api::WatchPtr>(start.error());
    if (!watch) {
      state.SkipWithError("the watch did not start");
      break;
    }
    state.ResumeTiming();
    std::thread writer([] { (void)tests::RunProcess({selfPath, "--writer", server->Endpoint()}); });
    const Channel<api::WatchEvent> events = (*watch)->ResultChan();
    std::chrono::steady_clock::time_point first{};
    for (int i = 0; i < kPuts; ++i) {
      auto event = events.Recv();
      if (!event || !event->newPair) {
        state.SkipWithError("the watch ended early");
        break;
      }
      const auto now = std::chrono::steady_clock::now();
      if (i == 0) {
        first = now;
      }
      const auto* wep = event->newPair->value.Get<internalapi::WorkloadEndpoint>();
      if (wep != nullptr) {
        const std::string& sent = wep->metadata.annotations.at(std::string(kSentAnnotation));
        int64_t sentNs = 0;
        std::from_chars(sent.data(), sent.data() + sent.size(), sentNs);
        lags.push_back(MonotonicNanos() - sentNs);
      }
      if (delay.count() > 0) {
        for (const auto until = now + delay; std::chrono::steady_clock::now() < until;) {
        }
      }
    }
    const auto last = std::chrono::steady_clock::now();
    eventsPerSecond = kPuts / std::chrono::duration<double>(last - first).count();
    writer.join();
    (*watch)->Stop();
  }
  log::SetLevel(log::Level::kError);
  log::StandardLogger().SetOutput(savedOutput);
  log::StandardLogger().ClearHooks();
  std::sort(lags.begin(), lags.end());
  auto percentile = [&](double p) {
    return lags.empty() ? 0.0 : static_cast<double>(lags[static_cast<size_t>(p * (lags.size() - 1))]) / 1e6;
  };
  state.counters["events_per_s"] = eventsPerSecond;
  state.counters["lag_p50_ms"] = percentile(0.50);
  state.counters["lag_p99_ms"] = percentile(0.99);
  state.counters["backing_up"] = static_cast<double>(counter->count.load());
}

BENCHMARK(BM_List)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_WatchInitial)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_EtcdctlGetPrefix)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_WatchPuts)->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace nerova::backend::etcdv3

int main(int argc, char** argv) {
  using namespace nerova::backend::etcdv3;
  if (argc == 3 && std::string_view(argv[1]) == "--writer") {
    return RunWriter(argv[2]);
  }
  // The watches' warnings (a full queue, a stopped stream) would drown the figures.
  nerova::platform::log::SetLevel(nerova::platform::log::Level::kError);
  selfPath = "/proc/self/exe";
  if (char resolved[4096]; realpath("/proc/self/exe", resolved) != nullptr) {
    selfPath = resolved;
  }
  auto started = nerova::tests::EtcdServer::Start({.extraFlags = {"--quota-backend-bytes=8589934592"}});
  if (!started) {
    std::fprintf(stderr, "etcd: %s\n", started.error().Message().c_str());
    return 1;
  }
  server = started->get();
  auto made = NewEtcdV3Client({.etcdEndpoints = server->Endpoint()});
  auto rawClient = nerova::platform::etcd::Connect({.endpoints = {server->Endpoint()}});
  if (!made || !rawClient) {
    std::fprintf(stderr, "connecting to etcd failed\n");
    return 1;
  }
  backend = made->get();
  raw = rawClient->get();
  if (!PutEndpoints(*raw, kListed, kEndpoints, false)) {
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
