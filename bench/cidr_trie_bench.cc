// CIDRTrie cost per operation and per entry.
//
// IPv4: 1,000,000 random /32 and 50,000 random /8../30 networks are updated, then asked
// 1,000,000 LPM and 100,000 each of Covers, Intersects and LookupPath, then all deleted.
// IPv6: 200,000 random /128 and 20,000 random /48../120 networks, updated, asked LPM, deleted.
// Counters: ns per operation, nodes (and the 2n-1 bound), heap bytes and allocations per entry.
//
//   build/bench/nerova_bench_cidr_trie --benchmark_min_time=1

#include "lib/std/allocator/allocator.h"
#include "tovak/ip/addr.h"
#include "tovak/ip/cidr_trie.h"

#include <benchmark/benchmark.h>


#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <vector>

namespace {

// Counts allocations across the whole process, so a benchmark takes the difference of two readings
// around the work it measures.
std::atomic<uint64_t> gAllocations{0};

}  // namespace

// Counts heap allocations, so that allocations per Update can be reported. Both sides stay
// out of line: inlined into callers, malloc and free would look mismatched with new and delete.
__attribute__((noinline)) void* operator new(std::size_t size) {
  // Relaxed order is enough for a plain tally that orders no other memory. The standard new[]
  // forwards here, so array allocations count too.
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhaustion; asking for one byte keeps a
  // zero-size new valid and its pointer unique.
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
// The sized form must be replaced along with the plain one, so that either way memory from malloc
// goes back through free.
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace nerova::tovak::ip {
namespace {

using Trie = CIDRTrie<int>;

struct Workload {
  std::vector<CIDR> keys;     // every network to store
  std::vector<CIDR> hosts;    // LPM queries: single addresses, half of them stored
  std::vector<CIDR> queries;  // Covers, Intersects and LookupPath queries: stored networks and others
};

// Both bounds are inclusive. With equal bounds the remainder is taken modulo 1 and is 0, so (32,
// 32) always gives a /32.
CIDR RandomV4(std::mt19937_64& rng, unsigned minPrefix, unsigned maxPrefix) {
  auto prefix = static_cast<uint8_t>(minPrefix + rng() % (maxPrefix - minPrefix + 1));
  return V4CIDR(V4Addr::FromUint32(static_cast<uint32_t>(rng())), prefix);
}

CIDR RandomV6(std::mt19937_64& rng, unsigned minPrefix, unsigned maxPrefix) {
  auto prefix = static_cast<uint8_t>(minPrefix + rng() % (maxPrefix - minPrefix + 1));
  // Inside 2001:db8::/32, as the addresses of one cluster would be.
  uint64_t high = 0x20010db800000000u | (rng() & 0xffffffffu);
  // The upper half was drawn in a statement of its own, which fixes the order of the two draws and
  // keeps the sequence reproducible.
  return V6CIDR(V6Addr::FromUint64Pair(high, rng()), prefix);
}

// Random is called as (rng, minPrefix, maxPrefix), so one body serves both address families. Draws
// can repeat, so keys may hold duplicates and a trie filled from them may end up with fewer
// entries than keys.
template <class Random>
Workload MakeWorkload(Random random, unsigned hostPrefix, size_t hosts, size_t prefixes, unsigned minPrefix,
                      unsigned maxPrefix, size_t lookups, size_t queries) {
  // The constant seed gives every run the same keys and queries, which makes results comparable
  // between runs.
  std::mt19937_64 rng(42);
  Workload w;
  w.keys.reserve(hosts + prefixes);
  for (size_t i = 0; i < hosts; ++i) {
    w.keys.push_back(random(rng, hostPrefix, hostPrefix));
  }
  for (size_t i = 0; i < prefixes; ++i) {
    w.keys.push_back(random(rng, minPrefix, maxPrefix));
  }
  // Mixes hosts and networks, so that updates don't insert all the single addresses first.
  std::shuffle(w.keys.begin(), w.keys.end(), rng);
  for (size_t i = 0; i < lookups; ++i) {
    // Even queries take the address of a stored key, so a stored network contains them; odd ones
    // are random and may match nothing. In the IPv4 workload about 1 key in 21 is a network rather
    // than a host.
    w.hosts.push_back(i % 2 == 0 ? w.keys[rng() % w.keys.size()].Addr().AsCIDR() : random(rng, hostPrefix, hostPrefix));
  }
  for (size_t i = 0; i < queries; ++i) {
    // The random half ranges up to the full host length, so it includes single addresses as well
    // as networks.
    w.queries.push_back(i % 2 == 0 ? w.keys[rng() % w.keys.size()] : random(rng, minPrefix, hostPrefix));
  }
  return w;
}

// Built on the first call and then shared. Callers must pass it on by reference, because Filled
// recognises it by its address.
const Workload& V4Workload() {
  static const Workload w = MakeWorkload(RandomV4, 32, 1000000, 50000, 8, 30, 1000000, 100000);
  return w;
}

const Workload& V6Workload() {
  static const Workload w = MakeWorkload(RandomV6, 128, 200000, 20000, 48, 120, 200000, 100000);
  return w;
}

// Values count up from 1 in key order.
void Fill(Trie& trie, const Workload& w) {
  int value = 0;
  for (const CIDR& key : w.keys) {
    trie.Update(key, ++value);
  }
}

// The library multiplies the count by the iterations, divides by the elapsed time and inverts the
// result. For example, 1,050,000 operations in each of 3 iterations over 0.63 s in total show as
// 200 ns.
void PerOperation(benchmark::State& state, size_t operations) {
  // Shown as time per operation.
  state.counters["per_op"] = benchmark::Counter(static_cast<double>(operations),
                                                benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Times filling an empty trie, with construction, inspection and destruction outside the clock.
// The figures declared before the loop are overwritten by each iteration, so the counters report
// the last one.
void BenchUpdate(benchmark::State& state, const Workload& w) {
  size_t bytes = 0;
  uint64_t allocations = 0;
  size_t nodes = 0;
  size_t entries = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto trie = std::make_unique<Trie>();
    // Read after the trie object is allocated, so the difference covers what the updates add and
    // not the object itself.
    size_t heapBefore = nerova::stdx::allocator::HeapBytesInUse();
    uint64_t allocationsBefore = gAllocations.load();
    state.ResumeTiming();
    Fill(*trie, w);
    state.PauseTiming();
    bytes = nerova::stdx::allocator::HeapBytesInUse() - heapBefore;
    allocations = gAllocations.load() - allocationsBefore;
    nodes = trie->NodeCountForTest();
    // ToSlice builds a list of its own, so it has to come after the heap and allocation readings.
    entries = trie->ToSlice().size();
    // Frees the trie while the clock is stopped; otherwise the teardown would be charged to the
    // updates.
    trie.reset();
    // The clock must be running again at the end of the body, since the next iteration begins by
    // pausing it.
    state.ResumeTiming();
  }
  PerOperation(state, w.keys.size());
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["node_bound_2n-1"] = static_cast<double>(2 * entries - 1);
  // Divided by the entries actually stored, while allocations below are divided by the number of
  // Update calls; the two differ when keys repeat.
  state.counters["bytes_per_entry"] = static_cast<double>(bytes) / static_cast<double>(entries);
  state.counters["allocs_per_update"] = static_cast<double>(allocations) / static_cast<double>(w.keys.size());
}

/// The trie of each workload, built once.
const Trie& FilledV4() {
  // Filled inside the initialiser, so the work happens once, on the first call, and the trie is
  // const from then on. The read benchmarks can share it because they don't change it.
  static const Trie trie = [] {
    Trie t;
    Fill(t, V4Workload());
    return t;
  }();
  return trie;
}

const Trie& FilledV6() {
  static const Trie trie = [] {
    Trie t;
    Fill(t, V6Workload());
    return t;
  }();
  return trie;
}

// Compares addresses, not contents: any workload other than the V4Workload() object gets the IPv6
// trie. The comparison also builds the IPv4 workload if it doesn't exist yet, even for an IPv6
// run.
const Trie& Filled(const Workload& w) { return &w == &V4Workload() ? FilledV4() : FilledV6(); }

void BenchLPM(benchmark::State& state, const Workload& w) {
  // Fetched before the loop, so a first-time build isn't timed.
  const Trie& trie = Filled(w);
  for (auto _ : state) {
    for (const CIDR& host : w.hosts) {
      // Without this the compiler could drop a lookup whose result nobody uses.
      benchmark::DoNotOptimize(trie.LPM(host));
    }
  }
  PerOperation(state, w.hosts.size());
}

// One iteration runs the whole query list. The query callable must consume its own result, as the
// lambdas below do with DoNotOptimize, because nothing is returned here.
template <class Query>
void BenchQuery(benchmark::State& state, const Workload& w, Query query) {
  const Trie& trie = Filled(w);
  for (auto _ : state) {
    for (const CIDR& q : w.queries) {
      query(trie, q);
    }
  }
  PerOperation(state, w.queries.size());
}

// Deleting empties the trie, so each iteration needs a freshly filled one, built with the clock
// stopped.
void BenchDelete(benchmark::State& state, const Workload& w) {
  for (auto _ : state) {
    state.PauseTiming();
    Trie trie;
    Fill(trie, w);
    uint64_t allocationsBefore = gAllocations.load();
    state.ResumeTiming();
    // Deletes in the order of insertion. A key that occurs twice is asked for again after it has
    // gone, and that call counts as an operation too.
    for (const CIDR& key : w.keys) {
      trie.Delete(key);
    }
    state.PauseTiming();
    // Reading the counter and walking the nodes happen with the clock stopped; the values shown
    // come from the last iteration.
    state.counters["allocs_in_deletes"] = static_cast<double>(gAllocations.load() - allocationsBefore);
    state.counters["nodes_left"] = static_cast<double>(trie.NodeCountForTest());
    state.ResumeTiming();
  }
  PerOperation(state, w.keys.size());
}

void BM_V4Update(benchmark::State& state) { BenchUpdate(state, V4Workload()); }
void BM_V4LPM(benchmark::State& state) { BenchLPM(state, V4Workload()); }
void BM_V4Covers(benchmark::State& state) {
  BenchQuery(state, V4Workload(), [](const Trie& t, const CIDR& q) { benchmark::DoNotOptimize(t.Covers(q)); });
}
void BM_V4Intersects(benchmark::State& state) {
  BenchQuery(state, V4Workload(), [](const Trie& t, const CIDR& q) { benchmark::DoNotOptimize(t.Intersects(q)); });
}
void BM_V4LookupPath(benchmark::State& state) {
  std::vector<CIDRTrieEntry<int>> buffer;
  BenchQuery(state, V4Workload(), [&buffer](const Trie& t, const CIDR& q) {
    // The vector is moved in and taken back, so its storage can carry over from one query to the
    // next instead of starting empty each time.
    buffer = t.LookupPath(std::move(buffer), q);
    benchmark::DoNotOptimize(buffer.data());
  });
}
void BM_V4Delete(benchmark::State& state) { BenchDelete(state, V4Workload()); }
void BM_V6Update(benchmark::State& state) { BenchUpdate(state, V6Workload()); }
void BM_V6LPM(benchmark::State& state) { BenchLPM(state, V6Workload()); }
void BM_V6Delete(benchmark::State& state) { BenchDelete(state, V6Workload()); }

// A fixed iteration count overrides --benchmark_min_time. The update and delete runs set one
// because each iteration also does work with the clock stopped, which the library's time-based
// count would not take into account.
BENCHMARK(BM_V4Update)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_V4LPM)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_V4Covers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_V4Intersects)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_V4LookupPath)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_V4Delete)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_V6Update)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_V6LPM)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_V6Delete)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace nerova::tovak::ip
