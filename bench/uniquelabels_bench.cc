// bench/uniquelabels_bench.cc: making interned label maps, and what they cost in memory.
//
//   build/bench/nerova_bench_uniquelabels --benchmark_min_time=0.2
//
// The workload is 100,000 Make calls over 2,000 distinct 8-label sets (values 8 to 40 bytes),
// in runs of 50 repeats of one set (many pods sharing labels) or in uniform random order, on
// one thread or split over 8 threads running side by side. Counters:
//   ns_per_make     time per Make call on one thread; in the 8-thread runs (as Time and
//                   items_per_second there) per thread, so all 8 together make 8 times as many
//   hit_rate        the share of calls that got a cached Map back (measured in a separate pass)
//   bytes_per_set   heap bytes held per label set as interned Maps (each set made once, its
//                   texts new to the intern table, so the table's growth is counted), against
//                   std_map_bytes_per_set for plain std::map<std::string, std::string> copies;
//                   intern_bytes_per_set is the table's share of bytes_per_set
// Also: Equals and GetHandle per call, and intern-table growth under 1,000,000 distinct texts
// (bytes_per_text: what label churn costs, since the table never releases a text).

#include "lib/std/allocator/allocator.h"
#include "lib/std/uniquelabels/map.h"
#include "lib/std/uniquestr/uniquestr.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using nerova::stdx::uniquelabels::Make;
using nerova::stdx::uniquelabels::Map;
using nerova::stdx::uniquelabels::StringMap;
namespace uniquestr = nerova::stdx::uniquestr;

constexpr int kSets = 2000;
constexpr int kCalls = 100000;
constexpr int kRun = 50;

// The value for (prefix, n), padded to a length of 8 to 40 bytes that depends only on both, so
// a shared value is the same text in every set that has it.
std::string Value(std::string_view prefix, int n) {
  std::string value = std::string(prefix) + "-" + std::to_string(n);
  const size_t length = 8 + std::hash<std::string>{}(value) % 33;
  while (value.size() < length) {
    value.push_back(static_cast<char>('a' + (value.size() * 7 + static_cast<size_t>(n)) % 26));
  }
  return value;
}

// Label sets shaped like workload labels: a few values shared widely, some per set.
std::vector<StringMap> LabelSets(std::string_view generation) {
  std::vector<StringMap> sets;
  sets.reserve(kSets);
  const std::string g(generation);
  for (int i = 0; i < kSets; ++i) {
    sets.push_back({
        {"app.kubernetes.io/name", Value(g + "app", i % 200)},
        {"app.kubernetes.io/instance", Value(g + "instance", i)},
        {"app.kubernetes.io/version", Value(g + "v", i % 20)},
        {"tier", Value(g + "tier", i % 4)},
        {"environment", Value(g + "env", i % 3)},
        {"team", Value(g + "team", i % 30)},
        {"pod-template-hash", Value(g + "hash", i * 7919)},
        {"namespace", Value(g + "ns", i % 100)},
    });
  }
  return sets;
}

const std::vector<StringMap>& Sets() {
  static const auto* sets = new std::vector<StringMap>(LabelSets(""));
  return *sets;
}

// Runs of kRun calls of one set, the runs in shuffled set order.
std::vector<int> BurstyOrder() {
  std::vector<int> runs(kCalls / kRun);
  for (size_t i = 0; i < runs.size(); ++i) {
    runs[i] = static_cast<int>(i % kSets);
  }
  std::shuffle(runs.begin(), runs.end(), std::mt19937(11));
  std::vector<int> order;
  order.reserve(kCalls);
  for (int set : runs) {
    order.insert(order.end(), kRun, set);
  }
  return order;
}

std::vector<int> RandomOrder() {
  std::mt19937 rng(13);
  std::uniform_int_distribution<int> pick(0, kSets - 1);
  std::vector<int> order(kCalls);
  for (int& set : order) {
    set = pick(rng);
  }
  return order;
}

// The share of calls in order that return the Map an earlier call for the same set returned.
double HitRate(const std::vector<int>& order) {
  std::vector<Map> last(kSets);
  size_t hits = 0;
  for (int set : order) {
    Map made = Make(Sets()[set]);
    hits += made.SameAs(last[set]) ? 1 : 0;
    last[set] = std::move(made);
  }
  return static_cast<double>(hits) / static_cast<double>(order.size());
}

