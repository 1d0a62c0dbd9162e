// The Windows policy conversion: address-list intersection, tier flattening, and the
// re-conversion of policies when a large IP set changes.
//
//   build/bench/nerova_bench_windows_policy --benchmark_min_time=1

#include "platform/log/log.h"
#include "tovak/dataplane/windows/flatten.h"
#include "tovak/dataplane/windows/ipsets/ipsets.h"
#include "tovak/dataplane/windows/policysets/policy_sets.h"
#include "tovak/ip/addr.h"
#include "tovak/iputils/iputils.h"

#include <absl/container/flat_hash_set.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace nerova::tovak {
namespace {

using dataplane::windows::policysets::AclRule;
using dataplane::windows::policysets::SharedText;
using Texts = std::vector<std::string>;

// n addresses and networks of 10.0.0.0/8, some inside others.
Texts RandomEntries(size_t n, uint64_t seed) {
  // A fixed seed repeats the same entries on each call, which lets separate benchmarks work on
  // identical input.
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<uint32_t> low(0, 0xFFFF);
  std::uniform_int_distribution<int> prefix(20, 32);
  Texts out;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t a = 0x0A000000u | (low(rng) << 4);
    const int p = prefix(rng);
    // A /32 is written as a bare address, so the input mixes both forms that the parser has to
    // accept.
    out.push_back(p == 32 ? ip::V4Addr::FromUint32(a).String() : fmt::format("{}/{}", ip::V4Addr::FromUint32(a).String(), p));
  }
  return out;
}

// Every pair compared, the way the intersection reads when written out: kept to show what the
// index per prefix length saves.
Texts PairwiseIntersect(const Texts& first, const Texts& second) {
  std::vector<ip::CIDR> a;
  std::vector<ip::CIDR> b;
  for (const auto& t : first) a.push_back(ip::MustParseCIDROrIP(t));
  for (const auto& t : second) b.push_back(ip::MustParseCIDROrIP(t));
  // The same network can result from several pairs, and the set keeps it once.
  absl::flat_hash_set<std::string> found;
  for (const ip::CIDR& x : a) {
    for (const ip::CIDR& y : b) {
      if (x.Version() != y.Version()) continue;
      if (x.Prefix() == y.Prefix()) {
        if (x == y) found.insert(x.String());
      } else if (x.Prefix() < y.Prefix()) {
        if (x.Contains(y.Addr())) found.insert(y.String());
      } else if (y.Contains(x.Addr())) {
        found.insert(x.String());
      }
    }
  }
  Texts out(found.begin(), found.end());
  // Hash set order is unspecified, and BM_IntersectCIDRs compares this result element by element
  // with the other intersection.
  std::sort(out.begin(), out.end());
  return out;
}

void BM_IntersectCIDRsPairwise(benchmark::State& state) {
  // Uses the same sizes and seeds as BM_IntersectCIDRs, so the two timings can be compared
  // directly.
  const Texts a = RandomEntries(state.range(0), 1);
  const Texts b = RandomEntries(state.range(0), 2);
  for (auto _ : state) benchmark::DoNotOptimize(PairwiseIntersect(a, b));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_IntersectCIDRsPairwise)->Arg(100)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

