// The policy store's NET sets and the rule checker: Contains at 10k, 100k and 1M members of
// each family beside a sorted std::set of CIDRs, a 100k-member IPSetUpdate, and Evaluate with
// the verdict at the first rule against the last of four tiers of 25 policies of 8 rules.
//
//   build/bench/nerova_bench_policystore --benchmark_filter=Contains

#include "app-policy/checker/checker.h"
#include "app-policy/policystore/ipset.h"
#include "app-policy/policystore/policystore.h"
#include "bench/process_memory.h"
#include "lib/std/inet/inet.h"

#include <benchmark/benchmark.h>

#include <array>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace nerova::bench {
namespace {

namespace ps = app_policy::policystore;
namespace pb = ::tovak;
using Addr = std::array<uint8_t, 16>;

// Members cluster as a cluster's addresses do: IPv4 inside 10.0.0.0/8, IPv6 inside one /104;
// nine in ten are single addresses, the rest /24 (/112) networks.
struct Cidr {
  Addr bytes;
  int bits;  // over all 128 bits
  bool operator<(const Cidr& o) const { return std::tie(bits, bytes) < std::tie(o.bits, o.bytes); }
};

// Three bytes come from bits 8 to 31 of one draw, which gives 2^24 possible addresses per family.
// IPv4 takes the mapped form ::ffff:a.b.c.d, so both families share 16-byte keys and lengths over
// 128 bits.
Addr Random(std::mt19937_64& rng, bool v6) {
  Addr a{};
  uint64_t r = rng();
  if (!v6) {
    a[10] = a[11] = 0xff;
    a[12] = 10, a[13] = r >> 8, a[14] = r >> 16, a[15] = r >> 24;
  } else {
    a[0] = 0x20, a[1] = 0x01, a[2] = 0x0d, a[3] = 0xb8;
    a[13] = r >> 8, a[14] = r >> 16, a[15] = r >> 24;
  }
  return a;
}

// Clears the bits from position bits on, counted from the top of byte 0, so equal networks get
// equal bytes. With 112, bytes 14 and 15 become zero; with 100, byte 12 keeps its high four bits
// and 0x0a turns into 0x00.
Cidr Mask(Addr a, int bits) {
  for (int i = bits; i < 128; ++i)
    a[i / 8] &= static_cast<uint8_t>(~(1u << (7 - i % 8)));
  return {a, bits};
}

// An IPv4 length drops the 96 bits of the mapped prefix: 128 is written as /32.
std::string Text(const Cidr& c, bool v6) {
  return stdx::inet::AddressText(c.bytes) + "/" + std::to_string(v6 ? c.bits : c.bits - 96);
}

std::vector<Cidr> Members(size_t n, bool v6, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::set<Cidr> unique;
  // A duplicate draw doesn't grow the set, so the loop runs until there are n distinct members.
  while (unique.size() < n) {
    unique.insert(Mask(Random(rng, v6), rng() % 10 == 0 ? 120 - 8 : 128));
  }
  return {unique.begin(), unique.end()};
}

struct Fixture {
  std::unique_ptr<ps::IPNetSet> trie;
  std::set<Cidr> sorted;
  double trieBytes = 0, setBytes = 0;
};

// Built once per family and size; the memory figures are resident growth per member.
Fixture& Get(size_t n, bool v6) {
  // The benchmark library may call a benchmark function several times while it settles the
  // iteration count, so fixtures last as long as the process. References into a std::map stay
  // valid when later sizes are added.
  static std::map<std::pair<size_t, bool>, Fixture> all;
  auto [it, fresh] = all.try_emplace({n, v6});
  if (fresh) {
    std::vector<Cidr> members = Members(n, v6, 99);
    std::vector<std::string> texts;
    for (const auto& c : members)
      texts.push_back(Text(c, v6));
    // The members and texts are built before the first reading, so their memory isn't counted. The
    // trie fills between the first and second readings, the sorted set between the second and
    // third; an allocation moved across a reading would be charged to the wrong structure.
    StartMeasuringRSS();
    double before = StatusKB("VmRSS");
    it->second.trie = std::make_unique<ps::IPNetSet>();
    for (const auto& t : texts)
      it->second.trie->AddString(t);
    double mid = StatusKB("VmRSS");
    it->second.sorted.insert(members.begin(), members.end());
    double after = StatusKB("VmRSS");
    // From kB to bytes per member: growth of 1,000 kB at 10,000 members gives 102.4.
    it->second.trieBytes = (mid - before) * 1024 / n;
    it->second.setBytes = (after - mid) * 1024 / n;
  }
  return it->second;
}

std::vector<Addr> Lookups(bool v6) {
  std::mt19937_64 rng(7);
  std::vector<Addr> out(4096);
  for (auto& a : out)
    a = Random(rng, v6);
  return out;
}

void BM_NetSetContains(benchmark::State& state) {
  const bool v6 = state.range(1) != 0;
  Fixture& f = Get(static_cast<size_t>(state.range(0)), v6);
  std::vector<Addr> lookups = Lookups(v6);
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    // The mask wraps the index over the 4096 lookups: after 4095 comes 0 again.
    hits += f.trie->ContainsAddress(lookups[i++ & 4095]);
  }
  benchmark::DoNotOptimize(hits);
  state.counters["bytes_per_member"] = f.trieBytes;
  state.SetLabel(v6 ? "IPv6" : "IPv4");
}

