// bench/model_decode_bench.cc: what a receiver does with a datastore snapshot: every stored
// path read back into its key, and every stored value decoded by that key. The snapshot holds
// 50,000 workload endpoints (v3 internal resources), 5,000 v3 network policies (namespaced and
// global) and 20,000 v1 allocation blocks (/26, partly allocated), as (path, bytes) pairs built
// once outside the timed loops. Each benchmark runs on 1 and 8 threads; items are pairs. The
// last one decodes the whole snapshot once and reports the process's peak RSS while every
// decoded value is held.
//
//   build/bench/nerova_bench_model_decode --benchmark_min_time=1

#include "api/network_policy.h"
#include "api/rule.h"
#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/backend/model/block.h"
#include "lib/backend/model/key.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/path.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/serialize.h"
#include "lib/net/ip.h"
#include "lib/net/prefix.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Every allocation of the process is counted, so that a single-threaded run can report the
// allocations one path parse makes. The replacements pair malloc with free, which g++ cannot
// see through the inlined standard allocators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<uint64_t> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace nerova::backend::model {
namespace {

namespace internalapi = apis::internalapi;

struct Pair {
  std::string path;
  std::string bytes;
  Key key;  // the key the path names, for the decode-only benchmark
};

void Add(std::vector<Pair>& out, const Key& key, Value value) {
  Result<std::string> path = key.defaultPath();
  Result<std::string> bytes = SerializeValue(KVPair{.key = key, .value = std::move(value)});
  if (!path || !bytes) {
    throw std::runtime_error("snapshot: cannot write " + key.String());
  }
  out.push_back({std::move(*path), std::move(*bytes), key});
}

internalapi::WorkloadEndpoint Endpoint(int i) {
  const std::string ns = "ns-" + std::to_string(i % 200);
  const std::string pod = "pod-" + std::to_string(i);
  const std::string node = "node-" + std::to_string(i % 500);
  internalapi::WorkloadEndpoint wep;
  wep.metadata.name = node + "-k8s-" + pod + "-eth0";
  wep.metadata.namespaceName = ns;
  wep.metadata.labels = std::map<std::string, std::string>{{"app", "app-" + std::to_string(i % 50)},
                                                           {"nerova.dev/namespace", ns},
                                                           {"nerova.dev/orchestrator", "k8s"},
                                                           {"pod-template-hash", "7d9f" + std::to_string(i % 97)},
                                                           {"tier", i % 2 == 0 ? "frontend" : "backend"},
                                                           {"version", "v" + std::to_string(i % 5)}};
  wep.spec.orchestrator = "k8s";
  wep.spec.workload = "";
  wep.spec.node = node;
  wep.spec.pod = pod;
  wep.spec.endpoint = "eth0";
  wep.spec.serviceAccountName = "default";
  wep.spec.ipNetworks =
      std::vector<std::string>{"10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
                               std::to_string(i & 255) + "/32"};
  wep.spec.profiles = std::vector<std::string>{"kns." + ns, "ksa." + ns + ".default"};
  wep.spec.interfaceName = "cali" + std::to_string(1000000 + i);
  wep.spec.mac = "ee:ee:ee:ee:ee:ee";
  wep.spec.ports = std::vector<internalapi::WorkloadEndpointPort>{
      {.name = "http", .protocol = api::numorstring::Protocol::FromName("TCP"), .port = 8080},
      {.name = "dns", .protocol = api::numorstring::Protocol::FromName("UDP"), .port = 53}};
  return wep;
}

std::vector<api::Rule> Rules(int i) {
  std::vector<api::Rule> rules;
  const int count = i % 100 == 0 ? 200 : 5 + i % 11;  // about 10 on average, 1% with 200
  for (int r = 0; r < count; ++r) {
    api::Rule rule{.action = std::string(r % 3 == 0 ? api::kActionDeny : api::kActionAllow)};
    rule.protocol = api::numorstring::Protocol::FromName("TCP");
    rule.source.selector = "app == 'app-" + std::to_string((i + r) % 50) + "'";
    rule.destination.ports =
        std::vector<api::numorstring::Port>{api::numorstring::Port::Single(static_cast<uint16_t>(1000 + r))};
    rules.push_back(std::move(rule));
  }
  return rules;
}

AllocationBlock Block(int i) {
  const std::string cidr = "10." + std::to_string(64 + (i >> 10)) + "." + std::to_string((i >> 2) & 255) + "." +
                           std::to_string((i & 3) * 64) + "/26";
  AllocationBlock block(api::IPAMBlockSpec{.cidr = cidr, .affinity = "host:node-" + std::to_string(i % 500)});
  block.allocations.emplace(64);
  block.unallocated.emplace();
  block.attributes.emplace();
  block.sequenceNumber = 1700000000123456789ULL + static_cast<uint64_t>(i);
  const int used = 8 + i % 24;
  for (int64_t a = 0; a < used; ++a) {
    block.attributes->push_back({.handleID = "k8s-pod-network." + std::to_string(i) + "-" + std::to_string(a),
                                 .activeOwnerAttrs = std::map<std::string, std::string>{
                                     {"namespace", "ns-" + std::to_string(a % 7)},
                                     {"node", "node-" + std::to_string(i % 500)},
                                     {"pod", "pod-" + std::to_string(a)},
                                     {"timestamp", "2024-03-01 12:30:05.123456789 +0000 UTC"}}});
    (*block.allocations)[a] = a;
  }
  for (int64_t a = used; a < 64; ++a) {
    block.unallocated->push_back(a);
  }
  return block;
}

const std::vector<Pair>& Snapshot() {
  static const std::vector<Pair> pairs = [] {
    std::vector<Pair> out;
    out.reserve(75000);
    for (int i = 0; i < 50000; ++i) {
      internalapi::WorkloadEndpoint wep = Endpoint(i);
      const ResourceKey key{
          .name = wep.metadata.name, .namespaceName = wep.metadata.namespaceName, .kind = "WorkloadEndpoint"};
      Add(out, key, Value::Make(std::move(wep)));
    }
    for (int i = 0; i < 5000; ++i) {
      const std::string name = "default.policy-" + std::to_string(i);
      if (i % 2 == 0) {
        api::NetworkPolicy policy;
        policy.metadata.name = name;
        policy.metadata.namespaceName = "ns-" + std::to_string(i % 200);
        policy.spec.tier = "default";
        policy.spec.order = 100 + i;
        policy.spec.selector = "app == 'app-" + std::to_string(i % 50) + "'";
        policy.spec.ingress = Rules(i);
        policy.spec.egress = Rules(i + 1);
        const ResourceKey key{.name = name, .namespaceName = policy.metadata.namespaceName, .kind = "NetworkPolicy"};
        Add(out, key, Value::Make(std::move(policy)));
      } else {
        api::GlobalNetworkPolicy policy;
        policy.metadata.name = name;
        policy.spec.tier = "default";
        policy.spec.order = 100 + i;
        policy.spec.selector = "tier == 'frontend'";
        policy.spec.ingress = Rules(i);
        const ResourceKey key{.name = name, .kind = "GlobalNetworkPolicy"};
        Add(out, key, Value::Make(std::move(policy)));
      }
    }
    for (int i = 0; i < 20000; ++i) {
      AllocationBlock block = Block(i);
      const BlockKey key{.cidr = PrefixFromIPNet(net::MustParseCIDR(block.cidr))};
      Add(out, key, Value::Make(std::move(block)));
    }
    return out;
  }();
  return pairs;
}

// The snapshot is built by the first thread to get here, before any timing starts.
const std::vector<Pair>& Prepared(benchmark::State& state) {
  const std::vector<Pair>& pairs = Snapshot();
  state.counters["pairs"] = benchmark::Counter(static_cast<double>(pairs.size()), benchmark::Counter::kAvgThreads);
  return pairs;
}

void BM_ParsePaths(benchmark::State& state) {
  const std::vector<Pair>& pairs = Prepared(state);
  size_t i = static_cast<size_t>(state.thread_index()) * 7919;
  size_t bytes = 0;
  const uint64_t allocationsBefore = allocations.load();
  for (auto _ : state) {
    const Pair& pair = pairs[i++ % pairs.size()];
    std::optional<Key> key = KeyFromDefaultPath(pair.path);
    benchmark::DoNotOptimize(key);
    bytes += pair.path.size();
  }
  if (state.threads() == 1) {
    // The key's holder and those of its strings that outgrow the short-string buffer.
    state.counters["allocs_per_parse"] =
        static_cast<double>(allocations.load() - allocationsBefore) / static_cast<double>(state.iterations());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ParsePaths)->Threads(1)->Threads(8)->UseRealTime();

void BM_DecodeValues(benchmark::State& state) {
  const std::vector<Pair>& pairs = Prepared(state);
  size_t i = static_cast<size_t>(state.thread_index()) * 7919;
  size_t bytes = 0;
  for (auto _ : state) {
    const Pair& pair = pairs[i++ % pairs.size()];
    Result<Value> value = ParseValue(pair.key, pair.bytes);
    benchmark::DoNotOptimize(value);
    bytes += pair.bytes.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_DecodeValues)->Threads(1)->Threads(8)->UseRealTime();

void BM_ParseAndDecode(benchmark::State& state) {
  const std::vector<Pair>& pairs = Prepared(state);
  size_t i = static_cast<size_t>(state.thread_index()) * 7919;
  size_t bytes = 0;
  for (auto _ : state) {
    const Pair& pair = pairs[i++ % pairs.size()];
    std::optional<Key> key = KeyFromDefaultPath(pair.path);
    if (!key) {
      state.SkipWithError("a snapshot path did not parse");
      break;
    }
    Result<Value> value = ParseValue(*key, pair.bytes);
    benchmark::DoNotOptimize(value);
    bytes += pair.path.size() + pair.bytes.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ParseAndDecode)->Threads(1)->Threads(8)->UseRealTime();

// A figure in kB from /proc/self/status ("VmHWM" the peak, "VmRSS" the current size).
double StatusKB(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stod(line.substr(field.size() + 1));
    }
  }
  return 0;
}

// The whole snapshot parsed and decoded into pairs held at once, as after an initial sync.
void BM_HoldAllDecoded(benchmark::State& state) {
  const std::vector<Pair>& pairs = Prepared(state);
  const double before = StatusKB("VmRSS");
  double held = 0;
  for (auto _ : state) {
    std::vector<KVPair> decoded;
    decoded.reserve(pairs.size());
    for (const Pair& pair : pairs) {
      std::optional<Key> key = KeyFromDefaultPath(pair.path);
      if (!key) {
        state.SkipWithError("a snapshot path did not parse");
        return;
      }
      Result<Value> value = ParseValue(*key, pair.bytes);
      if (!value) {
        state.SkipWithError("a snapshot value did not decode");
        return;
      }
      decoded.push_back(KVPair{.key = std::move(*key), .value = std::move(*value)});
    }
    held = StatusKB("VmRSS") - before;
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pairs.size()));
  state.counters["peak_rss_MB"] = StatusKB("VmHWM") / 1024;
  state.counters["held_MB"] = held / 1024;
  state.counters["held_bytes_per_pair"] = held * 1024 / static_cast<double>(pairs.size());
}
BENCHMARK(BM_HoldAllDecoded)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nerova::backend::model
