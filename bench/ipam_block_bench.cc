// bench/ipam_block_bench.cc: the stored allocation block on the address-management path: its
// JSON written and read on every compare-and-swap attempt, and the ordinal look-ups. Reading is
// also measured in its two halves: parsing the text into a document, and filling the block
// from the parsed document.
//
// One attempt of an assignment, for blocks of /26, /20, /122 and /116: the block decoded,
// collected (four cooled addresses freed, their attribute dropped), one address assigned and the
// block encoded; and the same from an already decoded block, since reading dominates. Also the
// free-address count under 0, 10 and 1,000 reservations that partly overlap the block, and the
// whole-prefix test over 1,000 nested reservations. Counter allocs_per_op: heap allocations per
// iteration.
//
//   build/bench/nerova_bench_ipam_block --benchmark_min_time=1

#include "bench/allocation_counter.h"
#include "lib/backend/model/block.h"
#include "lib/ipam/addr_filter.h"
#include "lib/ipam/block.h"
#include "lib/net/ip.h"
#include "lib/std/clock/fake_clock.h"
#include "lib/std/json/json.h"
#include "platform/k8s/meta/time.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nerova::backend::model {
namespace {

namespace json = stdx::json;

// A full /26 block: 64 allocations sharing 16 attribute records, each with a sequence number.
AllocationBlock FullBlock() {
  AllocationBlock block(api::IPAMBlockSpec{.cidr = "10.0.0.0/26", .affinity = "host:node-1"});
  block.allocations.emplace();
  block.unallocated.emplace();
  block.attributes.emplace();
  block.sequenceNumber = 1700000000123456789ULL;
  for (int64_t i = 0; i < 16; ++i) {
    block.attributes->push_back(
        {.handleID = "k8s-pod-network." + std::to_string(i),
         .activeOwnerAttrs = std::map<std::string, std::string>{
             {"namespace", "default"}, {"node", "node-1"}, {"pod", "pod-" + std::to_string(i)},
             {"timestamp", "2024-03-01 12:30:05.123456789 +0000 UTC"}}});
  }
  for (int64_t i = 0; i < 64; ++i) {
    block.allocations->push_back(i % 16);
    block.SetSequenceNumberForOrdinal(i);
  }
  return block;
}

void BM_EncodeBlock(benchmark::State& state) {
  const AllocationBlock block = FullBlock();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = json::Encode(block).value();
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeBlock);

void BM_DecodeBlock(benchmark::State& state) {
  const std::string text = json::Encode(FullBlock()).value();
  for (auto _ : state) {
    Result<AllocationBlock> block = json::Decode<AllocationBlock>(text);
    benchmark::DoNotOptimize(block);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeBlock);

// The first half of BM_DecodeBlock: the text parsed into a document, nothing decoded.
void BM_ParseBlockDocument(benchmark::State& state) {
  const std::string text = json::Encode(FullBlock()).value();
  for (auto _ : state) {
    Result<json::Document> document = json::Document::Parse(text);
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseBlockDocument);

// The second half: the block filled from a document parsed once.
void BM_DecodeBlockFromDocument(benchmark::State& state) {
  const std::string text = json::Encode(FullBlock()).value();
  const json::Document document = json::Document::Parse(text).value();
  for (auto _ : state) {
    AllocationBlock block;
    Result<void> done = json::DecodeValue(document.Root(), block);
    benchmark::DoNotOptimize(done);
    benchmark::DoNotOptimize(block);
  }
}
BENCHMARK(BM_DecodeBlockFromDocument);

void BM_IPToOrdinal(benchmark::State& state) {
  const AllocationBlock block = FullBlock();
  const net::IP address = net::MustParseIP("10.0.0.42");
  for (auto _ : state) {
    benchmark::DoNotOptimize(block.IPToOrdinal(address));
  }
}
BENCHMARK(BM_IPToOrdinal);

void BM_NonAffineAllocations(benchmark::State& state) {
  const AllocationBlock block = FullBlock();
  for (auto _ : state) {
    benchmark::DoNotOptimize(block.NonAffineAllocations());
  }
}
BENCHMARK(BM_NonAffineAllocations);

// A block of the given prefix length, half of it held under 16 attributes, four addresses
// cooled long ago, the rest free.
AllocationBlock HalfFullBlock(int prefixLength) {
  const bool v6 = prefixLength > 32;
  const net::IPNet cidr = net::MustParseCIDR((v6 ? "fd00::/" : "10.0.0.0/") + std::to_string(prefixLength));
  stdx::clock::FakeClock clock;
  AllocationBlock block = ipam::NewBlock(cidr, std::nullopt, clock).value();
  block.affinity = "host:node-1";
  const int64_t n = static_cast<int64_t>(block.allocations->size());
  for (int64_t i = 0; i < 16; ++i) {
    block.attributes->push_back(
        {.handleID = "k8s-pod-network." + std::to_string(i),
         .activeOwnerAttrs = ipam::OwnerAttributes{{"namespace", "default"}, {"node", "node-1"},
                                                   {"pod", "pod-" + std::to_string(i)}}});
  }
  block.attributes->push_back({.releasedAt = platform::k8s::meta::Time::FromUnix(1577836800)});
  std::vector<int64_t> freeList;
  for (int64_t i = 0; i < n; ++i) {
    if (i < n / 2) {
      (*block.allocations)[static_cast<size_t>(i)] = i < 4 ? 16 : i % 16;
      block.SetSequenceNumberForOrdinal(i);
    } else {
      freeList.push_back(i);
    }
  }
  block.unallocated = std::move(freeList);
  return block;
}

// The work of one attempt on a block taken out of its pair: collect, assign one address, count
// the write, encode.
void Attempt(AllocationBlock stored, const stdx::clock::Clock& clock) {
  static const ipam::NilAddrFilter none;
  static const ipam::AffinityConfig affinity{.affinityType = "host", .host = "node-1"};
  static const ipam::OwnerAttributes attrs{{"namespace", "default"}, {"pod", "new"}};
  ipam::AllocationBlock block = ipam::AllocationBlock::Wrap(std::move(stored), clock).value();
  block.GarbageCollect(0);
  benchmark::DoNotOptimize(block.AutoAssign(1, "k8s-pod-network.new", affinity, attrs, true, none));
  ++block.Block().sequenceNumber;
  benchmark::DoNotOptimize(json::Encode(block.Block()));
}

// One attempt from the stored text: decode, then the attempt's work.
void BM_BlockAttempt(benchmark::State& state) {
  const std::string text = json::Encode(HalfFullBlock(static_cast<int>(state.range(0)))).value();
  const stdx::clock::FakeClock clock;
  const uint64_t before = bench::AllocationsOnThisThread();
  for (auto _ : state) {
    Attempt(json::Decode<AllocationBlock>(text).value(), clock);
  }
  bench::ReportAllocationsPerOp(state, before);
}
BENCHMARK(BM_BlockAttempt)->Arg(26)->Arg(20)->Arg(122)->Arg(116);

// The same from a decoded block, copied each time as an attempt copies it out of its pair.
void BM_BlockAttemptDecoded(benchmark::State& state) {
  const AllocationBlock decoded = HalfFullBlock(static_cast<int>(state.range(0)));
  const stdx::clock::FakeClock clock;
  const uint64_t before = bench::AllocationsOnThisThread();
  for (auto _ : state) {
    Attempt(decoded, clock);
  }
  bench::ReportAllocationsPerOp(state, before);
}
BENCHMARK(BM_BlockAttemptDecoded)->Arg(26)->Arg(20)->Arg(122)->Arg(116);

// The decode alone, for the same blocks.
void BM_BlockDecode(benchmark::State& state) {
  const std::string text = json::Encode(HalfFullBlock(static_cast<int>(state.range(0)))).value();
  const uint64_t before = bench::AllocationsOnThisThread();
  for (auto _ : state) {
    benchmark::DoNotOptimize(json::Decode<AllocationBlock>(text));
  }
  bench::ReportAllocationsPerOp(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BlockDecode)->Arg(26)->Arg(20)->Arg(122)->Arg(116);

// The free addresses of an all-free /26 under R reservations: R/10 single addresses inside the
// block (at least one), the rest elsewhere, so that every free address is tested against all.
void BM_NumFreeAddresses(benchmark::State& state) {
  const int64_t count = state.range(0);
  const stdx::clock::FakeClock clock;
  const ipam::AllocationBlock block =
      ipam::AllocationBlock::Wrap(ipam::NewBlock(net::MustParseCIDR("10.0.0.0/26"), std::nullopt, clock).value(), clock)
          .value();
  std::vector<net::IPNet> reserved;
  for (int64_t i = 0; i < count; ++i) {
    const bool inside = i % 10 == 0;
    reserved.push_back(net::MustParseCIDR(inside ? "10.0.0." + std::to_string(i % 64) + "/32"
                                                 : "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "/32"));
  }
  const ipam::NilAddrFilter none;
  const ipam::CIDRSliceFilter some(reserved);
  const ipam::AddrFilter& filter = count == 0 ? static_cast<const ipam::AddrFilter&>(none) : some;
  const uint64_t before = bench::AllocationsOnThisThread();
  for (auto _ : state) {
    benchmark::DoNotOptimize(block.NumFreeAddresses(filter));
  }
  bench::ReportAllocationsPerOp(state, before);
}
BENCHMARK(BM_NumFreeAddresses)->Arg(0)->Arg(10)->Arg(1000);

// Whether 1,000 reservations nested inside a /16 cover it: 250 /24 networks, each holding three
// /26 networks that repeat part of it, so that the nested ones are filtered out before summing.
void BM_MatchesWholeCIDR(benchmark::State& state) {
  std::vector<net::IPNet> reserved;
  for (int i = 0; i < 250; ++i) {
    const std::string prefix = "10.0." + std::to_string(i) + ".";
    for (int j = 0; j < 3; ++j) {
      reserved.push_back(net::MustParseCIDR(prefix + std::to_string(j * 64) + "/26"));
    }
    reserved.push_back(net::MustParseCIDR(prefix + "0/24"));
  }
  const ipam::CIDRSliceFilter filter(reserved);
  const net::IPNet tested = net::MustParseCIDR("10.0.0.0/16");
  const uint64_t before = bench::AllocationsOnThisThread();
  for (auto _ : state) {
    benchmark::DoNotOptimize(filter.MatchesWholeCIDR(tested));
  }
  bench::ReportAllocationsPerOp(state, before);
}
BENCHMARK(BM_MatchesWholeCIDR);

}  // namespace
}  // namespace nerova::backend::model
