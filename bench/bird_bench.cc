// The routing daemon's replies read and turned into a node status over a scripted control
// socket: "show route" of 100,000 lines (30 % multi-path continuations) and "show protocols"
// with 1,000 BGP peers and their detail replies. Counters: reply lines per second and the peak
// resident memory of the readers, Populate with the deep comparison a report makes, the bytes
// of the status write's body, and the writes a report would make when nothing changed (0).
//
//   build/bench/nerova_bench_bird --benchmark_min_time=1

#include "bench/process_memory.h"
#include "lib/backend/model/key.h"
#include "node/pkg/bird/bird.h"
#include "platform/log/log.h"
#include "tests/support/bird/bird_server.h"
#include "tests/support/temp_dir.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

namespace nerova::node::bird {
namespace {

// Three benchmarks query one scripted server that is built on first use and then shared. The
// fixture stores a complete reply for each command up front, so the loops read and parse fixed
// text. The two reading benchmarks start every iteration from an empty status, while the third
// fills one record first and then populates copies of it.
constexpr int kRouteLines = 100000;
constexpr int kPeers = 1000;

struct Fixture {
  Fixture() {
    platform::log::SetLevel(platform::log::Level::kWarning);
    std::vector<tests::ScriptLine> routes;
    routes.reserve(kRouteLines + 1);
    for (int i = 0; i < kRouteLines; ++i) {
      const std::string from = fmt::format("Mesh_10_{}_{}_{}", (i >> 16) & 255, (i >> 8) & 255, i & 255);
      if (i % 10 < 3 && i > 0) {
        routes.push_back({fmt::format("                   via 10.0.0.{} on eth0 [{} 10:00:00] (100/0) [i]", i % 250,
                                      from)});
      } else {
        // Only the first line carries the reply code, with a dash for more to come. The later ones
        // start with a space, which continues the same code.
        routes.push_back({fmt::format("{}10.{}.{}.0/24     via 10.0.0.{} on eth0 [{} 10:00:00] * (100/0) [i]",
                                      i == 0 ? "1007-" : " ", (i >> 8) & 255, i & 255, i % 250, from)});
      }
    }
    // Code 0000 followed by a space marks the end of a reply.
    routes.push_back({"0000 "});
    server.Reply("show route", std::move(routes));
    std::vector<tests::ScriptLine> protocols = {{"2002-name     proto    table    state  since       info"}};
    for (int i = 0; i < kPeers; ++i) {
      const std::string name = fmt::format("Node_10_1_{}_{}", i / 250, i % 250);
      // Every seventh peer, counted from 0, is not established: 143 of the 1,000.
      protocols.push_back({fmt::format(" {} BGP master {} 10:00:00 {}", name, i % 7 ? "up" : "start",
                                       i % 7 ? "Established" : "Active")});
      server.Reply("show protocols all " + name,
                   {{fmt::format("1002-{} BGP master up 10:00:00 Established", name)},
                    {"1006-  Description:    Connection to BGP peer"},
                    {"   Preference:     100"},
                    {"   Input filter:   ACCEPT"},
                    {"   Routes:         10 imported, 10 exported, 5 preferred"},
                    {fmt::format("   BGP state:          {}", i % 7 ? "Established" : "Active")},
                    {fmt::format("     Neighbor address: 10.1.{}.{}", i / 250, i % 250)},
                    {"     Neighbor AS:      64512"},
                    {"0000 "}});
    }
    protocols.push_back({"0000 "});
    server.Reply("show protocols", std::move(protocols));
  }
  tests::TempDir dir;
  // Must stay declared after dir, because its initializer uses dir and members are constructed in
  // declaration order.
  tests::ScriptedBirdServer server{dir / "bird.ctl"};
  SocketPaths paths{.primaryDir = dir.Path().string() + "/", .fallbackDir = dir.Path().string() + "/none/"};
};

// Built once, by whichever benchmark runs first, and never deleted, so the socket stays available
// until the process ends.
Fixture& Shared() {
  static Fixture* fixture = new Fixture;
  return *fixture;
}

void BM_ReadRoutes(benchmark::State& state) {
  Fixture& f = Shared();
  BirdRoutes routes(IPFamily::V4(), f.paths);
  for (auto _ : state) {
    api::NerovaNodeStatus status;
    if (!routes.Populate(status)) state.SkipWithError("populate failed");
    benchmark::DoNotOptimize(status);
  }
  state.counters["lines_per_s"] =
      benchmark::Counter(static_cast<double>(kRouteLines) * state.iterations(), benchmark::Counter::kIsRate);
  // VmHWM is the high-water mark of the whole process, so it also covers the fixture and any
  // benchmark that ran earlier.
  state.counters["peak_rss_MB"] = bench::StatusKB("VmHWM") / 1024;
}
BENCHMARK(BM_ReadRoutes)->Unit(benchmark::kMillisecond);

void BM_ReadPeersWithDetails(benchmark::State& state) {
  Fixture& f = Shared();
  BirdBGPPeers peers(IPFamily::V4(), f.paths);
  for (auto _ : state) {
    api::NerovaNodeStatus status;
    if (!peers.Populate(status)) state.SkipWithError("populate failed");
    benchmark::DoNotOptimize(status);
  }
  // Ten lines per peer: one in the protocol table and nine in the detail reply, its 0000 line
  // included. The table's own header and end line are left out.
  state.counters["lines_per_s"] =
      benchmark::Counter(static_cast<double>(kPeers) * 10 * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MB"] = bench::StatusKB("VmHWM") / 1024;
}
BENCHMARK(BM_ReadPeersWithDetails)->Unit(benchmark::kMillisecond);

// One report's work: both populators on a copy of the current record, then the comparison that
// decides whether to write.
void BM_PopulateAndCompare(benchmark::State& state) {
  Fixture& f = Shared();
  BirdBGPPeers peers(IPFamily::V4(), f.paths);
  BirdRoutes routes(IPFamily::V4(), f.paths);
  api::NerovaNodeStatus current;
  if (!peers.Populate(current) || !routes.Populate(current)) state.SkipWithError("populate failed");
  int64_t writes = 0;
  for (auto _ : state) {
    // The copy is made inside the loop and so is part of the measured time. It arrives already
    // filled, so populating must replace the old entries for the comparison to find nothing
    // changed.
    api::NerovaNodeStatus copy = current;
    if (!peers.Populate(copy) || !routes.Populate(copy)) state.SkipWithError("populate failed");
    if (!(copy.status == current.status)) ++writes;
  }
  auto body = backend::model::Value::Make(current).EncodeJson();
  // Encoded once, outside the timed loop; -1 stands for a failed encoding.
  state.counters["update_body_bytes"] = body ? static_cast<double>(body->size()) : -1;
  state.counters["writes_when_unchanged"] = static_cast<double>(writes);
}
BENCHMARK(BM_PopulateAndCompare)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nerova::node::bird
