// Resource validation with the schema layer of the embedded definitions on (warm) and off, on a
// global network set of 100,000 nets, a policy of 100 rules of 4 nets each and a full agent
// configuration; and the first use of one kind after the layer is switched on: µs and heap
// allocations per operation.

#include "api/network_policy.h"
#include "api/network_set.h"
#include "api/tovak_configuration.h"
#include "api/tovak_configuration_testing.h"
#include "bench/allocation_counter.h"
#include "lib/validator/v3/validator.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

namespace nerova::bench {
namespace {

api::GlobalNetworkSet LargeSet() {
  api::GlobalNetworkSet set{.metadata = {.name = "large"}};
  std::vector<std::string> nets;
  nets.reserve(100000);
  for (int i = 0; i < 100000; ++i) {
    nets.push_back(fmt::format("10.{}.{}.0/24", (i >> 8) & 255, i & 255));
  }
  set.spec.nets = std::move(nets);
  return set;
}

api::GlobalNetworkPolicy RulePolicy() {
  api::GlobalNetworkPolicy policy{.metadata = {.name = "default.rules"}};
  policy.spec.tier = "default";
  policy.spec.selector = "all()";
  std::vector<api::Rule> rules;
  for (int i = 0; i < 100; ++i) {
    api::Rule rule{.action = "Allow"};
    rule.source.nets = std::vector<std::string>{fmt::format("10.{}.0.0/16", i), fmt::format("11.{}.0.0/16", i),
                                                fmt::format("12.{}.0.0/16", i), fmt::format("13.{}.0.0/16", i)};
    rules.push_back(std::move(rule));
  }
  policy.spec.ingress = std::move(rules);
  return policy;
}

api::TovakConfiguration FullConfiguration() {
  return {.metadata = {.name = "default"}, .spec = api::tovak_testing::FullTovakConfigurationSpec()};
}

template <class T>
void Run(benchmark::State& state, const T& object, bool on) {
  validator::v3::SetCRDValidationEnabled(on);
  T warm = object;
  (void)validator::v3::Validate(warm);
  const uint64_t before = AllocationsOnThisThread();
  for (auto _ : state) {
    state.PauseTiming();
    T copy = object;
    state.ResumeTiming();
    benchmark::DoNotOptimize(validator::v3::Validate(copy));
  }
  ReportAllocationsPerOp(state, before);
  validator::v3::SetCRDValidationEnabled(false);
}

void BM_ValidateLargeSet(benchmark::State& state) { Run(state, LargeSet(), state.range(0) != 0); }
void BM_ValidatePolicy(benchmark::State& state) { Run(state, RulePolicy(), state.range(0) != 0); }
void BM_ValidateAgentConfiguration(benchmark::State& state) { Run(state, FullConfiguration(), state.range(0) != 0); }

// Off then on installs a fresh registry: the next Validate decodes the definitions and
// compiles the pool's schema.
void BM_FirstUseOfOneKind(benchmark::State& state) {
  const api::GlobalNetworkSet small{.metadata = {.name = "small"},
                                    .spec = {.nets = std::vector<std::string>{"10.0.0.0/8"}}};
  const uint64_t before = AllocationsOnThisThread();
  for (auto _ : state) {
    state.PauseTiming();
    validator::v3::SetCRDValidationEnabled(false);
    validator::v3::SetCRDValidationEnabled(true);
    api::GlobalNetworkSet copy = small;
    state.ResumeTiming();
    benchmark::DoNotOptimize(validator::v3::Validate(copy));
  }
  ReportAllocationsPerOp(state, before);
  validator::v3::SetCRDValidationEnabled(false);
}

BENCHMARK(BM_ValidateLargeSet)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ValidatePolicy)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ValidateAgentConfiguration)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstUseOfOneKind)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nerova::bench
