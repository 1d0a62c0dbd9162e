// bench/cni_add_del_bench.cc: ADD then DEL of workloads on one node, each command its own
// plugin process started as a container runtime starts it, over a real etcd (data on
// /dev/shm) and the simulated HNS, and, for pods at concurrency 1, over the test Kubernetes API
// server.
//
//   build/bench/nerova_bench_cni_add_del
//
// BM_GenericAddDel/<HNS delay ms>/<concurrency>: each iteration starts <concurrency> ADDs of
// generic workloads at once (the IPAM plugin runs inside the CNI plugin's process), waits for
// all, then their DELs. The simulated HNS answers each call at once or <delay> ms late. Counters
// (milliseconds unless named otherwise):
//   add_p50, add_p99, del_p50, del_p99   one command's wall time, from start to exit
//   add_makespan, del_makespan           a wave's wall time, from the first start to the last exit
//   add_requests, del_requests           datastore requests per command (the sum of etcd's
//                                        grpc_server_handled_total over a wave, per command)
//   add_mutex_wait, add_ipam_lock_wait   per ADD, the time between the plugin's "trying" and
//                                        "acquired" log lines of the network mutex and the IPAM lock
//                                        (the lines carry milliseconds)
//   add_beyond_datastore, del_beyond_datastore   the p50 less requests x etcd_rtt
//   etcd_rtt                             the mean round trip of one etcd read from this process
//   version_start                        the mean wall time of one VERSION start
// BM_PodAddDelKubernetes: one pod at a time on the test API server; requests per command come
// from the server's request log.
//
// The whole run is one node: the pool 10.70.0.0/16 in blocks of 26, strict affinity on; each
// row gets a fresh simulated host.

#include "lib/apiconfig/config.h"
#include "lib/clientv3/client.h"
#include "platform/etcd/grpc_client.h"
#include "platform/hns/simulator.h"
#include "tests/support/cni_node.h"
#include "tests/support/curl.h"
#include "tests/support/etcd_resource_client.h"
#include "tests/support/etcd_server.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace nerova::bench {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One command's run: its wall time, its exit status and its standard error.
struct Run {
  double ms = 0;
  int exitCode = -1;
  std::string err;
};

// The node's datastore, host and configuration, made once for the process.
struct Node {
  const Context ctx = Context::Background();
  tests::TempDir dir;
  std::string simRoot;
  std::string kubeconfig;
  std::unique_ptr<tests::EtcdServer> etcd;
  std::shared_ptr<clientv3::Interface> client;
  std::unique_ptr<tests::k8s_apiserver::ApiServer> api;
  std::shared_ptr<clientv3::Interface> kubeClient;
  std::atomic<int> next{0};
};
Node* node = nullptr;

// The network configuration: generic workloads on etcd, pods on the API server.
std::string Conf(bool kubernetes) {
  json conf = {{"cniVersion", "1.0.0"},
               {"name", "net1"},
               {"type", "nerova"},
               {"nodename", "node-1"},
               {"nodename_file_optional", true},
               {"log_level", "info"},
               {"ipam_lock_file", (node->dir / "lock" / "ipam.lock").string()},
               {"ipam", {{"type", "nerova-ipam"}}},
               {"kubernetes", {{"kubeconfig", node->kubeconfig}}}};
  if (kubernetes) {
    conf["datastore_type"] = "kubernetes";
    conf["policy"] = {{"type", "k8s"}};
  } else {
    conf["datastore_type"] = "etcdv3";
    conf["etcd_endpoints"] = node->etcd->Endpoint();
  }
  return conf.dump();
}

Run RunCommand(const std::string& command, const std::string& container, const std::string& cniArgs,
               const std::string& conf) {
  const std::vector<std::string> env = {"CNI_COMMAND=" + command,
                                        "CNI_CONTAINERID=" + container,
                                        "CNI_NETNS=/var/run/netns/" + container,
                                        "CNI_IFNAME=eth0",
                                        "CNI_PATH=/usr/lib/cni",
                                        "CNI_ARGS=" + cniArgs,
                                        "NEROVA_SIM_ROOT=" + node->simRoot};
  const Clock::time_point start = Clock::now();
  auto ran = tests::RunProcess({NEROVA_WINDOWS_BINARY}, {.stdinText = conf, .env = env});
  Run out;
  out.ms = Ms(Clock::now() - start);
  if (ran) {
    out.exitCode = ran->exitCode;
    out.err = std::move(ran->err);
  } else {
    out.err = ran.error().Message();
  }
  return out;
}

// Runs one command per container at once; their runs and the wave's wall time.
std::pair<std::vector<Run>, double> Wave(const std::string& command, const std::vector<std::string>& containers,
                                         const std::vector<std::string>& cniArgs, const std::string& conf) {
  std::vector<Run> runs(containers.size());
  std::vector<std::thread> threads;
  const Clock::time_point start = Clock::now();
  for (size_t i = 0; i < containers.size(); ++i) {
    threads.emplace_back([&, i] { runs[i] = RunCommand(command, containers[i], cniArgs[i], conf); });
  }
  for (std::thread& t : threads) t.join();
  return {std::move(runs), Ms(Clock::now() - start)};
}

