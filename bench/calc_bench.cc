// bench/calc_bench.cc: the front of the calculation graph at cluster scale.
//
//   build/bench/nerova_bench_calc --benchmark_min_time=1
//
// The workload, from a seeded generator: 500 local workload endpoints in 50 namespaces, each
// with its namespace and service-account profiles (the namespace profile carries a team
// label), and 10,000 policy selectors shaped like converted policies: 6,000 on one app value of
// 2,000 within a namespace, 2,000 on an inherited namespace label, 1,500 on a set of three app
// values, 400 has(tier), 100 all(). Figures (time per iteration):
//   BM_InheritIndexEndpointChange       one endpoint's labels changed, matched against every
//                                       selector, callbacks included
//   BM_ActiveRulesCalculatorPolicyUpdate one stored policy updated with new rules: the stored
//                                       copy decoded (JSON in Snappy) and compared, the new one
//                                       stored, its selector parsed and matched against every
//                                       local endpoint, the scanner told
//   BM_PolicySorterSorted/20/3000       Sorted() over 20 tiers holding 3,000 policies
// Lines are formatted at info level as in production and written nowhere.

#include "bench/allocation_counter.h"
#include "lib/backend/api/syncer.h"
#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/policy_key.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/values.h"
#include "lib/selector/selector.h"
#include "lib/std/uniquelabels/map.h"
#include "platform/log/log.h"
#include "tovak/calc/active_rules_calculator.h"
#include "tovak/calc/policy_sorter.h"
#include "tovak/labelindex/inherit_index.h"

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

namespace model = backend::model;
namespace log = platform::log;
using backend::api::Update;
using Labels = std::map<std::string, std::string>;

// Synthetic endpoints, profiles and policies are loaded into the label index, the rule calculator
// and the policy sorter, and then one operation on each is timed. The two update benchmarks
// prepare two variants of every input before the clock starts and alternate between them by round,
// so that each timed update carries a real change. They also read the thread's allocation count
// just before the loop and report the difference just after it. The sorter benchmark only reads,
// repeating its query on unchanged data.
constexpr int kEndpoints = 500;
constexpr int kNamespaces = 50;
constexpr int kSelectors = 10000;
constexpr int kApps = 2000;

// Changes the process-wide logger, so each benchmark calls it for itself and gives the same
// figures when run alone through a filter.
void QuietLogs() {
  log::StandardLogger().SetOutput(std::make_shared<log::NullWriter>());
  log::SetLevel(log::Level::kInfo);
}

// Wraps around, so endpoint 57 falls into ns-7 and the 500 endpoints spread evenly, ten to a
// namespace.
std::string Ns(int i) { return "ns-" + std::to_string(i % kNamespaces); }
std::string App(int i) { return "v" + std::to_string(i % kApps); }

std::vector<std::string> Selectors() {
  // The fixed seed gives both callers the same list. All kinds of selector draw from this one
  // generator, so an added or removed draw changes every random selector after it.
  std::mt19937 rng(7);
  // Yields 0 to n - 1; n must be positive.
  auto below = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::vector<std::string> out;
  out.reserve(kSelectors);
  for (int i = 0; i < kSelectors; ++i) {
    // The bounds in this chain are cumulative, so the size of a group is the difference between
    // neighbors: 9500 - 8000 = 1,500 set selectors. Changing one bound resizes two groups.
    if (i < 6000) {
      out.push_back("(nerova.dev/orchestrator == 'k8s' && app == '" + App(below(kApps)) +
                    "') && nerova.dev/namespace == '" + Ns(below(kNamespaces)) + "'");
    } else if (i < 8000) {
      // Endpoints do not carry this label themselves; they inherit it from their namespace
      // profile. With 50 namespaces over 20 teams, t0 to t9 cover three namespaces (30 endpoints)
      // and t10 to t19 two (20 endpoints).
      out.push_back("pnns.team == 't" + std::to_string(below(20)) + "'");
    } else if (i < 9500) {
      // The three draws are independent, so a set can name the same value twice.
      out.push_back("app in {'" + App(below(kApps)) + "', '" + App(below(kApps)) + "', '" + App(below(kApps)) + "'}");
    } else if (i < 9900) {
      // Matches the 50 endpoints whose number is a multiple of ten, the ones EndpointLabels gives
      // a tier.
      out.push_back("has(tier)");
    } else {
      out.push_back("all()");
    }
  }
  return out;
}

model::WorkloadEndpointKey Wep(int i) {
  // The endpoint number in the workload ID keeps keys unique although namespaces repeat: 7 and 57
  // become ns-7/pod-7 and ns-7/pod-57.
  return model::WorkloadEndpointKey{.hostname = "node-a", .orchestratorID = "k8s",
                                    .workloadID = Ns(i) + "/pod-" + std::to_string(i), .endpointID = "eth0"};
}

