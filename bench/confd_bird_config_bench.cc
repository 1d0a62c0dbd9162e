// The BIRD configuration builder over a node-to-node mesh of 1,000 and 5,000 nodes (IPv4 and
// IPv6 addresses, a subnet, an AS number on every tenth node, a route reflector on every
// hundredth), with 20 global peers and four pools:
//   - cold GetBirdBGPConfig(4): every iteration after a change of the cache (the change itself
//     is not timed);
//   - warm GetBirdBGPConfig(4): the record of the current revision, shared;
//   - one render of the project's IPv4 template at 1,000 nodes (key store, template, BIRD text).
//
//   build/bench/nerova_bench_confd_bird_config --benchmark_min_time=0.5

#include "confd/etc/render_testing.h"
#include "confd/pkg/cache/bird_config_testing.h"
#include "confd/pkg/cache/client.h"
#include "confd/pkg/cache/client_testing.h"
#include "platform/log/log.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

namespace nerova::confd::cache {
namespace {

// A synced cache holding a mesh of nodes nodes seen from node-0.
std::unique_ptr<Client> Mesh(int nodes) {
  platform::log::SetLevel(platform::log::Level::kWarning);
  auto client = std::make_unique<Client>(ClientOptions{.nodeName = "node-0"});
  testing::SyncAll(*client);
  std::vector<backend::api::Update> batch;
  for (int i = 0; i < nodes; ++i) {
    const std::string name = fmt::format("node-{}", i);
    batch.push_back(testing::NodeKey(name, "ip_addr_v4", fmt::format("10.{}.{}.1", i / 250, i % 250)));
    batch.push_back(testing::NodeKey(name, "ip_addr_v6", fmt::format("fd00::{:x}", i + 1)));
    batch.push_back(testing::NodeKey(name, "network_v4", fmt::format("10.{}.{}.0/24", i / 250, i % 250)));
    if (i % 10 == 5) batch.push_back(testing::NodeKey(name, "as_num", "64600"));
    if (i % 100 == 99) batch.push_back(testing::NodeKey(name, "rr_cluster_id", "1.1.1.1"));
  }
  for (int p = 0; p < 20; ++p) {
    api::BGPPeerSpec spec;
    spec.peerIP = fmt::format("192.0.2.{}:{}", p + 1, p % 2 == 0 ? 179 : 1179);
    spec.asNumber = api::numorstring::ASNumber(65000 + p);
    batch.push_back(testing::Peer(fmt::format("peer-{}", p), spec));
  }
  batch.push_back(testing::Pool("10.244.0.0/16", {.ipipMode = "cross-subnet", .vxlanMode = {}}));
  batch.push_back(testing::Pool("10.245.0.0/16", {.ipipMode = {}, .vxlanMode = "always"}));
  batch.push_back(testing::Pool("10.246.0.0/16"));
  batch.push_back(testing::Pool("10.247.0.0/16", {.ipipMode = {}, .vxlanMode = {}, .disableBGPExport = true}));
  client->ProcessUpdates(batch, false);
  return client;
}

// A change that advances the revision without touching what the record holds.
void Touch(Client& client, int n) {
  client.ProcessUpdates({testing::Pair(backend::model::GlobalBGPConfigKey{.name = "touch"},
                                       backend::model::Value::Make(std::to_string(n)),
                                       backend::api::UpdateType::kUpdated)},
                        false);
}

void BM_GetBirdBGPConfigCold(benchmark::State& state) {
  auto client = Mesh(static_cast<int>(state.range(0)));
  int n = 0;
  size_t peers = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Touch(*client, ++n);
    state.ResumeTiming();
    auto config = client->GetBirdBGPConfig(4);
    if (!config) {
      state.SkipWithError(config.error().Message().c_str());
      break;
    }
    peers = (*config)->peers.size();
  }
  state.counters["peers"] = static_cast<double>(peers);
}
BENCHMARK(BM_GetBirdBGPConfigCold)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_GetBirdBGPConfigWarm(benchmark::State& state) {
  auto client = Mesh(static_cast<int>(state.range(0)));
  auto first = client->GetBirdBGPConfig(4);
  if (!first) {
    state.SkipWithError(first.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto config = client->GetBirdBGPConfig(4);
    benchmark::DoNotOptimize(config);
  }
}
BENCHMARK(BM_GetBirdBGPConfigWarm)->Arg(1000)->Arg(5000);

void BM_RenderIPv4Template(benchmark::State& state) {
  auto client = Mesh(1000);
  const confd::testing::Resource bird = confd::testing::LoadResource("bird");
  size_t bytes = 0;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Touch(*client, ++n);  // each render builds its record, as after a change
    state.ResumeTiming();
    auto text = confd::testing::Render(*client, bird);
    if (!text) {
      state.SkipWithError(text.error().Message().c_str());
      break;
    }
    bytes = text->size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderIPv4Template)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nerova::confd::cache
