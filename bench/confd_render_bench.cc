// The render cycle in continuous mode over a real etcd holding a mesh of 1,000 nodes, with the
// project's IPv4 and IPv6 resources, their check and reload commands run by the powershell shim
// (which exits 0 without running them): one node's IPv4 address is changed again and again,
// each change a pause after the last, and each is timed from the datastore write to the
// rename that puts the new IPv4 file in place.
//   - p50_ms, p99_ms: write to rename;
//   - renders_per_change: renders of every resource whose prefixes matched (both read the
//     hosts' keys);
//   - reloads_per_change: the IPv6 output does not change, so only the IPv4 file reloads (1);
//   - cpu_s: this process's and its children's CPU seconds over the changes.
//
//   build/bench/nerova_bench_confd_render                      # 200 changes, 1 s apart
//   build/bench/nerova_bench_confd_render --benchmark_filter=/20/

#include "confd/etc/render_testing.h"
#include "confd/pkg/cache/nerova_client.h"
#include "confd/pkg/render/render.h"
#include "lib/apis/internalapi/node.h"
#include "lib/clientv3/client.h"
#include "platform/log/log.h"
#include "platform/os/env.h"
#include "tests/support/etcd_server.h"
#include "tests/support/powershell_shim.h"
#include "tests/support/temp_dir.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <sys/resource.h>

namespace nerova::confd::render {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The whole file; empty when it cannot be read.
std::string Slurp(const fs::path& p) { return confd::testing::ReadFile(p); }

double CpuSeconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    getrusage(who, &usage);
    total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

// The cache as the render cycle reads it, counting renders (each reads its keys once).
class CountingStore final : public store::StoreClient {
 public:
  explicit CountingStore(store::StoreClient& inner) : inner_(inner) {}
  std::atomic<int> renders{0};

  Result<std::shared_ptr<const store::BirdBGPConfig>> GetBirdBGPConfig(int v) override {
    return inner_.GetBirdBGPConfig(v);
  }
  uint64_t GetCurrentRevision() override { return inner_.GetCurrentRevision(); }
  Result<std::map<std::string, std::string>> GetValues(const std::vector<std::string>& keys) override {
    ++renders;
    return inner_.GetValues(keys);
  }
  Result<void> SetPrefixes(const std::vector<std::string>& keys) override { return inner_.SetPrefixes(keys); }
  void Stop() override { inner_.Stop(); }
  Result<std::string> WatchPrefix(std::string_view prefix, const std::vector<std::string>& keys, uint64_t index,
                                  const store::StopQueue& stop) override {
    return inner_.WatchPrefix(prefix, keys, index, stop);
  }

