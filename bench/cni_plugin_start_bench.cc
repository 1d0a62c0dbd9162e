// bench/cni_plugin_start_bench.cc: what one start of the executable as the CNI plugin costs,
// beside the Go reference plugin built on the Go CNI library.
//
//   build/bench/nerova_bench_cni_plugin_start
//
// Each benchmark starts the plugin 200 times with a CNI command in its environment (standard
// output and error to /dev/null, standard input from a file) and waits for it: the time per
// iteration is the mean wall time of one start, and peak_rss_MB the largest resident size any
// of the 200 processes reached. VERSION answers without reading standard input; the refused ADD
// lacks CNI_NETNS, so the dispatch refuses it before any handler runs. The Go plugin's row is
// skipped when Go or its CNI library is missing.

#include "bench/process_starts.h"
#include "tests/support/go_reference.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The network configuration every start reads (when it reads one), removed at exit.
struct TempConf {
  std::string path;
  TempConf() {
    char name[] = "/tmp/nerova-cni-bench-XXXXXX";
    const int fd = mkstemp(name);
    const std::string conf = R"({"cniVersion":"1.0.0","name":"net1","type":"nerova"})";
    if (fd >= 0) {
      (void)!write(fd, conf.data(), conf.size());
      close(fd);
      path = name;
    }
  }
  ~TempConf() {
    if (!path.empty()) {
      unlink(path.c_str());
    }
  }
};

const char* ConfFile() {
  static const TempConf conf;
  return conf.path.c_str();
}

void Starts(benchmark::State& state, const std::string& binary, const std::vector<std::string>& env,
            int expectedStatus) {
  nerova::bench::Starts(state, {.argv = {binary}, .env = env, .stdinPath = ConfFile(), .expectedStatus = expectedStatus});
}

const std::vector<std::string> kVersionEnv = {"CNI_COMMAND=VERSION"};
const std::vector<std::string> kRefusedAddEnv = {"CNI_COMMAND=ADD", "CNI_CONTAINERID=c1", "CNI_IFNAME=eth0",
                                                 "CNI_PATH=/opt/cni/bin"};

void BM_Version(benchmark::State& state) { Starts(state, NEROVA_WINDOWS_BINARY, kVersionEnv, 0); }
void BM_RefusedAdd(benchmark::State& state) { Starts(state, NEROVA_WINDOWS_BINARY, kRefusedAddEnv, 1); }
void BM_GoReferenceVersion(benchmark::State& state) {
  if (!nerova::tests::GoCniLibraryAvailable()) {
    state.SkipWithError("the Go CNI library is not installed");
    return;
  }
  static const auto reference = nerova::tests::BuildGoProgramFile("platform/cni/testdata/refplugin/main.go");
  if (!reference) {
    state.SkipWithError("the Go reference plugin did not build");
    return;
  }
  Starts(state, reference->string(), kVersionEnv, 0);
}

BENCHMARK(BM_Version)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefusedAdd)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GoReferenceVersion)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
