// The definitions' rule expressions of a global network policy, evaluated on its generic form:
// a policy of 100 rules and the policy at the schema's limits (1,024 ingress and 1,024 egress
// rules, 256 nets and 256 notNets on each side, selectors of 1,024 characters). Beside them, as
// the floor, the landed check tables run on the same records. µs per evaluation of every rule
// and the cost units spent.

#include "api/network_policy.h"
#include "api/rule.h"
#include "lib/validator/v3/crd_registry_internal.h"
#include "platform/cel/rules.h"
#include "platform/crd/schema.h"
#include "platform/crd/value.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>

namespace nerova::bench {
namespace {

namespace cel = platform::cel;
namespace crd = platform::crd;
namespace v3 = validator::v3::internal;

api::EntityRule Side(int rule, int nets, const std::string& selector) {
  api::EntityRule side;
  std::vector<std::string> in, out;
  for (int i = 0; i < nets; ++i) {
    in.push_back(fmt::format("10.{}.{}.0/24", rule % 250, i));
    out.push_back(fmt::format("11.{}.{}.0/24", rule % 250, i));
  }
  side.nets = std::move(in);
  // Only the policy at the limits gets notNets; the 100-rule policy passes exactly 4 nets and
  // leaves the field unset.
  if (nets > 4) {
    side.notNets = std::move(out);
  }
  side.selector = selector;
  side.notSelector = selector;
  return side;
}

api::GlobalNetworkPolicy MakePolicy(int rules, int nets, size_t selectorLength) {
  api::GlobalNetworkPolicy policy{.metadata = {.name = "default.bench"}};
  // A nonzero selectorLength must be at least 8, because the subtraction is unsigned and would
  // wrap. Zero leaves the sides' selectors empty, and the policy's own selector becomes all().
  const std::string selector = selectorLength > 0 ? "x == '" + std::string(selectorLength - 8, 'a') + "'" : "";
  policy.spec.tier = "default";
  policy.spec.selector = selector.empty() ? "all()" : selector;
  std::vector<api::Rule> list;
  for (int i = 0; i < rules; ++i) {
    api::Rule rule{.action = "Allow"};
    rule.protocol = api::numorstring::Protocol::FromName("TCP");
    rule.source = Side(i, nets, selector);
    rule.destination = Side(i, nets, selector);
    list.push_back(std::move(rule));
  }
  // Copied here, since the same list may be moved into egress below.
  policy.spec.ingress = list;
  if (rules > 100) {
    policy.spec.egress = std::move(list);
  }
  return policy;
}

// Both policies are built on the first call, whichever is asked for, and then shared by reference.
// Callers make that call before their timing loop, so the building isn't measured.
const api::GlobalNetworkPolicy& Policy(int which) {
  static const api::GlobalNetworkPolicy kHundred = MakePolicy(100, 4, 0);
  static const api::GlobalNetworkPolicy kLimits = MakePolicy(1024, 256, 1024);
  return which == 0 ? kHundred : kLimits;
}

// The policy's generic form with its defaults, as the schema layer evaluates it.
crd::Value Generic(const api::GlobalNetworkPolicy& policy, const crd::Schema& structural) {
  const v3::RecordCodec* codec = v3::CodecOf("GlobalNetworkPolicy");
  Result<std::string> json = codec->encode(&policy);
  // A failed encode is carried into value, so the one check below covers both encoding and
  // parsing.
  Result<crd::Value> value = json ? crd::ParseJson(*json) : Result<crd::Value>(json.error());
  if (!value) {
    std::abort();
  }
  crd::NormalizeNumbers(*value);
  crd::ApplyDefaults(structural, *value);
  return std::move(*value);
}

// Takes the schema of the first listed version. A schema that fails to convert doesn't stop the
// loop; with no other match, it ends in the abort below.
std::shared_ptr<const crd::Schema> PolicySchema() {
  auto crds = v3::AllCRDs(v3::EmbeddedCRDSource());
  if (!crds) {
    std::abort();
  }
  for (const crd::CustomResourceDefinition& d : *crds) {
    if (d.names.kind == "GlobalNetworkPolicy") {
      auto schema = crd::ConvertSchema(*d.versions[0].openAPIV3Schema);
      if (schema) {
        return *schema;
      }
    }
  }
  std::abort();
}

void BM_RuleExpressions(benchmark::State& state) {
  static const std::shared_ptr<const crd::Schema> kSchema = PolicySchema();
  // Built from kSchema, so it must be declared after it. Both statics serve every run, which keeps
  // compiling the rules out of the timings.
  static const std::shared_ptr<const cel::RuleSet> kRules = cel::RuleSet::Build(kSchema, {.resourceRoot = true});
  const crd::Value object = Generic(Policy(static_cast<int>(state.range(0))), *kSchema);
  int64_t spent = 0;
  size_t findings = 0;
  for (auto _ : state) {
    findings = kRules->Validate(object, nullptr, cel::kPerObjectBudget, &spent).size();
    benchmark::DoNotOptimize(findings);
  }
  state.counters["cost_units"] = static_cast<double>(spent);
  // Counted after the loop, so this extra pass over the object isn't timed.
  state.counters["evaluations"] = static_cast<double>(kRules->Evaluations(object, nullptr).size());
  state.counters["findings"] = static_cast<double>(findings);
}

// Adds up the failed checks of one direction. An absent list counts as zero, as for the egress of
// the 100-rule policy.
size_t FailedRuleChecks(const std::optional<std::vector<api::Rule>>& rules) {
  size_t failed = 0;
  if (!rules) {
    return failed;
  }
  for (const api::Rule& rule : *rules) {
    failed += api::FailedCheckMessages<api::Rule>(api::kRuleChecks, rule).size();
    failed += api::FailedCheckMessages<api::EntityRule>(api::kEntityRuleChecks, rule.source).size();
    failed += api::FailedCheckMessages<api::EntityRule>(api::kEntityRuleChecks, rule.destination).size();
    // MakePolicy sets neither ICMP field, so in this benchmark the ICMP table is never run.
    for (const std::optional<api::ICMPFields>& icmp : {rule.icmp, rule.notICMP}) {
      if (icmp) {
        failed += api::FailedCheckMessages<api::ICMPFields>(api::kICMPChecks, *icmp).size();
      }
    }
  }
  return failed;
}

// Each rule costs three table runs: the rule, its source and its destination. With the one for the
// spec, that makes 301 runs for 100 rules and 6,145 for the 2,048 rules at the limits.
void BM_CheckTables(benchmark::State& state) {
  const api::GlobalNetworkPolicy& policy = Policy(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    size_t failed = api::FailedCheckMessages<api::GlobalNetworkPolicySpec>(api::kGlobalNetworkPolicyChecks, policy.spec).size();
    failed += FailedRuleChecks(policy.spec.ingress) + FailedRuleChecks(policy.spec.egress);
    benchmark::DoNotOptimize(failed);
  }
}

// 0: 100 rules; 1: the policy at the limits.
BENCHMARK(BM_RuleExpressions)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
// Takes the same arguments as BM_RuleExpressions, so rows with equal arguments measure the same
// policy.
BENCHMARK(BM_CheckTables)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nerova::bench
