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

#include "tests/support/go_reference.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// Runs binary once with env; the peak resident size in kB, or -1 when it could not run or did
// not end with the status expected.
long RunOnce(const std::string& binary, const std::vector<std::string>& env, int expectedStatus) {
  char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
  std::vector<char*> envp;
  for (const std::string& entry : env) {
    envp.push_back(const_cast<char*>(entry.c_str()));
  }
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, ConfFile(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return -1;
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != expectedStatus) {
    return -1;
  }
  return usage.ru_maxrss;
}

void Starts(benchmark::State& state, const std::string& binary, const std::vector<std::string>& env,
            int expectedStatus) {
  long peak = 0;
  for (auto _ : state) {
    const long kb = RunOnce(binary, env, expectedStatus);
    if (kb < 0) {
      state.SkipWithError("the plugin did not run as expected");
      return;
    }
    peak = std::max(peak, kb);
  }
  state.counters["peak_rss_MB"] = static_cast<double>(peak) / 1024;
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