// The naive form: each prefix of the address looked up in a sorted set of CIDRs.
void BM_SortedSetContains(benchmark::State& state) {
  const bool v6 = state.range(1) != 0;
  Fixture& f = Get(static_cast<size_t>(state.range(0)), v6);
  std::vector<Addr> lookups = Lookups(v6);
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    const Addr& a = lookups[i++ & 4095];
    // IPv4 starts at 96 because shorter lengths would cut into the mapped prefix. A miss costs 33
    // set searches for IPv4 and 129 for IPv6; a hit stops at the shortest matching prefix.
    for (int bits = v6 ? 0 : 96; bits <= 128; ++bits) {
      if (f.sorted.contains(Mask(a, bits))) {
        ++hits;
        break;
      }
    }
  }
  benchmark::DoNotOptimize(hits);
  state.counters["bytes_per_member"] = f.setBytes;
  state.SetLabel(v6 ? "IPv6" : "IPv4");
}

void ContainsArgs(benchmark::internal::Benchmark* b) {
  for (int v6 : {0, 1}) {
    for (int n : {10000, 100000, 1000000})
      b->Args({n, v6});
  }
}
BENCHMARK(BM_NetSetContains)->Apply(ContainsArgs);
BENCHMARK(BM_SortedSetContains)->Apply(ContainsArgs);