// The sum of etcd's handled gRPC requests.
double EtcdRequests() {
  const tests::CurlReply reply = tests::Curl(node->etcd->Endpoint() + "/metrics");
  double total = 0;
  std::istringstream lines(reply.body);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("grpc_server_handled_total{")) {
      total += std::atof(line.c_str() + line.rfind(' ') + 1);
    }
  }
  return total;
}

// The wall-clock time of a plugin's log line ("2026-01-02 15:04:05.000 [INFO][pid] ...") in
// milliseconds of the day, or nullopt. The lines carry milliseconds, so shorter waits read as 0.
std::optional<double> LineTime(const std::string& line) {
  if (line.size() < 23 || line[4] != '-' || line[10] != ' ' || line[13] != ':' || line[19] != '.') return std::nullopt;
  const double hours = std::atof(line.substr(11, 2).c_str());
  const double minutes = std::atof(line.substr(14, 2).c_str());
  const double seconds = std::atof(line.substr(17, 6).c_str());
  return ((hours * 60 + minutes) * 60 + seconds) * 1000;
}

// The time between the first line holding before and the next one holding after.
double Waited(const std::string& err, std::string_view before, std::string_view after) {
  std::optional<double> from;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (!from && line.find(before) != std::string::npos) {
      from = LineTime(line);
    } else if (from && line.find(after) != std::string::npos) {
      const std::optional<double> to = LineTime(line);
      return to ? std::max(0.0, *to - *from) : 0;
    }
  }
  return 0;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
  return values[index];
}

double Mean(const std::vector<double>& values) {
  double sum = 0;
  for (double v : values) sum += v;
  return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

// The mean round trip of one etcd read, over 500 reads from one caller.
double EtcdRoundTrip() {
  auto connected = platform::etcd::Connect({.endpoints = {node->etcd->Endpoint()}});
  if (!connected) return 0;
  const Context ctx = Context::Background();
  (void)(*connected)->Put(ctx, platform::etcd::PutRequest{.key = "/bench/rtt", .value = std::string(256, 'v')});
  const Clock::time_point start = Clock::now();
  constexpr int kReads = 500;
  for (int i = 0; i < kReads; ++i) {
    (void)(*connected)->Range(ctx, platform::etcd::RangeRequest{.key = "/bench/rtt"});
  }
  return Ms(Clock::now() - start) / kReads;
}

double VersionStart() {
  constexpr int kStarts = 20;
  double total = 0;
  for (int i = 0; i < kStarts; ++i) {
    total += RunCommand("VERSION", "v", "", "{}").ms;
  }
  return total / kStarts;
}

void SetHnsDelay(int64_t ms) {
  auto sim = platform::hns::SimulatedHns::Open(node->simRoot + "/hns");
  if (sim) (void)(*sim)->SetDelay("*", ms);
}

// A fresh simulated host for the row (its HNS state and mutex log grow with every command),
// every HNS call answered ms late.
void FreshHost(int64_t ms) {
  static int rows = 0;
  node->simRoot = (node->dir / ("sim-" + std::to_string(rows++))).string();
  std::filesystem::create_directories(node->simRoot);
  SetHnsDelay(ms);
}

struct Samples {
  std::vector<double> add, del, addMakespan, delMakespan, mutexWait, lockWait;
  double addRequests = 0, delRequests = 0;
  int commands = 0;
};

// One ADD wave then one DEL wave; false (and the benchmark skipped) when a command failed.
bool AddThenDel(benchmark::State& state, Samples& samples, int concurrency, bool kubernetes,
                const std::function<double()>& requests) {
  const std::string conf = Conf(kubernetes);
  std::vector<std::string> containers, cniArgs;
  for (int i = 0; i < concurrency; ++i) {
    const int n = node->next++;
    containers.push_back("bench" + std::to_string(n));
    if (kubernetes) {
      const std::string pod = "pod-" + std::to_string(n);
      (void)node->api->Seed({"", "v1", "pods"}, {{"metadata", {{"name", pod}, {"namespace", "default"}}},
                                                 {"spec", {{"nodeName", "node-1"}, {"containers", json::array()}}}});
      cniArgs.push_back("IgnoreUnknown=1;K8S_POD_NAMESPACE=default;K8S_POD_NAME=" + pod +
                        ";K8S_POD_INFRA_CONTAINER_ID=" + containers.back());
    } else {
      cniArgs.push_back("");
    }
  }
  const double before = requests();
  auto [added, addSpan] = Wave("ADD", containers, cniArgs, conf);
  const double between = requests();
  auto [deleted, delSpan] = Wave("DEL", containers, cniArgs, conf);
  const double after = requests();
  for (const Run& run : added) {
    if (run.exitCode != 0) {
      state.SkipWithError(("an ADD failed: " + run.err.substr(0, 2000)).c_str());
      return false;
    }
    samples.add.push_back(run.ms);
    samples.mutexWait.push_back(Waited(run.err, "Trying to acquire lock", "Acquired lock"));
    samples.lockWait.push_back(Waited(run.err, "About to acquire host-wide IPAM lock.", "Acquired host-wide IPAM lock."));
  }
  for (const Run& run : deleted) {
    if (run.exitCode != 0) {
      state.SkipWithError(("a DEL failed: " + run.err.substr(0, 2000)).c_str());
      return false;
    }
    samples.del.push_back(run.ms);
  }
  samples.addMakespan.push_back(addSpan);
  samples.delMakespan.push_back(delSpan);
  samples.addRequests += between - before;
  samples.delRequests += after - between;
  samples.commands += concurrency;
  return true;
}

void Report(benchmark::State& state, const Samples& s, double rtt) {
  const double addRequests = s.commands ? s.addRequests / s.commands : 0;
  const double delRequests = s.commands ? s.delRequests / s.commands : 0;
  state.counters["add_p50"] = Percentile(s.add, 0.5);
  state.counters["add_p99"] = Percentile(s.add, 0.99);
  state.counters["del_p50"] = Percentile(s.del, 0.5);
  state.counters["del_p99"] = Percentile(s.del, 0.99);
  state.counters["add_makespan"] = Mean(s.addMakespan);
  state.counters["del_makespan"] = Mean(s.delMakespan);
  state.counters["add_requests"] = addRequests;
  state.counters["del_requests"] = delRequests;
  state.counters["add_mutex_wait"] = Mean(s.mutexWait);
  state.counters["add_ipam_lock_wait"] = Mean(s.lockWait);
  if (rtt > 0) {
    state.counters["etcd_rtt"] = rtt;
    state.counters["add_beyond_datastore"] = Percentile(s.add, 0.5) - addRequests * rtt;
    state.counters["del_beyond_datastore"] = Percentile(s.del, 0.5) - delRequests * rtt;
  }
}

void BM_GenericAddDel(benchmark::State& state) {
  FreshHost(state.range(0));
  const int concurrency = static_cast<int>(state.range(1));
  const double rtt = EtcdRoundTrip();
  Samples samples;
  for (auto _ : state) {
    if (!AddThenDel(state, samples, concurrency, false, EtcdRequests)) return;
  }
  Report(state, samples, rtt);
  state.counters["version_start"] = VersionStart();
}

void BM_PodAddDelKubernetes(benchmark::State& state) {
  FreshHost(0);
  Samples samples;
  const auto logged = [] { return static_cast<double>(node->api->Requests().size()); };
  for (auto _ : state) {
    if (!AddThenDel(state, samples, 1, true, logged)) return;
  }
  Report(state, samples, 0);
}

// Iterations fixed so that each row runs a few seconds at most: the 20 ms rows serialise
// their HNS calls under the network mutex.
BENCHMARK(BM_GenericAddDel)->Args({0, 1})->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenericAddDel)->Args({0, 8})->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenericAddDel)->Args({0, 32})->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenericAddDel)->Args({20, 1})->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenericAddDel)->Args({20, 8})->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenericAddDel)->Args({20, 32})->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PodAddDelKubernetes)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nerova::bench