 private:
  store::StoreClient& inner_;
};

void BM_ContinuousNodeChange(benchmark::State& state) {
  const int changes = static_cast<int>(state.range(0));
  const auto pause = std::chrono::milliseconds(state.range(1));
  constexpr int kNodes = 1000;
  platform::log::SetLevel(platform::log::Level::kWarning);

  auto etcd = tests::EtcdServer::Start();
  if (!etcd) {
    state.SkipWithError(etcd.error().Message().c_str());
    return;
  }
  apiconfig::NerovaAPIConfig config;
  config.spec.datastoreType = "etcdv3";
  config.spec.etcdConfig.etcdEndpoints = (*etcd)->Endpoint();
  auto made = clientv3::New(config);
  if (!made) {
    state.SkipWithError(made.error().Message().c_str());
    return;
  }
  std::shared_ptr<clientv3::Interface> resources(std::move(*made));
  for (int i = 0; i < kNodes; ++i) {
    apis::internalapi::Node node;
    node.metadata.name = fmt::format("node-{}", i);
    node.spec.bgp = apis::internalapi::NodeBGPSpec{.ipv4Address = fmt::format("10.{}.{}.1/16", i / 250, i % 250),
                                                   .ipv6Address = fmt::format("fd00::{:x}/64", i + 1)};
    if (auto created = resources->Nodes()->Create(Context::Background(), node, {}); created.error) {
      state.SkipWithError(created.error->Message().c_str());
      return;
    }
  }
  auto cache = cache::NewNerovaClient({.cache = {.nodeName = "node-0"},
                                       .resources = resources,
                                       .datastore = config.spec,
                                       .vunda = {}});
  if (!cache) {
    state.SkipWithError(cache.error().Message().c_str());
    return;
  }
  auto counting = std::make_shared<CountingStore>((*cache)->Cache());

  tests::TempDir root;
  tests::PowershellShim shell;
  shell.SetExitStatus(0);
  const fs::path etc = testing::EtcDir();
  fs::copy(etc / "templates", root / "templates", fs::copy_options::recursive);
  fs::create_directories(root / "conf.d");
  for (const char* name : {"bird", "bird6"}) {
    std::string resource = Slurp(etc / "conf.d" / (std::string(name) + ".toml"));
    resource = std::regex_replace(resource, std::regex("dest = \"[^\"]*\""),
                                  "dest = \"" + (root / (std::string(name) + ".cfg")).string() + "\"");
    root.Write(std::string("conf.d/") + name + ".toml", resource);
  }
  platform::os::FakeEnv env({{"PATH", shell.PathFirst("/usr/bin:/bin")}});
  auto stop = store::StopQueue::Make(0);
  auto done = store::StopQueue::Make(0);
  auto errors = ErrorQueue::Make(10);
  WatchProcessor processor({.confDir = root.Path().string(),
                            .configDir = (root / "conf.d").string(),
                            .storeClient = counting,
                            .templateDir = (root / "templates").string(),
                            .env = &env},
                           stop, done, errors);
  std::jthread watcher([&] { processor.Process(); });
  std::jthread drain([&] {
    while (errors.Recv()) {
    }
  });
  const fs::path dest = root / "bird.cfg";
  auto waitFor = [&](const std::string& text) {
    while (Slurp(dest).find(text) == std::string::npos) {
      std::this_thread::yield();
    }
  };
  waitFor("10.0.7.1");

  std::vector<double> latencies;
  int rendersBefore = 0;
  size_t reloadsBefore = 0;
  double cpu = 0;
  for (auto _ : state) {
    latencies.clear();
    rendersBefore = counting->renders.load();
    reloadsBefore = shell.Calls().size();
    const double cpuBefore = CpuSeconds();
    for (int n = 1; n <= changes; ++n) {
      auto node = resources->Nodes()->Get(Context::Background(), "node-7", {});
      if (!node) {
        state.SkipWithError(node.error().Message().c_str());
        break;
      }
      const std::string address = fmt::format("10.100.{}.{}", n / 250, n % 250 + 1);
      node->spec.bgp->ipv4Address = address + "/16";
      const auto start = std::chrono::steady_clock::now();
      if (auto updated = resources->Nodes()->Update(Context::Background(), *node, {}); updated.error) {
        state.SkipWithError(updated.error->Message().c_str());
        break;
      }
      waitFor(" " + address + " ");
      latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      std::this_thread::sleep_for(pause);  // the benchmark's own pacing, not synchronisation
    }
    cpu = CpuSeconds() - cpuBefore;
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    state.counters["p50_ms"] = latencies[latencies.size() / 2];
    state.counters["p99_ms"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
  // Each change: a check and a reload for the IPv4 file only.
  const auto calls = shell.Calls();
  size_t reloads = 0;
  for (size_t i = reloadsBefore; i < calls.size(); ++i) {
    reloads += calls[i].size() == 2 && calls[i][1].find("configure") != std::string::npos ? 1 : 0;
  }
  state.counters["renders_per_change"] = static_cast<double>(counting->renders.load() - rendersBefore) / changes;
  state.counters["reloads_per_change"] = static_cast<double>(reloads) / changes;
  state.counters["cpu_s"] = cpu;

  stop.Close();
  (*cache)->Stop();
  done.Recv();
  errors.Close();
}
BENCHMARK(BM_ContinuousNodeChange)->Args({200, 1000})->Args({20, 100})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace nerova::confd::render
