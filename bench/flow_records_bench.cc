// bench/flow_records_bench.cc: the interned flow keys and the flow messages.
//
//   BM_InternKeys/held      keys of 10,000 distinct messages that every thread's handles keep
//                           alive: each conversion finds its four parts (hits)
//   BM_InternKeys/dropped   the same keys with no handle kept: each conversion stores the parts
//                           again and drops them with the key (inserts and drops)
//                           both with 1 and 8 threads
//   BM_FlowIntoProto        a record with labels and three hits into a reused message, then
//                           serialised (ns and allocations per flow)
//   BM_ProtoToFlow          a message parsed into a reused message, then converted (the same)
//   BM_BytesPerKey          resident memory per distinct key, 10,000 keys and their records
//                           held, no part shared

#include "bench/allocation_counter.h"
#include "bench/process_memory.h"
#include "lumivale/pkg/types/flow.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

namespace types = nerova::lumivale::types;
namespace pb = nerova::lumivale::pb;

constexpr int kKeys = 10000;

pb::FlowKey KeyMessage(int i, int hits) {
  pb::FlowKey k;
  k.set_source_name("web-" + std::to_string(i));
  k.set_source_namespace("shop");
  k.set_source_type(pb::WorkloadEndpoint);
  k.set_dest_name("db-" + std::to_string(i % 100));
  k.set_dest_namespace("data");
  k.set_dest_type(pb::WorkloadEndpoint);
  k.set_dest_port(5432);
  k.set_proto("tcp");
  k.set_reporter(pb::Src);
  k.set_action(pb::Allow);
  for (int h = 0; h < hits; ++h) {
    pb::PolicyHit* hit = k.mutable_policies()->add_enforced_policies();
    hit->set_kind(pb::NetworkPolicy);
    hit->set_namespace_("shop");
    hit->set_name("policy-" + std::to_string((i + h) % 500));
    hit->set_tier("default");
    hit->set_action(pb::Allow);
    hit->set_policy_index(h);
  }
  return k;
}

const std::vector<pb::FlowKey>& KeyMessages() {
  static const auto* messages = [] {
    auto* m = new std::vector<pb::FlowKey>();
    for (int i = 0; i < kKeys; ++i) {
      m->push_back(KeyMessage(i, 2));
    }
    return m;
  }();
  return *messages;
}

void BM_InternKeys(benchmark::State& state) {
  const bool held = state.range(0) == 1;
  const auto& messages = KeyMessages();
  std::vector<types::FlowKeyPtr> keep;
  if (held) {
    for (const pb::FlowKey& m : messages) {
      keep.push_back(types::ProtoToFlowKey(&m));
    }
  }
  size_t i = static_cast<size_t>(state.thread_index()) * 1237;
  const uint64_t before = nerova::bench::AllocationsOnThisThread();
  for (auto _ : state) {
    benchmark::DoNotOptimize(types::ProtoToFlowKey(&messages[i % kKeys]));
    ++i;
  }
  nerova::bench::ReportAllocationsPerOp(state, before);
  state.counters["allocs_per_op"].flags = benchmark::Counter::kAvgThreads;  // per thread, not summed
}
BENCHMARK(BM_InternKeys)->ArgName("held")->Arg(1)->Arg(0)->Threads(1)->Threads(8)->UseRealTime();

types::Flow Record() {
  const pb::FlowKey msg = KeyMessage(7, 3);
  std::vector<std::string> src = {"app=web", "tier=front", "version=v2"};
  std::vector<std::string> dst = {"app=db", "tier=back"};
  return types::Flow{.Key = types::ProtoToFlowKey(&msg),
                     .StartTime = 1700000000,
                     .EndTime = 1700000010,
                     .SourceLabels = types::ToHandles(src),
                     .DestLabels = types::ToHandles(dst),
                     .PacketsIn = 10,
                     .PacketsOut = 12,
                     .BytesIn = 1500,
                     .BytesOut = 3000,
                     .NumConnectionsStarted = 1};
}

void BM_FlowIntoProto(benchmark::State& state) {
  const types::Flow flow = Record();
  auto msg = nerova::lumivale::proto::NewFlow();
  std::string bytes;
  const uint64_t before = nerova::bench::AllocationsOnThisThread();
  for (auto _ : state) {
    types::FlowIntoProto(flow, msg.get());
    bytes.clear();
    msg->SerializeToString(&bytes);
    benchmark::DoNotOptimize(bytes.data());
  }
  nerova::bench::ReportAllocationsPerOp(state, before);
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_FlowIntoProto);

void BM_ProtoToFlow(benchmark::State& state) {
  pb::Flow written;
  const types::Flow flow = Record();
  types::FlowIntoProto(flow, &written);
  const std::string bytes = written.SerializeAsString();
  pb::Flow msg;
  const uint64_t before = nerova::bench::AllocationsOnThisThread();
  for (auto _ : state) {
    msg.ParseFromString(bytes);
    benchmark::DoNotOptimize(types::ProtoToFlow(msg));
  }
  nerova::bench::ReportAllocationsPerOp(state, before);
}
BENCHMARK(BM_ProtoToFlow);

void BM_BytesPerKey(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<pb::FlowKey> messages;
    for (int i = 0; i < kKeys; ++i) {
      pb::FlowKey m = KeyMessage(i, 2);
      m.set_dest_name("db-" + std::to_string(i));
      m.set_proto("p" + std::to_string(i));
      messages.push_back(std::move(m));
    }
    nerova::bench::StartMeasuringRSS();
    const double startKB = nerova::bench::StatusKB("VmRSS");
    state.ResumeTiming();
    std::vector<types::FlowPtr> flows;
    flows.reserve(kKeys);
    for (int i = 0; i < kKeys; ++i) {
      std::vector<std::string> labels = {"app=web-" + std::to_string(i), "tier=front"};
      flows.push_back(std::make_shared<const types::Flow>(
          types::Flow{.Key = types::ProtoToFlowKey(&messages[i]), .SourceLabels = types::ToHandles(labels)}));
    }
    state.PauseTiming();
    state.counters["bytes_per_key"] = (nerova::bench::StatusKB("VmRSS") - startKB) * 1024 / kKeys;
    flows.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BytesPerKey)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
