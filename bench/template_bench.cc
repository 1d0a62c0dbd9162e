// Render time of a 500-line BIRD-style configuration template over a key space of 10,000
// entries (1,000 hosts of ten keys each, plus the global keys).
//
// Go's text/template on the same template and key space, for comparison (from the
// repository root):
//   go run platform/gotemplate/testdata/bench_reference.go
// It prints the time per render, the output size and its MD5; the output size reported
// here as bytes_out must match.

#include "platform/gotemplate/template.h"
#include "platform/gotemplate/value.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace nerova::platform::gotemplate {
namespace {

std::string ReadTemplate() {
  const auto path = std::filesystem::path(__FILE__).parent_path().parent_path() /
                    "platform/gotemplate/testdata/bench.cfg.template";
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Format(const char* format, long a, long b = 0) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), format, a, b);
  return buf;
}

// The key space of bench_reference.go's keySpace.
Value KeySpace(int nodes) {
  Map keys{
      {"/bgp/v1/global/loglevel", Value("info")},      {"/bgp/v1/global/as_num", Value("64512")},
      {"/bgp/v1/global/node_mesh", Value("true")},     {"/bgp/v1/global/listen_port", Value("179")},
      {"/bgp/v1/global/filter_mode", Value("strict")},
  };
  List names;
  for (int i = 0; i < nodes; ++i) {
    const std::string name = Format("node-%04ld", i);
    names.emplace_back(name);
    const std::string p = "/bgp/v1/host/" + name;
    keys[p + "/ip_addr_v4"] = Value(Format("10.%ld.%ld.1", i / 256, i % 256));
    keys[p + "/ip_addr_v6"] = Value(Format("fd00::%lx", i + 1));
    keys[p + "/network_v4"] = Value(Format("192.168.%ld.%ld/26", (i / 4) % 256, (i % 4) * 64));
    keys[p + "/labels"] = Value(Format("rack=r%ld,zone=z%ld", i % 16, i % 2));
    keys[p + "/zone"] = Value(i % 2 == 0 ? "zone-a" : "zone-b");
    keys[p + "/a_note"] = Value(Format("host %ld", i));
    keys[p + "/state"] = Value("ready");
    keys[p + "/as_num"] = Value(i % 3 == 0 ? Format("%ld", 64512 + i % 7) : "");
    keys[p + "/rr_cluster_id"] = Value(i % 50 == 0 ? "1.0.0.1" : "");
    keys[p + "/password"] = Value(i % 10 == 0 ? Format("pw-%ld", i) : "");
  }
  return Value(Map{{"keys", Value(std::move(keys))}, {"nodes", Value(std::move(names))}, {"node", Value("node-0000")}});
}

void BM_Render500LineConfig(benchmark::State& state) {
  Template t("bench.cfg");
  if (auto parsed = t.Parse(ReadTemplate()); !parsed) {
    state.SkipWithError(parsed.error().Message().c_str());
    return;
  }
  const Value data = KeySpace(1000);
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (auto r = t.Execute(out, data); !r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes_out"] = static_cast<double>(out.size());
}
BENCHMARK(BM_Render500LineConfig)->Unit(benchmark::kMillisecond);

void BM_Parse500LineConfig(benchmark::State& state) {
  const std::string text = ReadTemplate();
  for (auto _ : state) {
    Template t("bench.cfg");
    auto parsed = t.Parse(text);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_Parse500LineConfig)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nerova::platform::gotemplate
