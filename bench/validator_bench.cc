// bench/validator_bench.cc: the cost of resource validation (the field rules and the struct
// rules; the schema layer stays off).
//
//   BM_ValidateWorkloadEndpoint   a typical pod endpoint: 2 networks, 5 labels, 2 named ports
//   BM_ValidatePolicy/100         a global policy of 100 rules, 4 nets each, selectors and ports
//   BM_ValidateNetworkSet/N       a global network set of N nets (1k, 10k, 100k): linear in N
//   BM_ValidateLegacyPolicy/100   the legacy validator on a v1 policy value of 100 rules, 4 nets
//                                 each, selectors and ports (what the agent's filter checks)
//
// Each reports allocs_per_op (allocations of one Validate, counted per thread).

#include "api/network_policy.h"
#include "api/network_set.h"
#include "api/numorstring/port.h"
#include "api/numorstring/protocol.h"
#include "lib/apis/internalapi/workload_endpoint.h"
#include "bench/allocation_counter.h"
#include "lib/backend/model/policy.h"
#include "lib/validator/v3/validator.h"
#include "vunda/pkg/validator/v1/validator.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace nerova::validator::v3 {
namespace {

namespace internalapi = apis::internalapi;
using api::numorstring::Port;
using api::numorstring::Protocol;

// Builds four kinds of resource in memory and times their validation. The builder functions must
// return objects that pass, because RunWith validates the object once beforehand and skips the
// benchmark if it is rejected. Each benchmark function builds its object ahead of the timed loop,
// so construction enters neither the time nor the allocation count, and the same object is then
// validated in every iteration. Three benchmarks reach Validate through Run, while the legacy
// policy goes straight to RunWith with the v1 validator.
internalapi::WorkloadEndpoint TypicalEndpoint() {
  internalapi::WorkloadEndpoint wep;
  wep.metadata.name = "node--1-k8s-web--7d4f-eth0";
  wep.metadata.namespaceName = "shop";
  wep.metadata.labels = {{"app", "web"},
                         {"tier", "front"},
                         {"version", "v1.2.3"},
                         {"projectnerova.org/namespace", "shop"},
                         {"projectnerova.org/orchestrator", "k8s"}};
  wep.spec.orchestrator = "k8s";
  wep.spec.workload = "web-7d4f";
  wep.spec.node = "node-1";
  wep.spec.containerID = "0123456789abcdef0123456789abcdef";
  wep.spec.pod = "web-7d4f";
  wep.spec.endpoint = "eth0";
  wep.spec.serviceAccountName = "default";
  wep.spec.ipNetworks = std::vector<std::string>{"10.65.0.17/32", "fd00:10:65::17/128"};
  wep.spec.profiles = std::vector<std::string>{"kns.shop", "ksa.shop.default"};
  wep.spec.interfaceName = "nerova1234abcd";
  wep.spec.mac = "0a:58:0a:41:00:11";
  wep.spec.ports = std::vector<internalapi::WorkloadEndpointPort>{
      {.name = "http", .protocol = Protocol::FromName("TCP"), .port = 8080},
      {.name = "metrics", .protocol = Protocol::FromName("TCP"), .port = 9090}};
  return wep;
}

// Makes rules that differ from one another in their selector text, and in their nets up to 200
// rules. Source nets stay strings here, so reading them is left to whatever validates the policy.
api::GlobalNetworkPolicy PolicyOf(int rules) {
  api::GlobalNetworkPolicy gnp;
  gnp.metadata.name = "allow-web";
  gnp.spec.tier = "default";
  gnp.spec.selector = "app == 'web' && has(tier)";
  gnp.spec.namespaceSelector = "environment in {'prod', 'staging'}";
  std::vector<api::Rule> ingress;
  for (int i = 0; i < rules; ++i) {
    api::Rule rule{.action = "Allow", .protocol = Protocol::FromName("TCP")};
    // The modulus keeps the first octet between 10 and 209, valid for any non-negative rule count:
    // rule 0 gives 10, rule 199 gives 209 and rule 200 starts again at 10.
    const std::string net = std::to_string(10 + i % 200);
    rule.source.nets =
        std::vector<std::string>{net + ".0.0.0/16", net + ".1.0.0/16", net + ".2.0.0/24", net + ".3.0.1/32"};
    rule.source.selector = "role == 'client-" + std::to_string(i) + "'";
    rule.destination.ports = std::vector<Port>{Port::Single(80), Port::Single(443)};
    ingress.push_back(std::move(rule));
  }
  gnp.spec.ingress = std::move(ingress);
  return gnp;
}

// Fills the set with exactly nets entries, nine IPv4 /24 blocks followed by one IPv6 /128 in each
// ten, so both address families are covered at any of the sizes run.
api::GlobalNetworkSet NetworkSetOf(int64_t nets) {
  api::GlobalNetworkSet set;
  set.metadata.name = "blocked";
  std::vector<std::string> list;
  list.reserve(static_cast<size_t>(nets));
  for (int64_t i = 0; i < nets; ++i) {
    list.push_back(i % 10 == 9 ? "fd00::" + std::to_string(i % 10000) + "/128"
                               : std::to_string(10 + (i >> 16) % 200) + "." + std::to_string((i >> 8) & 255) + "." +
                                     std::to_string(i & 255) + ".0/24");
  }
  set.spec.nets = std::move(list);
  return set;
}

// The v1 counterpart of PolicyOf, with the same nets, ports and rule selectors but lower-case
// action and protocol names and no namespace selector.
backend::model::Policy LegacyPolicyOf(int rules) {
  backend::model::Policy policy;
  policy.tier = "default";
  policy.selector = "app == 'web' && has(tier)";
  policy.types = std::vector<std::string>{"ingress"};
  std::vector<backend::model::Rule> inbound;
  for (int i = 0; i < rules; ++i) {
    backend::model::Rule rule;
    rule.action = "allow";
    rule.protocol = Protocol::FromName("tcp");
    const std::string net = std::to_string(10 + i % 200);
    // The nets are parsed while the policy is built, so unlike the string nets of PolicyOf their
    // parsing is not part of the measured work.
    rule.srcNets = backend::model::NetList{net::MustParseCIDR(net + ".0.0.0/16"), net::MustParseCIDR(net + ".1.0.0/16"),
                                           net::MustParseCIDR(net + ".2.0.0/24"), net::MustParseCIDR(net + ".3.0.1/32")};
    rule.srcSelector = "role == 'client-" + std::to_string(i) + "'";
    rule.dstPorts = std::vector<Port>{Port::Single(80), Port::Single(443)};
    inbound.push_back(std::move(rule));
  }
  policy.inboundRules = std::move(inbound);
  return policy;
}

template <class T, class Check>
void RunWith(benchmark::State& state, T& object, Check validate) {
  // A rejected object could end validation early and give a misleadingly short time, so it stops
  // the benchmark with an error instead.
  if (!validate(object)) {
    state.SkipWithError("the benchmark object does not validate");
    return;
  }
  // Read after the trial call above, so that call's allocations, including any one-time setup it
  // triggers, stay out of the per-operation figure.
  const uint64_t before = bench::AllocationsOnThisThread();
  for (auto _ : state) {
    Result<void> r = validate(object);
    benchmark::DoNotOptimize(r);
  }
  bench::ReportAllocationsPerOp(state, before);
}

template <class T>
void Run(benchmark::State& state, T& object) {
  // The lambda gives RunWith a callable whose Validate call is resolved for T at compile time.
  RunWith(state, object, [](T& o) { return Validate(o); });
}

void BM_ValidateWorkloadEndpoint(benchmark::State& state) {
  internalapi::WorkloadEndpoint wep = TypicalEndpoint();
  Run(state, wep);
}
BENCHMARK(BM_ValidateWorkloadEndpoint)->Unit(benchmark::kMicrosecond);

void BM_ValidatePolicy(benchmark::State& state) {
  api::GlobalNetworkPolicy gnp = PolicyOf(static_cast<int>(state.range(0)));
  Run(state, gnp);
}
BENCHMARK(BM_ValidatePolicy)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_ValidateNetworkSet(benchmark::State& state) {
  api::GlobalNetworkSet set = NetworkSetOf(state.range(0));
  Run(state, set);
  // Complexity() on the registration needs this N from each size to fit a growth curve to the
  // times.
  state.SetComplexityN(state.range(0));
}
// With no argument, Complexity() picks the best-fitting curve itself; it reports the growth and
// does not enforce linearity.
BENCHMARK(BM_ValidateNetworkSet)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)->Complexity();

void BM_ValidateLegacyPolicy(benchmark::State& state) {
  const backend::model::Policy policy = LegacyPolicyOf(static_cast<int>(state.range(0)));
  // The policy is const, so T is deduced as a const type and the lambda has to take a const
  // reference.
  RunWith(state, policy, [](const backend::model::Policy& p) { return vunda::pkg::validator::v1::Validate(p); });
}
BENCHMARK(BM_ValidateLegacyPolicy)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nerova::validator::v3
