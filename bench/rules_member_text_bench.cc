// bench/rules_member_text_bench.cc: IP-set member texts in both directions, in the rules
// benchmark binary.
//
//   build/bench/nerova_bench_rules --benchmark_filter=Member --benchmark_min_time=1
//
// Figures:
//   BM_MemberToText/kind         100,000 members of one kind to their dataplane member texts
//   BM_TextToCanonicalMember/kind  the same texts through CanonicaliseMember into a hash set
// Member kinds: 0 IPv4 address, 1 IPv6 address, 2 IPv4 network, 3 IPv4 address-port,
// 4 IPv6 address-port. bench/testdata/member_parse.go parses the same texts with Go's
// net.ParseIP and net.ParseCIDR, for comparison (go run bench/testdata/member_parse.go).

#include "bench/allocation_counter.h"
#include "tovak/ip/addr.h"
#include "tovak/ipsets/ipsets.h"
#include "tovak/labelindex/ipsetmember/ipsetmember.h"

#include <absl/container/flat_hash_set.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::tovak::calc {
namespace {

namespace ipsetmember = labelindex::ipsetmember;

constexpr int kMembers = 100000;

// The i-th member of a kind; the Go program builds the same texts.
ipsetmember::IPSetMember Member(int kind, int i) {
  const auto v4 = ip::V4Addr::FromUint32(0x0a000000u + static_cast<uint32_t>(i));
  const auto v6 = ip::V6Addr::FromUint64Pair(0xfd00000000000000ull, static_cast<uint64_t>(i));
  const auto port = static_cast<uint16_t>(1 + i % 65535);
  switch (kind) {
    case 0:
      return ipsetmember::MakeSingleIP(v4);
    case 1:
      return ipsetmember::MakeSingleIP(v6);
    case 2:
      return ipsetmember::MakeCIDROrIPOnly(ip::V4CIDR(ip::V4Addr::FromUint32(static_cast<uint32_t>(i) << 8), 24));
    case 3:
      return ipsetmember::MakeIPPortProto(v4, port, ipsetmember::Protocol::kTCP);
    default:
      return ipsetmember::MakeIPPortProto(v6, port, ipsetmember::Protocol::kUDP);
  }
}

std::string_view SetTypeOf(int kind) {
  return kind == 2 ? ipsets::kIPSetTypeHashNet : kind >= 3 ? ipsets::kIPSetTypeHashIPPort : ipsets::kIPSetTypeHashIP;
}

void BM_MemberToText(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  std::vector<ipsetmember::IPSetMember> members;
  for (int i = 0; i < kMembers; ++i) {
    members.push_back(Member(kind, i));
  }
  const uint64_t before = bench::AllocationsOnThisThread();
  for (auto _ : state) {
    for (const auto& m : members) {
      std::string text = m.ToProtobufFormat();
      benchmark::DoNotOptimize(text.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kMembers);
  state.counters["allocs_per_member"] =
      static_cast<double>(bench::AllocationsOnThisThread() - before) / static_cast<double>(state.iterations() * kMembers);
}
BENCHMARK(BM_MemberToText)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

void BM_TextToCanonicalMember(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  std::vector<std::string> texts;
  for (int i = 0; i < kMembers; ++i) {
    texts.push_back(Member(kind, i).ToProtobufFormat());
  }
  const ipsets::IPSetType type(SetTypeOf(kind));
  const uint64_t before = bench::AllocationsOnThisThread();
  for (auto _ : state) {
    absl::flat_hash_set<ipsets::CanonicalMember> set;
    set.reserve(kMembers);
    for (const std::string& t : texts) {
      set.insert(ipsets::CanonicaliseMember(type, t));
    }
    benchmark::DoNotOptimize(set.size());
  }
  state.SetItemsProcessed(state.iterations() * kMembers);
  state.counters["allocs_per_member"] =
      static_cast<double>(bench::AllocationsOnThisThread() - before) / static_cast<double>(state.iterations() * kMembers);
}
BENCHMARK(BM_TextToCanonicalMember)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nerova::tovak::calc
