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
// Lines are formatted at info level as in production and written nowhere.

#include "bench/process_memory.h"
#include "lib/backend/api/syncer.h"
#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/values.h"
#include "platform/log/log.h"
#include "tovak/calc/event_sequencer.h"
#include "tovak/calc/policy_sorter.h"
#include "tovak/calc/rule_scanner.h"
#include "tovak/config/config.h"
#include "tovak/ip/addr.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

namespace model = backend::model;
using labelindex::ipsetmember::IPSetMember;
using Clock = std::chrono::steady_clock;

constexpr int kMembersPerSet = 500;

IPSetMember MemberOf(int set, int member) {
  // 10.a.b.c from the set and member numbers: distinct for up to 65,536 sets of 256 members
  // per /24, two /24s per set.
  const uint32_t n = (static_cast<uint32_t>(set) << 9) | static_cast<uint32_t>(member);
  const uint32_t addr = (10u << 24) | (n & 0xffffffu);
  const std::string text = std::to_string(addr >> 24) + "." + std::to_string((addr >> 16) & 0xff) + "." +
                           std::to_string((addr >> 8) & 0xff) + "." + std::to_string(addr & 0xff);
  return labelindex::ipsetmember::MakeCIDROrIPOnly(ip::MustParseCIDROrIP(text));
}

std::string SetID(int set) { return "s:bench-" + std::to_string(set); }

std::vector<TierInfo> ThreeTiers() {
  PolicySorter sorter;
  std::vector<TierInfo> tiers;
  for (int t = 0; t < 3; ++t) {
    const std::string tier = "tier-" + std::to_string(t);
    backend::api::Update u;
    u.key = model::TierKey{.name = tier};
    u.value = model::Value::Make(model::Tier{.order = t, .defaultAction = "Deny"});
    sorter.OnUpdate(u);
    for (int p = 0; p < 4; ++p) {
      sorter.UpdatePolicy(
          model::PolicyKey{.name = "pol-" + std::to_string(t * 4 + p), .namespaceName = "ns", .kind = "NetworkPolicy"},
          PolicyMetadata{.order = static_cast<double>(p),
                         .flags = PolicyMetadata::kIngress | PolicyMetadata::kEgress,
                         .tier = tier});
    }
  }
  for (const TierInfo* t : sorter.Sorted()) {
    tiers.push_back(*t);
  }
  return tiers;
}

// Feeds the whole workload.
void Feed(EventSequencer& seq, int scale) {
  const int sets = 2000 * scale;
  for (int s = 0; s < sets; ++s) {
    seq.OnIPSetAdded(SetID(s), pb::IPSetUpdate::NET);
    for (int m = 0; m < kMembersPerSet; ++m) {
      seq.OnIPSetMemberAdded(SetID(s), MemberOf(s, m));
    }
  }
  for (int p = 0; p < 5000 * scale; ++p) {
    ParsedRules rules{.namespaceName = "ns", .tier = "tier-" + std::to_string(p % 3)};
    rules.inboundRules.push_back(ParsedRule{.action = "allow", .srcIPSetIDs = {SetID(p % sets)}});
    rules.outboundRules.push_back(ParsedRule{.action = "allow", .dstIPSetIDs = {SetID((p + 1) % sets)}});
    seq.OnPolicyActive(model::PolicyKey{.name = "pol-" + std::to_string(p), .namespaceName = "ns", .kind = "NetworkPolicy"},
                       rules);
  }
  const std::vector<TierInfo> tiers = ThreeTiers();
  for (int e = 0; e < 2000 * scale; ++e) {
    model::WorkloadEndpoint wep;
    wep.state = "active";
    wep.name = "cali" + std::to_string(e);
    wep.profileIDs = std::vector<std::string>{"kns.ns", "ksa.ns.default"};
    wep.ipv4Nets = std::vector{net::MustParseCIDR("10.200." + std::to_string(e / 250) + "." + std::to_string(e % 250) + "/32")};
    seq.OnEndpointTierUpdate(model::WorkloadEndpointKey{.hostname = "node1",
                                                        .orchestratorID = "k8s",
                                                        .workloadID = "ns/pod-" + std::to_string(e),
                                                        .endpointID = "eth0"},
                             model::Value::Make(std::move(wep)), {}, std::nullopt, tiers);
  }
  for (int h = 0; h < 1000 * scale; ++h) {
    seq.OnHostMetadataUpdate("node-" + std::to_string(h),
                             HostInfo{.ip4Addr = "10.1." + std::to_string(h / 250) + "." + std::to_string(h % 250) + "/16",
                                      .labels = {{"kubernetes.io/hostname", "node-" + std::to_string(h)}},
                                      .asnumber = "64512"});
  }
}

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
