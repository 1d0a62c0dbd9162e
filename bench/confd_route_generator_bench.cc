// The template daemon's service route generator over the test API server (HTTP on loopback)
// holding 10,000 services with 3 endpoint slices each (a third of the services with a ready
// endpoint on this node, local traffic policy for half of them): the time from Start until both
// informers are in sync and every service evaluated, one service's evaluation (with its p99),
// one resync of every service, and the memory the informer stores and route maps hold.
//
//   build/bench/nerova_bench_confd_route_generator

#include "bench/process_memory.h"
#include "confd/pkg/cache/client.h"
#include "confd/pkg/cache/client_testing.h"
#include "confd/pkg/cache/route_generator.h"
#include "platform/k8s/client/clientset.h"
#include "tests/support/k8s_apiserver/api_server.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace nerova::confd::cache {
namespace {

using tests::k8s_apiserver::Json;

constexpr int kServices = 10000;
constexpr int kSlicesPerService = 3;
constexpr char kNode[] = "node-00001";

struct World {
  World() {
    (void)env.Set("BGP_LOGSEVERITYSCREEN", "warning");
    const tests::k8s_apiserver::ResourceId services{.version = "v1", .resource = "services"};
    const tests::k8s_apiserver::ResourceId slices{.group = "discovery.k8s.io", .version = "v1", .resource = "endpointslices"};
    for (int i = 0; i < kServices; ++i) {
      const std::string name = fmt::format("svc-{:05d}", i);
      const std::string ip = fmt::format("10.96.{}.{}", i / 250, i % 250 + 1);
      Json spec = {{"type", "ClusterIP"}, {"clusterIP", ip}, {"clusterIPs", {ip}}, {"ipFamilies", {"IPv4"}}};
      if (i % 2 == 0) {
        spec["externalTrafficPolicy"] = "Local";
      }
      (void)server.Seed(services, {{"metadata", {{"name", name}, {"namespace", "default"}}}, {"spec", spec}});
      for (int s = 0; s < kSlicesPerService; ++s) {
        Json endpoints = Json::array();
        for (int e = 0; e < 3; ++e) {
          const bool here = i % 3 == 0 && s == 0 && e == 0;
          endpoints.push_back({{"addresses", {fmt::format("10.{}.{}.{}", 1 + s, i / 250, i % 250 + e)}},
                               {"conditions", {{"ready", true}}},
                               {"nodeName", here ? kNode : fmt::format("node-{:05d}", 2 + (i + e) % 500)}});
        }
        (void)server.Seed(slices, {{"metadata",
                                    {{"name", fmt::format("{}-{}", name, s)},
                                     {"namespace", "default"},
                                     {"labels", {{"kubernetes.io/service-name", name}}}}},
                                   {"addressType", "IPv4"},
                                   {"endpoints", endpoints}});
      }
    }
    url = *server.StartHttp();
    platform::k8s::rest::RestConfig config;
    config.host = url;
    clients = *platform::k8s::client::Clientset::New(config, {.qps = 0});
  }

  platform::os::FakeEnv env;
  tests::k8s_apiserver::ApiServer server;
  std::string url;
  std::shared_ptr<platform::k8s::client::Clientset> clients;
};

World& TheWorld() {
  static World world;
  return world;
}

// A cache advertising cluster IPs, with a started generator over the world, in sync.
struct Running {
  explicit Running(World& w) : client(ClientOptions{.nodeName = kNode, .env = &w.env}) {
    client.OnClusterIPsUpdate({"10.96.0.0/12"});
    client.OnSyncChange(kSourceSyncer, true);
    client.OnSyncChange(kSourceLocalBGPPeerWatcher, true);
    generator = std::make_unique<RouteGenerator>(client, w.clients, kNode);
  }
  void StartAndSync() {
    generator->Start();
    (void)client.GetValues({"/nerova/staticroutes"});  // returns once the generator is in sync
  }

  Client client;
  std::unique_ptr<RouteGenerator> generator;
};

void BM_TimeToSync(benchmark::State& state) {
  World& w = TheWorld();
  size_t routes = 0;
  double heldMB = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench::StartMeasuringRSS();
    const double before = bench::StatusKB("VmRSS");
    auto running = std::make_unique<Running>(w);
    state.ResumeTiming();
    running->StartAndSync();
    state.PauseTiming();
    heldMB = (bench::StatusKB("VmRSS") - before) / 1024;
    routes = running->generator->RouteRefCounts().size();
    running.reset();
    state.ResumeTiming();
  }
  state.counters["routes"] = static_cast<double>(routes);
  state.counters["held_MB"] = heldMB;
}
BENCHMARK(BM_TimeToSync)->Unit(benchmark::kMillisecond)->Iterations(3);

// One service evaluated from the stores, as one service event; p99 over the run.
void BM_SetRouteForSvc(benchmark::State& state) {
  World& w = TheWorld();
  Running running(w);
  running.StartAndSync();
  std::vector<double> micros;
  int i = 0;
  for (auto _ : state) {
    const std::string key = fmt::format("default/svc-{:05d}", i++ % kServices);
    const auto start = std::chrono::steady_clock::now();
    running.generator->EvaluateService(key);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}
BENCHMARK(BM_SetRouteForSvc)->Iterations(20000);

void BM_ResyncKnownRoutes(benchmark::State& state) {
  World& w = TheWorld();
  Running running(w);
  running.StartAndSync();
  for (auto _ : state) {
    running.generator->ResyncKnownRoutes();
  }
}
BENCHMARK(BM_ResyncKnownRoutes)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nerova::confd::cache
