// bench/proto_bench.cc: the dataplane protocol's biggest message, an IP set of 100,000 members.
//
//   BM_EncodeIPSetUpdate   serialize the set (MB/s of encoded bytes).
//   BM_DecodeIPSetUpdate   parse it back into a reused message (MB/s of encoded bytes).
//   BM_MsgStringerInfo     its log text at info level (cut to the first 10 members).
//   BM_MsgStringerDebug    the same at debug level, where the whole set is printed.

#include "platform/log/log.h"
#include "tovak/proto/messages.h"
#include "tovak/proto/msg_stringer.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

namespace log = nerova::platform::log;
namespace pb = nerova::tovak::pb;
using nerova::tovak::proto::MsgStringer;

constexpr int kMembers = 100000;

std::shared_ptr<const pb::IPSetUpdate> BigSet() {
  static const auto set = [] {
    auto s = std::make_shared<pb::IPSetUpdate>();
    s->set_id("s:Jd3rTq7c8ucbXwFrgmI5N2dvtyP4Ehz5OJWbkA");
    s->set_type(pb::IPSetUpdate::NET);
    for (int i = 0; i < kMembers; ++i) {
      s->add_members("10." + std::to_string((i >> 16) & 0xff) + "." + std::to_string((i >> 8) & 0xff) + "." +
                     std::to_string(i & 0xff) + "/32");
    }
    return std::shared_ptr<const pb::IPSetUpdate>(std::move(s));
  }();
  return set;
}

void BM_EncodeIPSetUpdate(benchmark::State& state) {
  const auto set = BigSet();
  std::string out;
  for (auto _ : state) {
    out.clear();
    set->SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_EncodeIPSetUpdate)->Unit(benchmark::kMillisecond);

void BM_DecodeIPSetUpdate(benchmark::State& state) {
  const std::string bytes = BigSet()->SerializeAsString();
  pb::IPSetUpdate msg;
  for (auto _ : state) {
    msg.ParseFromString(bytes);
    benchmark::DoNotOptimize(msg.members_size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeIPSetUpdate)->Unit(benchmark::kMillisecond);

void StringerAt(benchmark::State& state, log::Level level) {
  const log::Level saved = log::GetLevel();
  log::SetLevel(level);
  const MsgStringer stringer{BigSet()};
  size_t size = 0;
  for (auto _ : state) {
    const std::string text = stringer.String();
    size = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["text_bytes"] = static_cast<double>(size);
  log::SetLevel(saved);
}

void BM_MsgStringerInfo(benchmark::State& state) { StringerAt(state, log::Level::kInfo); }
BENCHMARK(BM_MsgStringerInfo)->Unit(benchmark::kMicrosecond);

void BM_MsgStringerDebug(benchmark::State& state) { StringerAt(state, log::Level::kDebug); }
BENCHMARK(BM_MsgStringerDebug)->Unit(benchmark::kMillisecond);

}  // namespace