// The servers are started here, on the main thread, which outlives them.
int main(int argc, char** argv) {
  using namespace nerova;
  benchmark::Initialize(&argc, argv);
  bench::Node made;
  bench::node = &made;
  auto started = tests::EtcdServer::Start();
  if (!started) {
    std::fprintf(stderr, "cannot start etcd: %s\n", started.error().Message().c_str());
    return 1;
  }
  made.etcd = std::move(*started);
  auto client = tests::ResourceClientOver(*made.etcd);
  if (!client) {
    std::fprintf(stderr, "no resource client: %s\n", client.error().Message().c_str());
    return 1;
  }
  made.client = std::move(*client);
  made.api = std::make_unique<tests::k8s_apiserver::ApiServer>();
  auto url = made.api->StartHttp();
  if (!url) {
    std::fprintf(stderr, "cannot start the API server: %s\n", url.error().Message().c_str());
    return 1;
  }
  made.kubeconfig = made.dir.Write("kubeconfig", "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n    server: " +
                                                     *url +
                                                     "\ncontexts:\n- name: x\n  context:\n    cluster: c\n    user: u\n"
                                                     "users:\n- name: u\n  user: {}\ncurrent-context: x\n")
                        .string();
  (void)made.api->Seed({"", "v1", "nodes"}, {{"metadata", {{"name", "node-1"}}}});
  apiconfig::NerovaAPIConfig kube;
  kube.spec.datastoreType = "kubernetes";
  kube.spec.kubeConfig.kubeconfig = made.kubeconfig;
  auto kubeClient = clientv3::New(kube);
  if (!kubeClient) {
    std::fprintf(stderr, "no Kubernetes client: %s\n", kubeClient.error().Message().c_str());
    return 1;
  }
  made.kubeClient = std::move(*kubeClient);
  for (auto [c, kubernetes] : {std::pair{made.client.get(), false}, std::pair{made.kubeClient.get(), true}}) {
    if (auto seeded = tests::SeedCniNode(*c, {.kubernetes = kubernetes}); !seeded) {
      std::fprintf(stderr, "seeding failed: %s\n", seeded.error().Message().c_str());
      return 1;
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::node = nullptr;
  return 0;
}
