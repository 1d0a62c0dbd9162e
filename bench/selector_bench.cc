// bench/selector_bench.cc: parsing and evaluating label selectors.
//
//   build/bench/nerova_bench_selector --benchmark_min_time=0.2
//
// The workload is 1,000 selectors from a seeded generator shaped like policy selectors (1 to 8
// terms mixing ==, !=, in {up to 8 values}, has(), !, && and ||, nested up to 3 deep, over 200
// label names x 50 values) and 10,000 interned label sets of 5 to 20 labels drawn from the
// same names and values. Counters:
//   items_per_second  selectors parsed / validated, or evaluations, per second
//   allocs_per_item   heap allocations per evaluation (bench/allocation_counter.h);
//                     EvaluateLabels fails the run unless it is 0
//   match_ratio       the share of evaluations that matched (the workload is not trivial)
// Also: evaluation through a plain std::map (which interns every value it finds), the
// restrictions cache on a hit and on a miss, and the restrictions of a long || chain.

#include "bench/allocation_counter.h"
#include "lib/selector/selector.h"
#include "lib/std/uniquelabels/map.h"
#include "lib/std/uniquestr/uniquestr.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace nerova::selector {
namespace {

namespace uniquelabels = stdx::uniquelabels;

constexpr int kSelectors = 1000;
constexpr int kLabelSets = 10000;
constexpr int kKeys = 200;
constexpr int kValues = 50;

std::string Key(int k) { return "app.example.org/key-" + std::to_string(k); }
std::string Val(int v) { return "value-" + std::to_string(v); }

class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}
  int Below(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }

  // Keys are skewed towards the first few, as real selectors favour a handful of labels.
  int SomeKey() { return Below(4) == 0 ? Below(kKeys) : Below(12); }
  int SomeValue() { return Below(3) == 0 ? Below(kValues) : Below(6); }

  std::string Term() {
    std::string out = Below(6) == 0 ? "!" : "";
    switch (Below(5)) {
      case 0:
        return out + "has(" + Key(SomeKey()) + ")";
      case 1: {
        std::string set = Key(SomeKey()) + (Below(4) == 0 ? " not in {" : " in {");
        for (int n = 1 + Below(8); n > 0; --n) {
          set += "'" + Val(SomeValue()) + "'" + (n > 1 ? ", " : "");
        }
        return out + set + "}";
      }
      case 2:
        return out + Key(SomeKey()) + " != '" + Val(SomeValue()) + "'";
      default:
        return out + Key(SomeKey()) + " == '" + Val(SomeValue()) + "'";
    }
  }
  std::string Expr(int terms, int depth) {
    std::string out;
    while (terms > 0) {
      const int here = depth < 3 && terms > 2 && Below(3) == 0 ? 2 + Below(terms - 1) : 1;
      if (!out.empty()) {
        out += Below(3) == 0 ? " || " : " && ";
      }
      out += here == 1 ? Term() : "(" + Expr(here, depth + 1) + ")";
      terms -= here;
    }
    return out;
  }

 private:
  std::mt19937_64 rng_;
};

const std::vector<std::string>& Texts() {
  static const std::vector<std::string> texts = [] {
    Generator gen(42);
    std::vector<std::string> out;
    for (int i = 0; i < kSelectors; ++i) {
      out.push_back(gen.Expr(1 + gen.Below(8), 0));
    }
    return out;
  }();
  return texts;
}

const std::vector<SelectorPtr>& Selectors() {
  static const std::vector<SelectorPtr> selectors = [] {
    std::vector<SelectorPtr> out;
    for (const std::string& text : Texts()) {
      out.push_back(*Parse(text));
    }
    return out;
  }();
  return selectors;
}

const std::vector<std::map<std::string, std::string>>& PlainLabelSets() {
  static const std::vector<std::map<std::string, std::string>> sets = [] {
    Generator gen(7);
    std::vector<std::map<std::string, std::string>> out;
    for (int i = 0; i < kLabelSets; ++i) {
      std::map<std::string, std::string> labels;
      for (int n = 5 + gen.Below(16); n > 0; --n) {
        labels[Key(gen.SomeKey())] = Val(gen.SomeValue());
      }
      out.push_back(std::move(labels));
    }
    return out;
  }();
  return sets;
}

