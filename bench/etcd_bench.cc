// bench/etcd_bench.cc: put, get and compare-and-swap round trips of the etcd client
// against a real etcd server on loopback (data on /dev/shm), from 1 and 16 callers.
//
//   build/bench/nerova_bench_etcd --benchmark_min_time=2

#include "platform/etcd/grpc_client.h"
#include "tests/support/etcd_server.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <memory>

namespace nerova::platform::etcd {
namespace {

// Borrowed from the connection that main owns: set before the benchmarks run and released only
// after they return, so the bodies use it without a null check. All threads of a run share it.
Client* client = nullptr;

std::string ThreadKey(const benchmark::State& state, std::string_view kind) {
  // Thread 3 of the put benchmark gets "/bench/put/3", so concurrent callers do not write each
  // other's key.
  return "/bench/" + std::string(kind) + "/" + std::to_string(state.thread_index());
}

void BM_Put(benchmark::State& state) {
  const Context ctx = Context::Background();
  const std::string key = ThreadKey(state, "put");
  const std::string value(256, 'v');
  for (auto _ : state) {
    auto put = client->Put(ctx, PutRequest{.key = key, .value = value});
    if (!put) {
      state.SkipWithError(put.error().Message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Get(benchmark::State& state) {
  const Context ctx = Context::Background();
  const std::string key = ThreadKey(state, "get");
  // Seeded before the timed loop, so that the reads find a 256-byte value and this write stays out
  // of the figures.
  if (!client->Put(ctx, PutRequest{.key = key, .value = std::string(256, 'v')})) {
    state.SkipWithError("seeding the key failed");
    return;
  }
  for (auto _ : state) {
    auto got = client->Range(ctx, RangeRequest{.key = key});
    // A missing key is a successful reply with no entries, so emptiness is tested too before
    // kvs[0] is touched.
    if (!got || got->kvs.empty()) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(got->kvs[0].value.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// Each caller swaps its own key: read-free compare-and-swap on the revision it last wrote,
// the pattern of a datastore update that wins.
void BM_CompareAndSwap(benchmark::State& state) {
  const Context ctx = Context::Background();
  const std::string key = ThreadKey(state, "cas");
  auto seeded = client->Put(ctx, PutRequest{.key = key, .value = "0"});
  if (!seeded) {
    state.SkipWithError("seeding the key failed");
    return;
  }
  // With no other writer on this key, the revision of the seeding put is the key's modification
  // revision, which the first compare needs.
  int64_t revision = seeded->revision;
  for (auto _ : state) {
    auto swapped = client->Txn(ctx, TxnRequest{.compares = {Compare::ModRevisionEquals(key, revision)},
                                               .success = {PutRequest{.key = key, .value = "x"}},
                                               .failure = {RangeRequest{.key = key}}});
    if (!swapped || !swapped->succeeded) {
      state.SkipWithError("compare-and-swap failed");
      break;
    }
    // An etcd revision counts writes to the whole store, so the next one cannot be had by adding
    // one: after a put at 10, the swap may commit at 14 when other threads wrote in between, and
    // the next compare must name 14.
    revision = swapped->revision;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Put)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_Get)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_CompareAndSwap)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
}  // namespace nerova::platform::etcd

// The server is started here, on the main thread, which outlives it.
int main(int argc, char** argv) {
  using namespace nerova;
  benchmark::Initialize(&argc, argv);
  auto started = tests::EtcdServer::Start();
  if (!started) {
    std::fprintf(stderr, "cannot start etcd: %s\n", started.error().Message().c_str());
    return 1;
  }
  auto connected = platform::etcd::Connect({.endpoints = {(*started)->Endpoint()}});
  if (!connected) {
    std::fprintf(stderr, "cannot connect to etcd: %s\n", connected.error().Message().c_str());
    return 1;
  }
  platform::etcd::client = connected->get();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The client goes first, while its server is still running.
  connected->reset();
  started->reset();
  return 0;
}
