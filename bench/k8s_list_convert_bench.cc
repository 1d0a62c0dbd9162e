// bench/k8s_list_convert_bench.cc: what the policy agent does with a large cluster's pods at
// start-up and on every resync: list them all page by page and convert each into its workload
// endpoint.
//
// The cluster is the in-process face of the test API server, seeded once, outside the timed
// loops, with NEROVA_BENCH_PODS pods (100,000 by default) in 100 namespaces on 1,000 nodes, each
// with 10 labels, 8 annotations (the last-applied manifest among them), 2 containers of 2 named
// ports each and dual-stack status addresses.
//
// Benchmarks (items are pods):
//   BM_ListAndConvert   the workload-endpoint client's list of every endpoint: pages of 500
//                       requested from the server, decoded and converted; allocs_per_pod counts
//                       this thread's allocations (the server's, which answers on the caller's
//                       thread, included); peak_rss_MB is the process's peak during the list
//                       (free heap memory is first given back and the peak reset), held_MB the
//                       growth of the resident set while the result is held
//   BM_DecodePages      the same pages' JSON, as the server sent it, decoded into pod lists
//   BM_ConvertPods      the decoded pods converted, without the listing
//   BM_GoDecodePages    the same page texts decoded by Go's encoding/json into the reference
//                       program's mirror records (the fastest of five rounds, measured by the
//                       program itself): go_ns_per_pod, ours_ns_per_pod (a list and convert as
//                       BM_ListAndConvert's, the fastest of three) and decode_share, Go's decode
//                       time as a share of ours
//
//   build/bench/nerova_bench_k8s_list_convert --benchmark_min_time=1
//   NEROVA_BENCH_PODS=10000 build/bench/nerova_bench_k8s_list_convert

