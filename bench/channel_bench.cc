// bench/channel_bench.cc: channel hand-over latency between two threads, and Select.
//
//   build/bench/nerova_bench_channel --benchmark_min_time=1

#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <optional>
#include <thread>

#include "lib/std/chans/channel.h"
#include "lib/std/chans/select.h"
#include "lib/std/context/context.h"

namespace {

using nerova::Context;
using nerova::stdx::chans::Channel;
using nerova::stdx::chans::Select;

// One iteration is a round trip: the value goes to an echoing thread and comes back, so
// two hand-overs between threads. Argument: the capacity of both channels.
void BM_PingPong(benchmark::State& state) {
  const auto capacity = static_cast<std::size_t>(state.range(0));
  auto ping = Channel<int>::Make(capacity);
  auto pong = Channel<int>::Make(capacity);
  std::jthread echo([ping, pong] {
    while (std::optional<int> v = ping.Recv()) {
      pong.Send(*v);
    }
  });
  int value = 0;
  for (auto _ : state) {
    ping.Send(value);
    benchmark::DoNotOptimize(value = *pong.Recv());
  }
  ping.Close();
}
BENCHMARK(BM_PingPong)->Arg(0)->Arg(1)->Arg(64)->UseRealTime();

// The same round trip with the context-bound operations every task loop uses.
void BM_PingPongWithContext(benchmark::State& state) {
  auto [ctx, cancel] = nerova::stdx::context::WithCancel(Context::Background());
  auto ping = Channel<int>::Make(0);
  auto pong = Channel<int>::Make(0);
  std::jthread echo([ping, pong, ctx = ctx] {
    while (std::optional<int> v = ping.Recv(ctx)) {
      pong.Send(*v, ctx);
    }
  });
  int value = 0;
  for (auto _ : state) {
    ping.Send(value, ctx);
    benchmark::DoNotOptimize(value = *pong.Recv(ctx));
  }
  cancel();
}
BENCHMARK(BM_PingPongWithContext)->UseRealTime();

// A round trip where the echoing thread answers on one of three channels in turn and the
// main thread waits with a Select over all three (plus a context case, as task loops do).
// Argument: the capacity of the channels.
void BM_SelectRoundTrip(benchmark::State& state) {
  const auto capacity = static_cast<std::size_t>(state.range(0));
  auto [ctx, cancel] = nerova::stdx::context::WithCancel(Context::Background());
  auto ping = Channel<int>::Make(capacity);
  const std::array<Channel<int>, 3> replies = {Channel<int>::Make(capacity), Channel<int>::Make(capacity),
                                               Channel<int>::Make(capacity)};
  std::jthread echo([ping, replies] {
    std::size_t next = 0;
    while (std::optional<int> v = ping.Recv()) {
      replies[next].Send(*v);
      next = (next + 1) % replies.size();
    }
  });
  int value = 0;
  for (auto _ : state) {
    ping.Send(value);
    auto take = [&](std::optional<int> v) { value = *v; };
    Select().Recv(replies[0], take).Recv(replies[1], take).Recv(replies[2], take).Done(ctx).Wait();
    benchmark::DoNotOptimize(value);
  }
  ping.Close();
  cancel();
}
BENCHMARK(BM_SelectRoundTrip)->Arg(0)->Arg(1)->UseRealTime();

// A non-blocking Select over three empty channels and a default: the cost of building,
// locking and polling, with no other thread involved.
void BM_SelectPollEmpty(benchmark::State& state) {
  const std::array<Channel<int>, 3> chans = {Channel<int>::Make(1), Channel<int>::Make(1), Channel<int>::Make(1)};
  for (auto _ : state) {
    benchmark::DoNotOptimize(Select().Recv(chans[0]).Recv(chans[1]).Recv(chans[2]).Default().Wait());
  }
}
BENCHMARK(BM_SelectPollEmpty);

// TrySend and TryRecv on one thread: the uncontended cost of a buffered transfer.
void BM_BufferedSendRecvSameThread(benchmark::State& state) {
  auto ch = Channel<int>::Make(64);
  int value = 0;
  for (auto _ : state) {
    ch.TrySend(value);
    benchmark::DoNotOptimize(value = *ch.TryRecv());
  }
}
BENCHMARK(BM_BufferedSendRecvSameThread);

}  // namespace