void BM_IPSetUpdate100k(benchmark::State& state) {
  auto msg = std::make_shared<pb::ToDataplane>();
  auto* update = msg->mutable_ipset_update();
  update->set_id("s");
  update->set_type(pb::IPSetUpdate::NET);
  for (const auto& c : Members(100000, false, 5))
    update->add_members(Text(c, false));
  // The store and the message are made outside the timed loop; each iteration after the first
  // sends the same set under an id the store has already processed.
  auto store = ps::NewPolicyStore();
  for (auto _ : state) {
    store->ProcessUpdate("per-host-policies", msg);
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_IPSetUpdate100k)->Unit(benchmark::kMillisecond);

// A flow from 10.1.0.5 to 10.2.0.7:443/TCP.
struct Flow final : app_policy::types::Flow {
  Addr src = Random0(0x0a010005), dst = Random0(0x0a020007);
  // Writes the given IPv4 address, high byte first, in the mapped form Random uses: 0x0a010005
  // becomes 10.1.0.5.
  static Addr Random0(uint32_t v4) {
    Addr a{};
    a[10] = a[11] = 0xff;
    a[12] = v4 >> 24, a[13] = v4 >> 16, a[14] = v4 >> 8, a[15] = v4;
    return a;
  }
  std::span<const uint8_t> GetDestIP() const override { return dst; }
  const app_policy::types::Labels* GetDestLabels() const override { return nullptr; }
  int GetDestPort() const override { return 443; }
  const std::string* GetDestPrincipal() const override { return nullptr; }
  const std::string* GetHttpMethod() const override { return nullptr; }
  const std::string* GetHttpPath() const override { return nullptr; }
  int GetProtocol() const override { return 6; }
  std::span<const uint8_t> GetSourceIP() const override { return src; }
  const app_policy::types::Labels* GetSourceLabels() const override { return nullptr; }
  int GetSourcePort() const override { return 40000; }
  const std::string* GetSourcePrincipal() const override { return nullptr; }
};

// Four tiers of 25 policies of 8 rules; every rule but the deciding one misses on its net,
// port or (with IP-port sets) its IP-port set. The deciding rule is the first or the last.
struct EvalFixture {
  std::unique_ptr<ps::PolicyStore> store = ps::NewPolicyStore();
  pb::WorkloadEndpoint endpoint;
};

EvalFixture MakeEval(bool last, bool ipPortSets) {
  EvalFixture f;
  auto apply = [&](pb::ToDataplane m) {
    f.store->ProcessUpdate("per-host-policies", std::make_shared<const pb::ToDataplane>(std::move(m)));
  };
  pb::ToDataplane set;
  set.mutable_ipset_update()->set_id("ipport");
  set.mutable_ipset_update()->set_type(pb::IPSetUpdate::IP_AND_PORT);
  for (int i = 0; i < 1000; ++i)
    set.mutable_ipset_update()->add_members("10.3.0." + std::to_string(i % 250) + ",tcp:" + std::to_string(8000 + i));
  apply(set);
  for (int t = 0; t < 4; ++t) {
    auto* tier = f.endpoint.add_tiers();
    tier->set_name("tier" + std::to_string(t));
    // With Pass, a tier whose rules all miss hands the flow to the next tier, which the last-rule
    // case needs to reach tier 4.
    tier->set_default_action("Pass");
    for (int p = 0; p < 25; ++p) {
      std::string name = "t" + std::to_string(t) + "p" + std::to_string(p);
      auto* id = tier->add_ingress_policies();
      id->set_name(name);
      id->set_kind("GlobalNetworkPolicy");
      pb::ToDataplane m;
      auto* u = m.mutable_active_policy_update();
      *u->mutable_id() = *id;
      for (int r = 0; r < 8; ++r) {
        auto* rule = u->mutable_policy()->add_inbound_rules();
        rule->set_action("allow");
        // The deciding rule gets an action but no match criteria, so it takes any flow. There are
        // 4 * 25 * 8 = 800 rules: with last set, 799 misses come before it; otherwise it is the
        // first rule and the others are still built.
        bool deciding = last ? (t == 3 && p == 24 && r == 7) : (t == 0 && p == 0 && r == 0);
        if (deciding)
          continue;
        switch (r % 3) {
          case 0:
            rule->add_src_net("192.168.0.0/16");
            break;
          case 1:
            rule->add_dst_ports()->set_first(80);
            rule->mutable_dst_ports(0)->set_last(80);
            break;
          default:
            if (ipPortSets) {
              rule->add_dst_ip_port_set_ids("ipport");
            } else {
              rule->add_dst_net("172.16.0.0/12");
            }
        }
      }
      apply(m);
    }
  }
  return f;
}

void BM_Evaluate(benchmark::State& state) {
  EvalFixture f = MakeEval(state.range(0) != 0, state.range(1) != 0);
  Flow flow;
  for (auto _ : state) {
    auto trace = app_policy::checker::Evaluate(true, tovak::rules::RuleDir::kIngress, *f.store, &f.endpoint, flow);
    benchmark::DoNotOptimize(trace);
  }
  state.SetLabel(std::string(state.range(0) ? "tier 4/policy 25/rule 8" : "tier 1/policy 1/rule 1") +
                 (state.range(1) ? ", IP-port sets" : ""));
}
// The first argument puts the deciding rule last, the second turns on the IP-port sets.
BENCHMARK(BM_Evaluate)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1});

}  // namespace
}  // namespace nerova::bench
