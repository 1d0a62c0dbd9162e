// The configuration work the calculation graph repeats for each batch of datastore
// configuration: resolving every parameter again from two sources that give all 220 of them,
// and copying the resolved record.
//
//   build/bench/nerova_bench_config --benchmark_min_time=1
//
// The logger writes nowhere; the "info" runs format every line resolution logs by default,
// the "warning" runs only what an agent logging warnings formats.

#include "platform/log/log.h"
#include "tovak/config/config.h"
#include "tovak/config/config_internal.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

using namespace nerova::tovak::config;
namespace log = nerova::platform::log;

// A raw text for every parameter: its default text, "none" where it has none, and a few
// texts that the defaults cannot stand for.
RawMap EveryParameter() {
  RawMap raw;
  for (const internal::ParamEntry& entry : internal::Params().Entries()) {
    const Metadata& m = entry.param->GetMetadata();
    if (m.name == "DataplaneDriver") {
      raw[m.name] = "sh";
    } else if (m.name == "TovakHostname") {
      raw[m.name] = "node-1";
    } else if (!m.defaultString.empty()) {
      raw[m.name] = m.defaultString;
    } else if (!m.nonZero) {
      raw[m.name] = "none";
    }
  }
  return raw;
}

void QuietLogger(log::Level level) {
  log::StandardLogger().SetOutput(std::make_shared<log::NullWriter>());
  log::SetLevel(level);
}

Config ResolvedConfig(const RawMap& raw) {
  Config config = New();
  if (!config.UpdateFrom(raw, Source::kConfigFile)) {
    std::abort();
  }
  if (!config.UpdateFrom(raw, Source::kDatastoreGlobal)) {
    std::abort();
  }
  return config;
}

// One UpdateFrom of the global datastore map: every parameter of both sources parsed again.
void BM_UpdateFromTwoSources(benchmark::State& state) {
  QuietLogger(static_cast<log::Level>(state.range(0)));
  const RawMap raw = EveryParameter();
  Config config = ResolvedConfig(raw);
  for (auto _ : state) {
    auto changed = config.UpdateFrom(raw, Source::kDatastoreGlobal);
    benchmark::DoNotOptimize(changed);
  }
  state.SetLabel(state.range(0) == static_cast<int>(log::Level::kInfo) ? "info" : "warning");
  state.counters["params"] = static_cast<double>(raw.size());
}
BENCHMARK(BM_UpdateFromTwoSources)
    ->Arg(static_cast<int>(log::Level::kInfo))
    ->Arg(static_cast<int>(log::Level::kWarning))
    ->Unit(benchmark::kMicrosecond);

// A copy of a resolved record, as the connector takes before and after each message.
void BM_Copy(benchmark::State& state) {
  QuietLogger(log::Level::kWarning);
  const Config config = ResolvedConfig(EveryParameter());
  for (auto _ : state) {
    Config copy = config.Copy();
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_Copy)->Unit(benchmark::kMicrosecond);

}  // namespace
