// bench/rules_bench.cc: the rule scanner and rule conversion with rule IDs (the IP-set member
// texts of the same binary are in rules_member_text_bench.cc).
//
//   build/bench/nerova_bench_rules --benchmark_min_time=1
//
// The policies come from a seeded generator: each has 10 inbound and 10 outbound rules over a
// pool of 2,000 app selectors, 200 namespace selectors, 40 named ports and 500 services, with
// at most one annotation per rule. Figures:
//   BM_ScanConvertAndIDs/N       N policies made active on a fresh scanner, each one's parsed
//                                rules converted with their rule IDs by the callbacks, as the
//                                event sequencer does: rules/s ("items"), IP sets announced
//                                ("ipsets"), allocations per rule ("allocs_per_op" / 20)
//   BM_ResendOneRuleChanged/N    with N policies active, 10% re-sent with one rule changed
//   BM_UniqueIDCached            the ID of a named-port set asked again: a cached text, no hash
// Lines are formatted at info level as in production and written nowhere.

#include "bench/allocation_counter.h"
#include "lib/backend/model/policy.h"
#include "lib/backend/model/policy_key.h"
#include "platform/log/log.h"
#include "tovak/calc/rule_convert.h"
#include "tovak/calc/rule_scanner.h"
#include "tovak/labelindex/ipsetmember/ipsetmember.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <random>
#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

namespace model = backend::model;
namespace log = platform::log;
namespace ipsetmember = labelindex::ipsetmember;
using api::numorstring::Port;
using api::numorstring::Protocol;

constexpr int kRulesPerDirection = 10;

void QuietLogs() {
  log::StandardLogger().SetOutput(std::make_shared<log::NullWriter>());
  log::SetLevel(log::Level::kInfo);
}

model::Rule RandomRule(std::mt19937& rng, int variant) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  model::Rule r{.action = pick(4) == 0 ? "deny" : "allow"};
  r.protocol = pick(2) == 0 ? Protocol::FromName("TCP") : Protocol::FromName("UDP");
  r.srcSelector = fmt::format("app == 'v{}'", pick(2000));
  if (pick(3) == 0) {
    r.srcSelector = r.srcSelector + fmt::format(" && pnns.team == 't{}'", pick(200));
  }
  r.dstPorts = std::vector<Port>{Port::Single(static_cast<uint16_t>(1000 + pick(100)))};
  if (pick(2) == 0) {
    r.dstPorts->push_back(Port{.minPort = 0, .maxPort = 0, .portName = fmt::format("port-{}", pick(40))});
  }
  if (pick(5) == 0) {
    r.dstService = fmt::format("svc-{}", pick(500));
    r.dstServiceNamespace = "ns";
  }
  if (pick(4) == 0) {
    r.notSrcSelector = "has(legacy)";
  }
  r.metadata = model::RuleMetadata{.annotations = stdx::sortedmap::StringMap{{"rule", std::to_string(variant)}}};
  return r;
}

struct Workload {
  std::vector<model::PolicyKey> keys;
  std::vector<model::Policy> policies;
};

Workload MakePolicies(int n) {
  std::mt19937 rng(42);
  Workload w;
  for (int i = 0; i < n; ++i) {
    w.keys.push_back(model::PolicyKey{.name = "p" + std::to_string(i), .namespaceName = "ns", .kind = "NetworkPolicy"});
    model::Policy p{.tier = "default", .selector = "all()"};
    p.inboundRules.emplace();
    p.outboundRules.emplace();
    for (int r = 0; r < kRulesPerDirection; ++r) {
      p.inboundRules->push_back(RandomRule(rng, r));
      p.outboundRules->push_back(RandomRule(rng, r));
    }
    w.policies.push_back(std::move(p));
  }
  return w;
}

// Converts each report's rules with their IDs, as the event sequencer does when it emits.
class Converter final : public RulesUpdateCallbacks {
 public:
  void OnPolicyActive(const model::PolicyKey& key, const ParsedRules& rules) override {
    auto in = ParsedRulesToProtoRules(rules.inboundRules, "pol-in-default/" + key.name);
    auto out = ParsedRulesToProtoRules(rules.outboundRules, "pol-out-default/" + key.name);
    benchmark::DoNotOptimize(in.data());
    benchmark::DoNotOptimize(out.data());
  }
  void OnPolicyInactive(const model::PolicyKey&) override {}
  void OnProfileActive(const model::ProfileRulesKey&, const ParsedRules&) override {}
  void OnProfileInactive(const model::ProfileRulesKey&) override {}
};

void BM_ScanConvertAndIDs(benchmark::State& state) {
  QuietLogs();
  const Workload w = MakePolicies(static_cast<int>(state.range(0)));
  Converter converter;
  int64_t announced = 0;
  const uint64_t before = bench::AllocationsOnThisThread();
  for (auto _ : state) {
    RuleScanner scanner;
    scanner.SetIPSetCallbacks([&](const IPSetData&) { ++announced; }, [](const IPSetData&) {});
    scanner.SetRulesUpdateCallbacks(&converter);
    for (size_t i = 0; i < w.keys.size(); ++i) {
      scanner.OnPolicyActive(w.keys[i], w.policies[i]);
    }
  }
  const int64_t rules = state.iterations() * state.range(0) * 2 * kRulesPerDirection;
  state.SetItemsProcessed(rules);
  state.counters["ipsets"] = benchmark::Counter(static_cast<double>(announced), benchmark::Counter::kAvgIterations);
  state.counters["ipsets_per_s"] = benchmark::Counter(static_cast<double>(announced), benchmark::Counter::kIsRate);
  state.counters["allocs_per_rule"] =
      static_cast<double>(bench::AllocationsOnThisThread() - before) / static_cast<double>(rules);
}
BENCHMARK(BM_ScanConvertAndIDs)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ResendOneRuleChanged(benchmark::State& state) {
  QuietLogs();
  const Workload w = MakePolicies(static_cast<int>(state.range(0)));
  Converter converter;
  RuleScanner scanner;
  scanner.SetRulesUpdateCallbacks(&converter);
  for (size_t i = 0; i < w.keys.size(); ++i) {
    scanner.OnPolicyActive(w.keys[i], w.policies[i]);
  }
  // Each tenth policy with its fifth inbound rule changed, then back.
  std::mt19937 rng(7);
  std::vector<model::Policy> changed;
  for (size_t i = 0; i < w.policies.size(); i += 10) {
    model::Policy p = w.policies[i];
    (*p.inboundRules)[4] = RandomRule(rng, 99);
    changed.push_back(std::move(p));
  }
  bool flip = false;
  for (auto _ : state) {
    for (size_t j = 0; j < changed.size(); ++j) {
      scanner.OnPolicyActive(w.keys[j * 10], flip ? w.policies[j * 10] : changed[j]);
    }
    flip = !flip;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(changed.size()) * 2 * kRulesPerDirection);
}
BENCHMARK(BM_ResendOneRuleChanged)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_UniqueIDCached(benchmark::State& state) {
  const IPSetData set = IPSetData::ForNamedPort(*selector::Parse("app == 'web'"), ipsetmember::Protocol::kTCP, "http");
  for (auto _ : state) {
    benchmark::DoNotOptimize(set.UniqueID().data());
  }
}
BENCHMARK(BM_UniqueIDCached);

}  // namespace
}  // namespace nerova::tovak::calc
