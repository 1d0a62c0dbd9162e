// bench/set_bench.cc: the walk-stable hash set against absl::flat_hash_set from 10 to
// 1,000,000 items (insert, lookup, walk, remove, memory per item), the small-set Adaptive
// and IterUnion.
//
//   build/bench/nerova_bench_set --benchmark_min_time=0.2
//
// Each table benchmark reports ns per item; the memory benchmarks report the heap bytes
// held per item (or per set) as "bytes_per_item" / "bytes_per_set", counted by a
// replacement of operator new in this binary.

#include "lib/set/adaptive.h"
#include "lib/set/iteration.h"
#include "lib/set/stable_hash_map.h"
#include "lib/set/typed.h"

#include <absl/container/flat_hash_set.h>
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

// Live heap bytes (as malloc sees them) of the unaligned and aligned operators.
std::atomic<int64_t> liveBytes{0};

// An alignment of 0 marks a call from the plain operators. std::aligned_alloc needs a size that is
// a multiple of the alignment, so the size is rounded up: 100 bytes at alignment 64 become 163 /
// 64 * 64 = 128. Alignments that malloc already meets go to malloc.
void* Allocate(std::size_t size, std::size_t alignment) {
  const size_t rounded = alignment == 0 ? size : (size + alignment - 1) / alignment * alignment;
  // malloc(0) may return null, which the check below would take for an exhausted heap, so an empty
  // request asks for one byte.
  void* p = alignment <= alignof(std::max_align_t) ? std::malloc(size == 0 ? 1 : size)
                                                   : std::aligned_alloc(alignment, rounded);
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  // The usable size of the block is counted, not the size asked for, because Release can read the
  // same number back from the pointer alone; additions and subtractions then cancel exactly.
  // Relaxed order is enough for a plain counter that publishes no other data.
  liveBytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}

// Takes null, as operator delete must. The usable size has to be read before the free, since the
// pointer is invalid afterwards.
void Release(void* p) {
  if (p != nullptr) {
    liveBytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
  }
}

}  // namespace

// These replacements hold for the whole binary, so the library's own containers and the benchmark
// framework are counted too; the memory benchmarks therefore work with differences of liveBytes,
// not with its value.
void* operator new(std::size_t size) { return Allocate(size, 0); }
void* operator new[](std::size_t size) { return Allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return Allocate(size, static_cast<size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return Allocate(size, static_cast<size_t>(alignment));
}
// The size and alignment arguments can be dropped in the deletes below: malloc and aligned_alloc
// blocks are both returned with std::free, and Release asks the allocator for the size.
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Release(p); }