void BM_IntersectCIDRs(benchmark::State& state) {
  const Texts a = RandomEntries(state.range(0), 1);
  const Texts b = RandomEntries(state.range(0), 2);
  // Checks the results against each other before the timed loop, so a fast but different answer is
  // reported as an error instead of a time. The check adds nothing to the measurement.
  if (iputils::IntersectCIDRs(a, b) != PairwiseIntersect(a, b)) {
    state.SkipWithError("the two intersections differ");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(iputils::IntersectCIDRs(a, b));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_IntersectCIDRs)->Arg(100)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

// Direction, protocol and priority are the same for each rule built here, so rules differ only in
// action and remote addresses.
AclRule Rule(std::string action, std::string remote) {
  return AclRule{.type = "ACL", .protocol = 256, .action = std::move(action), .direction = "In",
                 .remoteAddresses = SharedText(std::move(remote)), .ruleType = "Switch", .priority = 1000};
}

// Five pass rules over 4000 addresses each, against a next tier of 20 rules of 4000 addresses.
void BM_FlattenTiers(benchmark::State& state) {
  std::vector<AclRule> first;
  // Seeds 10 to 14 here and 100 to 119 below do not meet, so no two rules are generated from the
  // same seed.
  for (int i = 0; i < 5; ++i) first.push_back(Rule("pass", fmt::format("{}", fmt::join(RandomEntries(4000, 10 + i), ","))));
  first.push_back(Rule("Block", ""));
  std::vector<AclRule> second;
  for (int i = 0; i < 20; ++i) {
    second.push_back(Rule(i % 2 ? "Allow" : "Block", fmt::format("{}", fmt::join(RandomEntries(4000, 100 + i), ","))));
  }
  second.push_back(Rule("Block", ""));
  size_t rules = 0;
  for (auto _ : state) {
    // Copies both rule lists on each iteration, and that copying is part of the measured time.
    std::vector<std::vector<AclRule>> tiers = {first, second};
    std::vector<AclRule> flat = dataplane::windows::FlattenTiers(tiers);
    rules = flat.size();
    benchmark::DoNotOptimize(flat);
  }
  state.counters["rules"] = static_cast<double>(rules);
}
BENCHMARK(BM_FlattenTiers)->Unit(benchmark::kMillisecond);

// Despite the name, one feature is reported: aclRuleId is set and the others keep their defaults.
class NoFeatures final : public dataplane::windows::hns::HNSAPI {
 public:
  Result<platform::hns::SupportedFeatures> GetHNSSupportedFeatures() override {
    return platform::hns::SupportedFeatures{{.aclRuleId = true}};
  }
};
class NoStaticRules final : public dataplane::windows::policysets::StaticRulesReader {
 public:
  Result<std::string> ReadData() override { return Error::Make<dataplane::windows::policysets::NoRulesError>(); }
};

// One member change of a 100k-member set that 20 policies use: each policy converted again.
void BM_ProcessIpSetUpdate(benchmark::State& state) {
  platform::log::SetLevel(platform::log::Level::kWarning);
  namespace wipsets = dataplane::windows::ipsets;
  wipsets::IPVersionConfig v4{.family = ipsets::IPFamily("inet")};
  wipsets::IPSets cache(v4);
  Texts members;
  for (uint32_t i = 0; i < 100000; ++i) members.push_back(ip::V4Addr::FromUint32(0x0A000000u + i).String());
  cache.AddOrReplaceIPSet({.setID = "s:big", .type = ipsets::IPSetType("hash:ip")}, members);
  NoFeatures features;
  NoStaticRules none;
  auto sets = dataplane::windows::policysets::NewPolicySets(features, {&cache}, none);
  Texts ids;
  for (int i = 0; i < 20; ++i) {
    pb::Policy policy;
    pb::Rule* rule = policy.add_inbound_rules();
    rule->add_src_ip_set_ids("s:big");
    rule->mutable_protocol()->set_name("tcp");
    // The first call appends the range and the next line edits that same range at index 0, so
    // policy i matches the single port 80 + i.
    rule->add_dst_ports()->set_first(80 + i);
    rule->mutable_dst_ports(0)->set_last(80 + i);
    rule->set_rule_id(fmt::format("r{}", i));
    // The ids are kept because the size count after the loop asks for the rules of the same 20
    // policies.
    ids.push_back(fmt::format("policy-NetworkPolicy/ns/p{}", i));
    sets->AddOrReplacePolicySet(ids.back(), policy);
  }
  uint32_t next = 100000;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string added = ip::V4Addr::FromUint32(0x0A000000u + next++).String();
    // The cache is changed with the timer paused, leaving only the conversion of the policies in
    // the measurement.
    cache.AddMembers("s:big", std::vector<std::string>{added});
    state.ResumeTiming();
    benchmark::DoNotOptimize(sets->ProcessIpSetUpdate("s:big"));
  }
  size_t rules = 0;
  size_t bytes = 0;
  // Remembers text buffers by address, so text shared by several rules is counted once and
  // text_bytes shows what is actually held. The rules returned by GetPolicySetRules live until the
  // loop ends, so an address cannot be reused for another text meanwhile.
  absl::flat_hash_set<const void*> seen;
  for (const AclRule& r : sets->GetPolicySetRules(ids, true, true)) {
    ++rules;
    for (const SharedText* t : {&r.localAddresses, &r.remoteAddresses, &r.localPorts, &r.remotePorts}) {
      if (!t->IsEmpty() && seen.insert(t->Str().data()).second) bytes += t->Str().size();
    }
  }
  state.counters["rules"] = static_cast<double>(rules);
  state.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ProcessIpSetUpdate)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nerova::tovak