// Each of the benchmark's threads makes its share of the 100,000 calls.
void RunMakes(benchmark::State& state, const std::vector<int>& order) {
  const std::vector<StringMap>& sets = Sets();
  const size_t begin = order.size() * static_cast<size_t>(state.thread_index()) / static_cast<size_t>(state.threads());
  const size_t end = order.size() * static_cast<size_t>(state.thread_index() + 1) / static_cast<size_t>(state.threads());
  if (state.thread_index() == 0) {
    state.counters["hit_rate"] = HitRate(order);
  }
  for (auto _ : state) {
    for (size_t i = begin; i < end; ++i) {
      benchmark::DoNotOptimize(Make(sets[order[i]]));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(end - begin));
  // Time per call on this thread.
  state.counters["ns_per_make"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(end - begin),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_MakeBursty(benchmark::State& state) {
  static const auto* order = new std::vector<int>(BurstyOrder());
  RunMakes(state, *order);
}
BENCHMARK(BM_MakeBursty)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(8);

void BM_MakeRandom(benchmark::State& state) {
  static const auto* order = new std::vector<int>(RandomOrder());
  RunMakes(state, *order);
}
BENCHMARK(BM_MakeRandom)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(8);

size_t HeapInUse() { return nerova::stdx::allocator::HeapBytesInUse(); }

// Heap bytes per label set held as interned Maps (each set made once, texts new to the intern
// table, so its growth is counted) and as plain std::map copies of the same sets.
void BM_BytesPerLabelSet(benchmark::State& state) {
  int generation = 0;
  for (auto _ : state) {
    const std::vector<StringMap> sets = LabelSets("mem" + std::to_string(generation++) + "-");
    const uniquestr::Stats internBefore = uniquestr::GetStats();
    const size_t before = HeapInUse();
    std::vector<Map> maps;
    maps.reserve(sets.size());
    for (const StringMap& set : sets) {
      maps.push_back(Make(set));
    }
    const size_t interned = HeapInUse() - before;
    const uniquestr::Stats internAfter = uniquestr::GetStats();

    const size_t plainBefore = HeapInUse();
    const std::vector<StringMap> copies = sets;
    const size_t plain = HeapInUse() - plainBefore;

    state.counters["bytes_per_set"] = static_cast<double>(interned) / kSets;
    state.counters["std_map_bytes_per_set"] = static_cast<double>(plain) / kSets;
    state.counters["intern_bytes_per_set"] =
        static_cast<double>(internAfter.TotalBytes() - internBefore.TotalBytes()) / kSets;
    state.counters["new_texts"] = static_cast<double>(internAfter.entries - internBefore.entries);
    benchmark::DoNotOptimize(maps.data());
    benchmark::DoNotOptimize(copies.data());
  }
}
BENCHMARK(BM_BytesPerLabelSet)->Iterations(1)->Unit(benchmark::kMillisecond);

// Equals between equal Maps that are not shared (the full walk).
void BM_Equals(benchmark::State& state) {
  Map a = Make(Sets()[5]);
  Map b;
  if (!b.UnmarshalJSON(a.MarshalJSON())) {
    state.SkipWithError("unmarshal failed");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(a.Equals(b));
  }
}
BENCHMARK(BM_Equals);

void BM_GetHandle(benchmark::State& state) {
  const Map labels = Make(Sets()[5]);
  const uniquestr::Handle name = uniquestr::Make("tier");
  for (auto _ : state) {
    benchmark::DoNotOptimize(labels.GetHandle(name));
  }
}
BENCHMARK(BM_GetHandle);

// Intern-table growth under label churn: 1,000,000 distinct texts of about 20 bytes, never
// released. Reports the table's own bytes per text.
void BM_InternChurn(benchmark::State& state) {
  int generation = 0;
  for (auto _ : state) {
    const uniquestr::Stats before = uniquestr::GetStats();
    const std::string prefix = "churn-" + std::to_string(generation++) + "-pod-";
    for (int i = 0; i < 1000000; ++i) {
      benchmark::DoNotOptimize(uniquestr::Make(prefix + std::to_string(i)));
    }
    const uniquestr::Stats after = uniquestr::GetStats();
    const double added = static_cast<double>(after.entries - before.entries);
    state.counters["bytes_per_text"] = static_cast<double>(after.TotalBytes() - before.TotalBytes()) / added;
    state.counters["text_bytes_per_text"] = static_cast<double>(after.textBytes - before.textBytes) / added;
    state.counters["table_mb"] = static_cast<double>(after.TotalBytes()) / 1e6;
  }
}
BENCHMARK(BM_InternChurn)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
