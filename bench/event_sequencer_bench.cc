// bench/event_sequencer_bench.cc: the event sequencer at node scale.
//
//   build/bench/nerova_bench_event_sequencer --benchmark_min_time=1
//
// The workload, at scale s (1 and 2): 2,000·s IP sets of 500 members each, 5,000·s policies
// (an inbound and an outbound rule each, naming one of the sets), 2,000·s local workload
// endpoints with 3 tiers of 4 policies, and 1,000·s hosts' metadata, all fed through
// PipelineCallbacks into one sequencer. Figures:
//   BM_InitialFlush/s   the one Flush that sends all of it into a handler that only keeps the
//                       events (manual time: the flush alone); counters: feed time, messages,
//                       encoded bytes of the messages, peak resident memory
//   BM_ChurnFlush/s     after the initial flush, 200 member changes over 200 sets (one
//                       removed and one added member each) and the Flush that sends them:
//                       p50 and p99 flush time over the iterations, messages per flush
// Lines are formatted at info level as in production and written nowhere. The workload comes
// from event_sequencer_workload.cc and event_sequencer_endpoints.cc.

#include "bench/event_sequencer_workload.h"
#include "bench/process_memory.h"
#include "platform/log/log.h"
#include "tovak/calc/pipeline/event.h"
#include "tovak/calc/sequencer/event_sequencer.h"
#include "tovak/config/config.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

using namespace bench::sequencer;  // NOLINT: the workload
using Clock = std::chrono::steady_clock;

size_t EncodedBytes(const std::vector<Event>& events) {
  size_t bytes = 0;
  for (const Event& e : events) {
    if (const google::protobuf::Message* m = EventMessage(e)) {
      bytes += m->ByteSizeLong();
    }
  }
  return bytes;
}

void BM_InitialFlush(benchmark::State& state) {
  platform::log::StandardLogger().SetOutput(std::make_shared<platform::log::NullWriter>());
  const int scale = static_cast<int>(state.range(0));
  config::Config config = config::New();
  double feedSeconds = 0;
  size_t messages = 0;
  size_t bytes = 0;
  bench::StartMeasuringRSS();
  for (auto _ : state) {
    EventSequencer seq(&config);
    std::vector<Event> events;
    seq.SetCallback([&](const Event& e) { events.push_back(e); });
    const auto fed = Clock::now();
    Feed(seq, scale);
    const auto flushStart = Clock::now();
    seq.Flush();
    const auto flushEnd = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(flushEnd - flushStart).count());
    feedSeconds += std::chrono::duration<double>(flushStart - fed).count();
    messages = events.size();
    bytes = EncodedBytes(events);
  }
  state.counters["feed_s"] = feedSeconds / static_cast<double>(state.iterations());
  state.counters["messages"] = static_cast<double>(messages);
  state.counters["encoded_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["peak_rss_MB"] = bench::StatusKB("VmHWM") / 1024;
}
BENCHMARK(BM_InitialFlush)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ChurnFlush(benchmark::State& state) {
  platform::log::StandardLogger().SetOutput(std::make_shared<platform::log::NullWriter>());
  const int scale = static_cast<int>(state.range(0));
  config::Config config = config::New();
  EventSequencer seq(&config);
  size_t messages = 0;
  seq.SetCallback([&](const Event&) { ++messages; });
  Feed(seq, scale);
  seq.Flush();
  // Each change swaps a set's member 0 for member 500, and back the next time the set comes up.
  std::vector<bool> swapped(2000 * scale, false);
  std::vector<double> seconds;
  int next = 0;
  size_t churnMessages = 0;
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) {
      const int set = next++ % (2000 * scale);
      const int out = swapped[set] ? kMembersPerSet : 0;
      const int in = swapped[set] ? 0 : kMembersPerSet;
      seq.OnIPSetMemberRemoved(SetID(set), MemberOf(set, out));
      seq.OnIPSetMemberAdded(SetID(set), MemberOf(set, in));
      swapped[set] = !swapped[set];
    }
    messages = 0;
    const auto start = Clock::now();
    seq.Flush();
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(s);
    seconds.push_back(s);
    churnMessages = messages;
  }
  std::sort(seconds.begin(), seconds.end());
  auto pct = [&](double q) { return seconds.empty() ? 0.0 : seconds[static_cast<size_t>(q * (seconds.size() - 1))]; };
  state.counters["p50_us"] = pct(0.50) * 1e6;
  state.counters["p99_us"] = pct(0.99) * 1e6;
  state.counters["messages_per_flush"] = static_cast<double>(churnMessages);
}
BENCHMARK(BM_ChurnFlush)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nerova::tovak::calc
