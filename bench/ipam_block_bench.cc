// bench/ipam_block_bench.cc: the stored allocation block on the address-management path: its
// JSON written and read on every compare-and-swap attempt, and the ordinal look-ups. Reading is
// also measured in its two halves: parsing the text into a document, and filling the block
// from the parsed document.
//
//   build/bench/nerova_bench_ipam_block --benchmark_min_time=1

#include "lib/backend/model/block.h"
#include "lib/net/ip.h"
#include "lib/std/json/json.h"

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

}  // namespace
}  // namespace nerova::backend::model
