// Gob decode throughput: a stream of 100,000 key/value updates (fan-out cache MsgKVs
// envelopes, 1 or 100 updates per message), decoded from memory.
//
//   build/bench/nerova_bench_gob --benchmark_min_time=1
//
// Go's encoding/gob on the same stream, for comparison (prints MB/s and messages/s):
//
//   go run platform/gob/testdata/bench_reference.go
//
// Both build the stream the same way: update i has key
// "/nerova/v1/host/node-<i%100>/workload/wl-<i>/endpoint/eth0", a 300-byte value, the
// revision text "<i>" and update type 1.

#include "platform/gob/decoder.h"
#include "platform/gob/encoder.h"
#include "platform/gob/records_testing.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace nerova::platform::gob {
namespace {

using fixtures::Envelope;
using fixtures::MsgKVs;
using fixtures::SerializedUpdate;

constexpr int kUpdates = 100000;

// The value bytes cycle through the lowercase letters starting at an offset set by i, so
// neighbouring updates differ: for i = 27 the first byte is 'a' + 27 % 26 = 'b'.
SerializedUpdate MakeUpdate(int i) {
  SerializedUpdate u;
  u.key = "/nerova/v1/host/node-" + std::to_string(i % 100) + "/workload/wl-" + std::to_string(i) + "/endpoint/eth0";
  u.value.resize(300);
  for (size_t j = 0; j < u.value.size(); ++j) {
    u.value[j] = static_cast<uint8_t>('a' + (i + j) % 26);
  }
  u.revision = std::to_string(i);
  u.updateType = 1;
  return u;
}

// The encoded stream, built once per batch size.
const std::string& Stream(int batch) {
  static std::string streams[2];
  // Batch 1 has the first slot and every other size shares the second, so at most one size other
  // than 1 can be used in a process; another would get the stream already stored there.
  std::string& stream = streams[batch == 1 ? 0 : 1];
  // An empty slot means not built yet. The library may call a benchmark function several times
  // while settling the iteration count, and the later calls reuse the stream.
  if (stream.empty()) {
    fixtures::RegisterTestTypes();
    StringWriter out;
    // One encoder writes the whole stream, because gob sends a type's definition once, ahead of
    // its first value; the result can only be decoded from its beginning.
    Encoder encoder(out);
    for (int i = 0; i < kUpdates; i += batch) {
      MsgKVs kvs;
      for (int j = i; j < i + batch && j < kUpdates; ++j) {
        kvs.kvs.push_back(MakeUpdate(j));
      }
      if (!encoder.Encode(Envelope{std::move(kvs)})) {
        std::abort();
      }
    }
    stream = std::move(out.Data());
  }
  return stream;
}

void BM_DecodeKeyValueStream(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  const std::string& stream = Stream(batch);
  // Rounds up to match the loop in Stream, where a short last batch still makes a message: batch
  // 100 gives (100000 + 99) / 100 = 1000.
  const int messages = (kUpdates + batch - 1) / batch;
  for (auto _ : state) {
    // Each iteration needs a new reader and decoder, since it starts again at the type
    // definitions; handling those is part of the measured time.
    StringReader in(stream);
    Decoder decoder(in);
    size_t updates = 0;
    for (int i = 0; i < messages; ++i) {
      Envelope envelope;
      if (!decoder.Decode(envelope)) {
        state.SkipWithError("decode failed");
        return;
      }
      updates += envelope.message.Get<MsgKVs>()->kvs.size();
    }
    benchmark::DoNotOptimize(updates);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
  state.counters["messages/s"] =
      benchmark::Counter(static_cast<double>(messages) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["updates/s"] = benchmark::Counter(static_cast<double>(kUpdates) * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeKeyValueStream)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_EncodeKeyValueStream(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  // Needed here as well because this benchmark never calls Stream, and a filter can run it alone.
  fixtures::RegisterTestTypes();
  // Built ahead of the timed loop so that only encoding is measured.
  std::vector<Envelope> envelopes;
  for (int i = 0; i < kUpdates; i += batch) {
    MsgKVs kvs;
    for (int j = i; j < i + batch && j < kUpdates; ++j) {
      kvs.kvs.push_back(MakeUpdate(j));
    }
    envelopes.push_back(Envelope{std::move(kvs)});
  }
  size_t bytes = 0;
  for (auto _ : state) {
    StringWriter out;
    Encoder encoder(out);
    for (const Envelope& envelope : envelopes) {
      if (!encoder.Encode(envelope)) {
        state.SkipWithError("encode failed");
        return;
      }
    }
    // Overwritten rather than summed: a new encoder repeats the same output each iteration, and
    // the total below multiplies by the iteration count.
    bytes = out.Data().size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
  state.counters["messages/s"] = benchmark::Counter(
      static_cast<double>(envelopes.size()) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EncodeKeyValueStream)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nerova::platform::gob