Labels EndpointLabels(int i, int variant) {
  // Steps of four keep the app values of all endpoints and both variants apart: endpoint 3 moves
  // from v12 to v13, endpoint 4 from v16 to v17. Values such as v14 belong to no endpoint, so many
  // app selectors match nothing.
  Labels labels{{"app", App(i * 4 + variant)},
                {"nerova.dev/namespace", Ns(i)},
                {"nerova.dev/orchestrator", "k8s"},
                {"pod-template-hash", std::to_string(i * 7919 + variant)}};
  if (i % 10 == 0) {
    labels["tier"] = "backend";
  }
  return labels;
}

// Only the kns profile is given labels by the benchmarks; the ksa one is a parent without any.
std::vector<std::string> Profiles(int i) { return {"kns." + Ns(i), "ksa." + Ns(i) + ".default"}; }

void BM_InheritIndexEndpointChange(benchmark::State& state) {
  QuietLogs();
  int64_t matches = 0;
  // The first callback reports a match that begins and the second one that ends, so matches holds
  // the number of matches in force.
  labelindex::InheritIndex<std::string, EndpointKey> index(
      [&](const std::string&, const EndpointKey&) { ++matches; },
      [&](const std::string&, const EndpointKey&) { --matches; });
  for (int n = 0; n < kNamespaces; ++n) {
    index.UpdateParentLabels("kns." + Ns(n), Labels{{"pnns.team", "t" + std::to_string(n % 20)}});
  }
  const std::vector<std::string> texts = Selectors();
  for (int s = 0; s < kSelectors; ++s) {
    // The parse result is dereferenced directly, so every text from Selectors() has to be valid.
    index.UpdateSelector("sel-" + std::to_string(s), *selector::Parse(texts[s]));
  }
  // Both label sets are built ahead, which keeps their construction out of the time and the
  // allocation count.
  std::vector<stdx::uniquelabels::Map> variants[2];
  for (int i = 0; i < kEndpoints; ++i) {
    variants[0].push_back(stdx::uniquelabels::Make(EndpointLabels(i, 0)));
    variants[1].push_back(stdx::uniquelabels::Make(EndpointLabels(i, 1)));
    index.UpdateLabels(Wep(i), variants[0][i], Profiles(i));
  }
  int i = 0;
  // The index was loaded with variant 0, so the first pass has to send variant 1. Starting at 0
  // would spend the first 500 iterations resending labels the index already holds.
  int round = 1;
  const uint64_t before = bench::AllocationsOnThisThread();
  for (auto _ : state) {
    index.UpdateLabels(Wep(i), variants[round % 2][i], Profiles(i));
    if (++i == kEndpoints) {
      i = 0;
      ++round;
    }
  }
  // Comes first after the loop, since any allocation made before this call would be counted as
  // part of the operations.
  bench::ReportAllocationsPerOp(state, before);
  state.counters["matches"] = static_cast<double>(matches);
}
BENCHMARK(BM_InheritIndexEndpointChange)->Unit(benchmark::kMicrosecond);

// Accepts the calculator's callbacks and does no work, so the cost of a real rule scanner is not
// in the figure.
class NullScanner final : public RuleScannerInterface {
 public:
  void OnPolicyActive(const model::PolicyKey&, const model::Policy& p) override { benchmark::DoNotOptimize(&p); }
  void OnPolicyInactive(const model::PolicyKey&) override {}
  void OnProfileActive(const model::ProfileRulesKey&, const model::ProfileRules&) override {}
  void OnProfileInactive(const model::ProfileRulesKey&) override {}
};

template <class T>
Update Put(model::Key key, T value) {
  Update u;
  u.key = std::move(key);
  u.value = model::Value::Make(std::move(value));
  // Used for first-time keys as well: setup and timed updates have the same update type.
  u.updateType = backend::api::UpdateType::kUpdated;
  return u;
}

// A converted namespaced policy of two inbound rules and one outbound rule.
model::Policy MakePolicy(const std::string& selector, int variant) {
  model::Policy p;
  p.namespaceName = "ns-1";
  p.tier = "default";
  p.order = 1000;
  p.selector = selector;
  // The variant decides only this action, deny for 0 and allow for 1. The selector stays the same,
  // so an update changes the rules but not which endpoints the policy matches.
  model::Rule in{.action = variant % 2 ? "allow" : "deny"};
  in.protocol = api::numorstring::Protocol::FromName("tcp");
  in.srcSelector = "(nerova.dev/namespace == 'ns-1') && (role == 'frontend')";
  in.dstPorts = std::vector<api::numorstring::Port>{api::numorstring::Port::Single(8080)};
  in.originalSrcSelector = "role == 'frontend'";
  // The copy keeps the action, protocol, port and original selector, so both inbound rules change
  // with the variant.
  model::Rule in2 = in;
  in2.srcSelector = "(pnns.team == \"t1\") && (nerova.dev/orchestrator == 'k8s')";
  model::Rule out{.action = "allow"};
  out.dstSelector = "(nerova.dev/namespace == 'ns-1') && (has(tier))";
  p.inboundRules = std::vector<model::Rule>{in, in2};
  p.outboundRules = std::vector<model::Rule>{out};
  p.types = std::vector<std::string>{"ingress", "egress"};
  return p;
}