namespace nerova::set {
namespace {

// The two tables behind one set of calls.
template <class K>
struct Stable {
  using Key = K;
  StableHashSet<K> set;
  void Insert(const K& key) { set.Insert(key); }
  bool Contains(const K& key) const { return set.Contains(key); }
  void Erase(const K& key) { set.Erase(key); }
  template <class F>
  void Walk(F&& f) const {
    set.ForEach(f);
  }
};
template <class K>
struct Absl {
  using Key = K;
  absl::flat_hash_set<K> set;
  void Insert(const K& key) { set.insert(key); }
  bool Contains(const K& key) const { return set.contains(key); }
  void Erase(const K& key) { set.erase(key); }
  template <class F>
  void Walk(F&& f) const {
    for (const K& key : set) {
      f(key);
    }
  }
};

template <class K>
K MakeKey(uint64_t n);
// Multiplying by an odd constant modulo 2^64 is one-to-one, so different n give different keys,
// while neighbouring n land far apart.
template <>
uint64_t MakeKey<uint64_t>(uint64_t n) {
  return n * 0x9e3779b97f4a7c15ULL;
}
// The modulus is prime and does not divide 7919, so n values whose distance is below 1000000007
// give different numbers; n = 1 gives "ip-7919". The longest result is 3 + 10 = 13 characters.
template <>
std::string MakeKey<std::string>(uint64_t n) {
  return "ip-" + std::to_string(n * 7919 % 1000000007);  // short: no allocation of its own
}

// Builds the keys for offset to offset + n - 1. They are made before the measured loops, so the
// cost of forming a key stays out of the figures.
template <class K>
std::vector<K> Keys(size_t n, uint64_t offset = 0) {
  std::vector<K> keys;
  keys.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    keys.push_back(MakeKey<K>(i + offset));
  }
  return keys;
}

// The table starts empty and reserves nothing, so the time per item includes growth and rehashing,
// and also the table's destruction at the end of each iteration.
template <class Table>
void BM_Insert(benchmark::State& state) {
  using K = typename Table::Key;
  const auto keys = Keys<K>(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    Table table;
    for (const K& key : keys) {
      table.Insert(key);
    }
    benchmark::DoNotOptimize(table);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <class Table>
void BM_Lookup(benchmark::State& state) {
  using K = typename Table::Key;
  const size_t n = static_cast<size_t>(state.range(0));
  const auto keys = Keys<K>(n);
  // The offset keeps the misses apart from the stored keys. For strings, 2^40 leaves 511620083
  // modulo 1000000007, so the misses come from indexes equivalent to 511620083 and up, far above
  // the stored ones below 1,000,000.
  const auto misses = Keys<K>(n, 1ULL << 40);
  Table table;
  for (const K& key : keys) {
    table.Insert(key);
  }
  for (auto _ : state) {
    size_t found = 0;
    for (size_t i = 0; i < n; ++i) {
      // Hits and misses alternate, half of each, which is why the item count below is doubled.
      // Summing the results keeps the lookups from being optimized away.
      found += table.Contains(keys[i]);
      found += table.Contains(misses[i]);
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * 2);
}

template <class Table>
void BM_Walk(benchmark::State& state) {
  using K = typename Table::Key;
  Table table;
  for (const K& key : Keys<K>(static_cast<size_t>(state.range(0)))) {
    table.Insert(key);
  }
  for (auto _ : state) {
    size_t visited = 0;
    table.Walk([&](const K&) { ++visited; });
    benchmark::DoNotOptimize(visited);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Removal of every item, with the table rebuilt outside the timing.
template <class Table>
void BM_Remove(benchmark::State& state) {
  using K = typename Table::Key;
  const auto keys = Keys<K>(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    Table table;
    for (const K& key : keys) {
      table.Insert(key);
    }
    state.ResumeTiming();
    for (const K& key : keys) {
      table.Erase(key);
    }
    benchmark::DoNotOptimize(table);
    state.PauseTiming();
    // The emptied table still owns its storage. Replacing it while the clock is paused keeps that
    // release out of the removal time.
    table = Table();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Removal of every item from inside a walk of the table, the form the sets use.
void BM_RemoveDuringWalk(benchmark::State& state) {
  const auto keys = Keys<uint64_t>(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    StableHashSet<uint64_t> set;
    for (uint64_t key : keys) {
      set.Insert(key);
    }
    state.ResumeTiming();
    // The key is taken by value because the item it came from is erased within the same call.
    // There is no Absl counterpart: erasing the current element inside a range-for over
    // flat_hash_set invalidates the iterator the loop is about to advance.
    set.ForEach([&](uint64_t key) { set.Erase(key); });
    benchmark::DoNotOptimize(set);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <class Table>
void BM_MemoryPerItem(benchmark::State& state) {
  using K = typename Table::Key;
  const auto keys = Keys<K>(static_cast<size_t>(state.range(0)));
  double perItem = 0;
  for (auto _ : state) {
    const int64_t before = liveBytes.load();
    {
      Table table;
      for (const K& key : keys) {
        table.Insert(key);
      }
      // Read while the table is still alive. The keys were allocated before the first reading and
      // the table object itself is on the stack, so the difference is what the table put on the
      // heap, including slots left free by its growth.
      perItem = static_cast<double>(liveBytes.load() - before) / static_cast<double>(keys.size());
      benchmark::DoNotOptimize(table);
    }
  }
  state.counters["bytes_per_item"] = perItem;
}

// A million Adaptive sets of 28-byte strings, sized like IP-set ID sets: 70% with 0 to 2
// items, 25% with 3 to 16, 5% with 17 to 200. Reports heap bytes per set.
void BM_AdaptiveMemoryPerSet(benchmark::State& state) {
  const size_t sets = static_cast<size_t>(state.range(0));
  // A fixed seed gives the same sequence of sizes and items in each run, so results can be
  // compared.
  std::mt19937 rng(7);
  std::vector<std::string> items;
  for (int i = 0; i < 400; ++i) {
    std::string item = "s:" + std::to_string(1000 + i);
    item.resize(28, 'x');  // distinct, 28 bytes: past the short-string buffer, like IP-set IDs
    items.push_back(std::move(item));
  }
  double perSet = 0;
  for (auto _ : state) {
    const int64_t before = liveBytes.load();
    // Allocated after the first reading, so the Adaptive objects themselves count towards the
    // bytes per set, even for sets that stay empty.
    std::vector<Adaptive<std::string>> all(sets);
    for (Adaptive<std::string>& set : all) {
      const uint32_t bucket = rng() % 100;
      // The remainders give the inclusive ranges 0 to 2, 3 to 16 and 17 to 200. A bucket of 80
      // with a next draw of 15 gives 3 + 15 % 14 = 4 items.
      const uint32_t size = bucket < 70 ? rng() % 3 : bucket < 95 ? 3 + rng() % 14 : 17 + rng() % 184;
      // A repeated draw leaves Len unchanged and is simply drawn again. This ends only because the
      // pool of 400 items exceeds the largest size, 200; even then at least half of the draws are
      // new.
      while (set.Len() < size) {
        set.Add(items[rng() % items.size()]);
      }
    }
    perSet = static_cast<double>(liveBytes.load() - before) / static_cast<double>(sets);
    benchmark::DoNotOptimize(all);
  }
  state.counters["bytes_per_set"] = perSet;
}

// One Add and one Discard that cross the 16/17 boundary: a conversion each.
void BM_AdaptiveToggle(benchmark::State& state) {
  Adaptive<std::string> set;
  for (int i = 0; i < 16; ++i) {
    set.Add("item-" + std::to_string(i));
  }
  const std::string extra = "item-extra";
  for (auto _ : state) {
    // The extra name matches none of the 16 stored ones, so Add reaches 17 and Discard returns to
    // 16, leaving each iteration the same starting state.
    set.Add(extra);
    set.Discard(extra);
  }
  state.SetItemsProcessed(state.iterations() * 2);
}

// Times one successful lookup, one Add and one Discard at a fixed size, hence three items per
// iteration. The size must be at least 1, because the lookup indexes items[size / 2].
void BM_AdaptiveSmallOps(benchmark::State& state) {
  const int64_t size = state.range(0);
  Adaptive<std::string> set;
  std::vector<std::string> items;
  for (int64_t i = 0; i < size; ++i) {
    items.push_back("item-" + std::to_string(i));
    set.Add(items.back());
  }
  const std::string extra = "item-extra";
  for (auto _ : state) {
    benchmark::DoNotOptimize(set.Contains(items[static_cast<size_t>(size) / 2]));
    set.Add(extra);
    set.Discard(extra);
  }
  state.SetItemsProcessed(state.iterations() * 3);
}

// IterUnion over n Typed sets of 10,000 items each, half of every set shared with the
// next: ns per offered item, across the switch from membership tests (up to 4 sets) to a
// seen-set (5 and more).
void BM_IterUnion(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  std::vector<Typed<uint64_t>> sets;
  for (size_t i = 0; i < n; ++i) {
    Typed<uint64_t> set = New<uint64_t>();
    for (uint64_t k = 0; k < 10000; ++k) {
      // Set i covers n from i * 5000 to i * 5000 + 9999, so set 0 and set 1 share 5000 to 9999.
      // The union of n sets has 5000 * (n + 1) distinct keys, 15,000 for two sets.
      set.Add(MakeKey<uint64_t>(i * 5000 + k));
    }
    sets.push_back(std::move(set));
  }
  // The pointers are taken only once the vector is complete, since a later push_back could move
  // the sets and leave them dangling.
  std::vector<Set<uint64_t>*> list;
  for (Typed<uint64_t>& set : sets) {
    list.push_back(&set);
  }
  size_t offered = 0;
  for (auto _ : state) {
    IterUnion(list, [&](const uint64_t&) {
      ++offered;
      return true;
    });
  }
  // The callback has already counted across the iterations, so this total is not multiplied by
  // their number.
  state.SetItemsProcessed(static_cast<int64_t>(offered));
}

// Expands to the six sizes 10, 100, 1,000 and so on up to 1,000,000. The multiplier has to be set
// before Range, which uses it at once.
#define NEROVA_SET_SIZES RangeMultiplier(10)->Range(10, 1000000)

BENCHMARK_TEMPLATE(BM_Insert, Stable<uint64_t>)->NEROVA_SET_SIZES;
BENCHMARK_TEMPLATE(BM_Insert, Absl<uint64_t>)->NEROVA_SET_SIZES;
BENCHMARK_TEMPLATE(BM_Insert, Stable<std::string>)->NEROVA_SET_SIZES;
BENCHMARK_TEMPLATE(BM_Insert, Absl<std::string>)->NEROVA_SET_SIZES;
BENCHMARK_TEMPLATE(BM_Lookup, Stable<uint64_t>)->NEROVA_SET_SIZES;
BENCHMARK_TEMPLATE(BM_Lookup, Absl<uint64_t>)->NEROVA_SET_SIZES;
BENCHMARK_TEMPLATE(BM_Lookup, Stable<std::string>)->NEROVA_SET_SIZES;
BENCHMARK_TEMPLATE(BM_Lookup, Absl<std::string>)->NEROVA_SET_SIZES;
BENCHMARK_TEMPLATE(BM_Walk, Stable<uint64_t>)->NEROVA_SET_SIZES;
BENCHMARK_TEMPLATE(BM_Walk, Absl<uint64_t>)->NEROVA_SET_SIZES;
BENCHMARK_TEMPLATE(BM_Remove, Stable<uint64_t>)->NEROVA_SET_SIZES;
BENCHMARK_TEMPLATE(BM_Remove, Absl<uint64_t>)->NEROVA_SET_SIZES;
BENCHMARK(BM_RemoveDuringWalk)->NEROVA_SET_SIZES;
// One iteration is enough here, because the figure is a byte count and not a time.
BENCHMARK_TEMPLATE(BM_MemoryPerItem, Stable<uint64_t>)->NEROVA_SET_SIZES->Iterations(1);
BENCHMARK_TEMPLATE(BM_MemoryPerItem, Absl<uint64_t>)->NEROVA_SET_SIZES->Iterations(1);
BENCHMARK_TEMPLATE(BM_MemoryPerItem, Stable<std::string>)->NEROVA_SET_SIZES->Iterations(1);
BENCHMARK_TEMPLATE(BM_MemoryPerItem, Absl<std::string>)->NEROVA_SET_SIZES->Iterations(1);
BENCHMARK(BM_AdaptiveMemoryPerSet)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AdaptiveToggle);
BENCHMARK(BM_IterUnion)->Arg(2)->Arg(4)->Arg(5)->Arg(8);
// At 16 the extra item crosses the conversion boundary as in BM_AdaptiveToggle; 2 and 8 stay below
// it and 40 stays above.
BENCHMARK(BM_AdaptiveSmallOps)->Arg(2)->Arg(8)->Arg(16)->Arg(40);

}  // namespace
}  // namespace nerova::set