#include "bench/allocation_counter.h"
#include "bench/process_memory.h"
#include "lib/backend/k8s/conversion/workload_endpoint.h"
#include "lib/backend/k8s/resources/paged_list.h"
#include "lib/backend/k8s/resources/workload_endpoint.h"
#include "lib/backend/model/resource.h"
#include "lib/std/context/context.h"
#include "lib/std/json/json.h"
#include "platform/k8s/client/clientset.h"
#include "platform/k8s/client/typed_client.h"
#include "platform/k8s/core/pod.h"
#include "platform/log/log.h"
#include "tests/support/go_reference.h"
#include "tests/support/k8s_apiserver/api_server.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace nerova::bench {
namespace {

namespace client = platform::k8s::client;
namespace conversion = backend::k8s::conversion;
namespace core = platform::k8s::core;
namespace model = backend::model;
namespace resources = backend::k8s::resources;
using tests::k8s_apiserver::ApiServer;
using tests::k8s_apiserver::Json;

constexpr int kNamespaces = 100;
constexpr int kNodes = 1000;
constexpr int kGoRounds = 5;

int PodCount() {
  const char* text = std::getenv("NEROVA_BENCH_PODS");
  const int count = text != nullptr ? std::atoi(text) : 0;
  return count > 0 ? count : 100'000;
}

Json MakePod(int i) {
  const std::string ns = fmt::format("ns-{:03}", i % kNamespaces);
  const std::string name = fmt::format("app-{}-{:06}", i % 50, i);
  Json labels = Json::object();
  labels["app"] = fmt::format("app-{}", i % 50);
  labels["pod-template-hash"] = fmt::format("{:08x}", i / 10);
  for (int l = 0; l < 8; ++l) {
    labels[fmt::format("example.com/label-{}", l)] = fmt::format("value-{}", (i + l) % 20);
  }
  const std::string manifest = fmt::format(
      R"({{"apiVersion":"v1","kind":"Pod","metadata":{{"name":"{}","namespace":"{}"}},"spec":{{"containers":[{{"name":"main","image":"registry.example.com/app:1.{}"}}]}}}})",
      name, ns, i % 7);
  Json annotations = {{"kubectl.kubernetes.io/last-applied-configuration", manifest},
                      {"cni.nerova.dev/containerID", fmt::format("{:064x}", i)},
                      {"cni.nerova.dev/podIP", fmt::format("10.{}.{}.{}/32", i >> 16 & 255, i >> 8 & 255, i & 255)},
                      {"prometheus.io/scrape", "true"},
                      {"prometheus.io/port", "9100"},
                      {"example.com/owner", fmt::format("team-{}", i % 30)},
                      {"example.com/build", fmt::format("build-{}", i % 1000)},
                      {"example.com/revision", std::to_string(i % 13)}};
  Json containers = Json::array();
  for (int c = 0; c < 2; ++c) {
    containers.push_back({{"name", fmt::format("c{}", c)},
                          {"image", "registry.example.com/app:1.0"},
                          {"ports",
                           {{{"name", fmt::format("http-{}", c)}, {"containerPort", 8080 + c}, {"protocol", "TCP"}},
                            {{"name", fmt::format("metrics-{}", c)}, {"containerPort", 9100 + c}}}}});
  }
  const std::string v4 = fmt::format("10.{}.{}.{}", i >> 16 & 255, i >> 8 & 255, i & 255);
  const std::string v6 = fmt::format("fd00::{:x}:{:x}", i >> 16, i & 0xffff);
  return {{"metadata",
           {{"name", name},
            {"namespace", ns},
            {"generateName", fmt::format("app-{}-", i % 50)},
            {"labels", labels},
            {"annotations", annotations}}},
          {"spec",
           {{"nodeName", fmt::format("node-{:04}", i % kNodes)},
            {"serviceAccountName", fmt::format("sa-{}", i % 5)},
            {"containers", containers}}},
          {"status", {{"phase", "Running"}, {"podIP", v4}, {"podIPs", {{{"ip", v4}}, {{"ip", v6}}}}}}};
}

// The seeded server and what the benchmarks read from it, built once by the first benchmark.
struct Cluster {
  std::unique_ptr<ApiServer> server;
  std::shared_ptr<client::Clientset> clientset;
  int pods = 0;
  // The page bodies a full list receives, in order.
  std::vector<std::string> pages;
  // The pods of those pages, decoded.
  std::vector<core::Pod> decoded;
};

Cluster& Prepared() {
  static Cluster* cluster = [] {
    platform::log::StandardLogger().SetLevel(platform::log::Level::kWarning);
    auto* c = new Cluster;
    c->pods = PodCount();
    c->server = std::make_unique<ApiServer>(tests::k8s_apiserver::Options{.historyLimit = 16});
    const tests::k8s_apiserver::ResourceId pods{"", "v1", "pods"};
    for (int i = 0; i < c->pods; ++i) {
      if (!c->server->Seed(pods, MakePod(i))) {
        std::abort();
      }
    }
    std::shared_ptr<client::Transport> transport(&c->server->InProcess(), [](client::Transport*) {});
    c->clientset = std::make_shared<client::Clientset>(transport, client::ClientOptions{.qps = 0});
    const client::PodClient podClient = c->clientset->Pods("");
    client::ListOptions options{.limit = resources::kPageSize};
    const Context ctx = Context::Background();
    do {
      auto body = podClient.Rest().List(ctx, {.resource = "pods"}, options);
      if (!body) {
        std::abort();
      }
      auto page = stdx::json::Decode<core::PodList>(*body);
      if (!page) {
        std::abort();
      }
      for (core::Pod& pod : page->items.value_or(std::vector<core::Pod>{})) {
        c->decoded.push_back(std::move(pod));
      }
      options.continueToken = page->metadata.continueToken;
      c->pages.push_back(std::move(*body));
    } while (!options.continueToken.empty());
    return c;
  }();
  return *cluster;
}

void BM_ListAndConvert(benchmark::State& state) {
  Cluster& cluster = Prepared();
  const resources::K8sResourceClientPtr endpoints = resources::NewWorkloadEndpointClient(cluster.clientset);
  const model::ResourceListOptions all{.kind = "WorkloadEndpoint"};
  const Context ctx = Context::Background();
  StartMeasuringRSS();
  const double before = StatusKB("VmRSS");
  double held = 0;
  const uint64_t allocations = AllocationsOnThisThread();
  for (auto _ : state) {
    auto list = endpoints->List(ctx, all, "");
    if (!list || list->kvPairs.size() != static_cast<size_t>(cluster.pods)) {
      state.SkipWithError("the list did not give every pod's endpoint");
      return;
    }
    held = StatusKB("VmRSS") - before;
    benchmark::DoNotOptimize(list);
  }
  const double pods = static_cast<double>(state.iterations()) * cluster.pods;
  state.SetItemsProcessed(static_cast<int64_t>(pods));
  state.counters["allocs_per_pod"] = static_cast<double>(AllocationsOnThisThread() - allocations) / pods;
  state.counters["peak_rss_MB"] = StatusKB("VmHWM") / 1024;
  state.counters["held_MB"] = held / 1024;
}

void BM_DecodePages(benchmark::State& state) {
  Cluster& cluster = Prepared();
  const uint64_t allocations = AllocationsOnThisThread();
  for (auto _ : state) {
    for (const std::string& page : cluster.pages) {
      auto list = stdx::json::Decode<core::PodList>(page);
      benchmark::DoNotOptimize(list);
    }
  }
  const double pods = static_cast<double>(state.iterations()) * cluster.pods;
  state.SetItemsProcessed(static_cast<int64_t>(pods));
  state.counters["allocs_per_pod"] = static_cast<double>(AllocationsOnThisThread() - allocations) / pods;
}

void BM_ConvertPods(benchmark::State& state) {
  Cluster& cluster = Prepared();
  const conversion::DefaultWorkloadEndpointConverter converter;
  const uint64_t allocations = AllocationsOnThisThread();
  for (auto _ : state) {
    for (const core::Pod& pod : cluster.decoded) {
      auto pairs = converter.PodToWorkloadEndpoints(pod);
      benchmark::DoNotOptimize(pairs);
    }
  }
  const double pods = static_cast<double>(state.iterations()) * static_cast<double>(cluster.decoded.size());
  state.SetItemsProcessed(static_cast<int64_t>(pods));
  state.counters["allocs_per_pod"] = static_cast<double>(AllocationsOnThisThread() - allocations) / pods;
}

// Go's figure is the program's own; the share divides it by the time per pod of one more
// list-and-convert timed here (the fastest of three).
void BM_GoDecodePages(benchmark::State& state) {
  Cluster& cluster = Prepared();
  if (!tests::GoAvailable()) {
    state.SkipWithError("the go command is not installed (golang-go)");
    return;
  }
  std::string input = "#decode-bench " + std::to_string(kGoRounds) + "\n";
  for (const std::string& page : cluster.pages) {
    input.append("PodList\t").append(page).append("\n");
  }
  double nanoseconds = 0;
  for (auto _ : state) {
    auto output = tests::RunGoReferenceFiles(
        {"platform/k8s/core/testdata/core_reference.go", "platform/k8s/meta/testdata/meta_types.go"}, input);
    if (!output) {
      state.SkipWithError(output.error().Message().c_str());
      return;
    }
    std::istringstream fields(*output);
    std::string type;
    double values = 0;
    double bytes = 0;
    double held = 0;
    if (!(fields >> type >> values >> bytes >> nanoseconds >> held) || type != "PodList") {
      state.SkipWithError(("the Go program did not give its figures: " + output->substr(0, 200)).c_str());
      return;
    }
  }
  const resources::K8sResourceClientPtr endpoints = resources::NewWorkloadEndpointClient(cluster.clientset);
  double ours = std::numeric_limits<double>::max();
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    auto list = endpoints->List(Context::Background(), model::ResourceListOptions{.kind = "WorkloadEndpoint"}, "");
    benchmark::DoNotOptimize(list);
    ours = std::min(ours, std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
  }
  const double goNsPerPod = nanoseconds / cluster.pods;
  state.counters["go_ns_per_pod"] = goNsPerPod;
  state.counters["ours_ns_per_pod"] = ours / cluster.pods;
  state.counters["decode_share"] = nanoseconds / ours;
}

BENCHMARK(BM_ListAndConvert)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodePages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertPods)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GoDecodePages)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace nerova::bench