void BM_ActiveRulesCalculatorPolicyUpdate(benchmark::State& state) {
  QuietLogs();
  // Declared before the calculator, which is given a pointer to it, so that it is destroyed after
  // it.
  NullScanner scanner;
  ActiveRulesCalculator arc;
  arc.SetRuleScanner(&scanner);
  for (int n = 0; n < kNamespaces; ++n) {
    api::Profile profile;
    profile.spec.labelsToApply = Labels{{"pnns.team", "t" + std::to_string(n % 20)}};
    arc.OnUpdate(Put(model::ResourceKey{.name = "kns." + Ns(n), .namespaceName = "", .kind = "Profile"}, profile));
  }
  for (int i = 0; i < kEndpoints; ++i) {
    model::WorkloadEndpoint wep;
    wep.state = "active";
    wep.labels = stdx::uniquelabels::Make(EndpointLabels(i, 0));
    wep.profileIDs = Profiles(i);
    arc.OnUpdate(Put(Wep(i), wep));
  }
  const std::vector<std::string> texts = Selectors();
  std::vector<Update> updates[2];
  for (int s = 0; s < kSelectors; ++s) {
    model::PolicyKey key{.name = "pol-" + std::to_string(s), .namespaceName = "ns-1", .kind = "NetworkPolicy"};
    // The key is passed as a copy, so both variants share it and the second updates the policy
    // stored by the first.
    updates[0].push_back(Put(key, MakePolicy(texts[s], 0)));
    updates[1].push_back(Put(key, MakePolicy(texts[s], 1)));
    arc.OnUpdate(updates[0].back());
  }
  int s = 0;
  // As in the index benchmark, variant 0 is already stored, so the first pass of 10,000 updates
  // sends variant 1 and later passes alternate.
  int round = 1;
  const uint64_t before = bench::AllocationsOnThisThread();
  for (auto _ : state) {
    arc.OnUpdate(updates[round % 2][s]);
    if (++s == kSelectors) {
      s = 0;
      ++round;
    }
  }
  bench::ReportAllocationsPerOp(state, before);
  // Neither selectors nor endpoints change in the loop, so this count does not depend on the
  // number of iterations.
  state.counters["active_policies"] = static_cast<double>(arc.NumActivePolicies());
}
BENCHMARK(BM_ActiveRulesCalculatorPolicyUpdate)->Unit(benchmark::kMicrosecond);

void BM_PolicySorterSorted(benchmark::State& state) {
  QuietLogs();
  const int tiers = static_cast<int>(state.range(0));
  const int policies = static_cast<int>(state.range(1));
  PolicySorter sorter;
  std::mt19937 rng(11);
  for (int t = 0; t < tiers; ++t) {
    sorter.OnUpdate(Put(model::TierKey{.name = "tier-" + std::to_string(t)},
                        model::Tier{.order = static_cast<double>(t * 10), .defaultAction = "Deny"}));
  }
  for (int p = 0; p < policies; ++p) {
    model::Policy policy;
    // Deals the policies out in turn: 3,000 over 20 tiers makes 150 in each, or about three for
    // each of the 50 possible orders.
    policy.tier = "tier-" + std::to_string(p % tiers);
    policy.order = static_cast<double>(rng() % 50);  // many ties, so the name comparison runs
    sorter.UpdatePolicy(model::PolicyKey{.name = "pol-" + std::to_string(p), .namespaceName = Ns(p), .kind = "NetworkPolicy"},
                        ExtractPolicyMetadata(policy));
  }
  size_t seen = 0;
  for (auto _ : state) {
    for (const TierInfo* tier : sorter.Sorted()) {
      // Adding up the sizes makes use of every returned tier, and the sum is kept alive after the
      // loop so that the calls cannot be optimized away.
      seen += tier->OrderedPolicies().size();
    }
  }
  benchmark::DoNotOptimize(seen);
  // An item is one policy, so the reported rate is policies per second and not calls per second.
  state.SetItemsProcessed(state.iterations() * policies);
}
BENCHMARK(BM_PolicySorterSorted)->Args({20, 3000})->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nerova::tovak::calc