// An interned label set as a label source.
class MapLabels final : public Labels {
 public:
  explicit MapLabels(uniquelabels::Map map) : map_(std::move(map)) {}
  std::optional<Handle> GetHandle(Handle name) const override { return map_.GetHandle(name); }

 private:
  uniquelabels::Map map_;
};

const std::vector<MapLabels>& InternedLabelSets() {
  static const std::vector<MapLabels> sets = [] {
    std::vector<MapLabels> out;
    out.reserve(kLabelSets);
    for (const auto& plain : PlainLabelSets()) {
      out.emplace_back(uniquelabels::Make(plain));
    }
    return out;
  }();
  return sets;
}

void BM_Parse(benchmark::State& state) {
  const auto& texts = Texts();
  size_t bytes = 0;
  for (const std::string& text : texts) {
    bytes += text.size();
  }
  for (auto _ : state) {
    for (const std::string& text : texts) {
      auto sel = Parse(text);
      benchmark::DoNotOptimize(sel);
    }
  }
  state.SetItemsProcessed(state.iterations() * kSelectors);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Parse);

void BM_Validate(benchmark::State& state) {
  const auto& texts = Texts();
  for (auto _ : state) {
    for (const std::string& text : texts) {
      auto valid = Validate(text, 100);
      benchmark::DoNotOptimize(valid);
    }
  }
  state.SetItemsProcessed(state.iterations() * kSelectors);
}
BENCHMARK(BM_Validate);

// Every selector against a stride of label sets, so each iteration covers all 1,000 selectors.
template <class Eval>
void EvaluateLoop(benchmark::State& state, Eval&& eval) {
  const auto& selectors = Selectors();
  int64_t matches = 0;
  int64_t evaluations = 0;
  size_t set = 0;
  const uint64_t before = bench::AllocationsOnThisThread();
  for (auto _ : state) {
    for (const SelectorPtr& sel : selectors) {
      set = (set + 7919) % kLabelSets;
      matches += eval(*sel, set) ? 1 : 0;
    }
    evaluations += kSelectors;
  }
  const uint64_t allocated = bench::AllocationsOnThisThread() - before;
  state.SetItemsProcessed(evaluations);
  state.counters["allocs_per_item"] = static_cast<double>(allocated) / static_cast<double>(evaluations);
  state.counters["match_ratio"] = static_cast<double>(matches) / static_cast<double>(evaluations);
  state.counters["allocs"] = static_cast<double>(allocated);
}

void BM_EvaluateLabels(benchmark::State& state) {
  const auto& sets = InternedLabelSets();
  EvaluateLoop(state, [&](const Selector& sel, size_t i) { return sel.EvaluateLabels(sets[i]); });
  if (state.counters["allocs"] != 0) {
    state.SkipWithError("EvaluateLabels allocated");
  }
}
BENCHMARK(BM_EvaluateLabels);

void BM_EvaluatePlainMap(benchmark::State& state) {
  const auto& sets = PlainLabelSets();
  EvaluateLoop(state, [&](const Selector& sel, size_t i) { return sel.Evaluate(sets[i]); });
}
BENCHMARK(BM_EvaluatePlainMap);

void BM_LabelRestrictionsHit(benchmark::State& state) {
  const SelectorPtr& sel = Selectors()[3];
  for (auto _ : state) {
    benchmark::DoNotOptimize(sel->LabelRestrictions());
  }
}
BENCHMARK(BM_LabelRestrictionsHit);

void BM_LabelRestrictionsMiss(benchmark::State& state) {
  const auto& selectors = Selectors();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(selectors[i]->LabelRestrictions());
    i = (i + 1) % selectors.size();
  }
}
BENCHMARK(BM_LabelRestrictionsMiss);

// The restrictions of one long || chain of set tests on a single label (the value lists are
// united operand by operand); the argument is the number of operands.
void BM_LabelRestrictionsWideOr(benchmark::State& state) {
  std::string text;
  for (int64_t i = 0; i < state.range(0); ++i) {
    text += (i == 0 ? "" : " || ") + std::string("a in {'v") + std::to_string(i) + "', 'w'}";
  }
  const SelectorPtr sel = *Parse(text);
  for (auto _ : state) {
    benchmark::DoNotOptimize(sel->Root()->LabelRestrictions());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LabelRestrictionsWideOr)->Arg(1000)->Arg(10000);

}  // namespace
}  // namespace nerova::selector
