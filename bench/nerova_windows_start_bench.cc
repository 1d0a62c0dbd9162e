// bench/nerova_windows_start_bench.cc: what one start of the executable costs, so that a
// component joining it cannot make every other command pay for its own start-up work.
//
//   build/bench/nerova_bench_nerova_windows_start
//
// Each benchmark starts the executable 200 times (standard output and error to /dev/null) and
// waits for it: the time per iteration is the mean wall time of one start, and peak_rss_MB the
// largest resident size any of the 200 processes reached (from wait4's resource usage).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Runs argv once; the peak resident size in kB, or -1 when it could not run or did not end with
// the status expected.
long RunOnce(const std::vector<std::string>& argv, int expectedStatus) {
  std::vector<char*> args;
  for (const std::string& word : argv) {
    args.push_back(const_cast<char*>(word.c_str()));
  }
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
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

void Starts(benchmark::State& state, const std::vector<std::string>& argv, int expectedStatus) {
  long peak = 0;
  for (auto _ : state) {
    const long kb = RunOnce(argv, expectedStatus);
    if (kb < 0) {
      state.SkipWithError("the executable did not run as expected");
      return;
    }
    peak = std::max(peak, kb);
  }
  state.counters["peak_rss_MB"] = static_cast<double>(peak) / 1024;
}

void BM_Version(benchmark::State& state) { Starts(state, {NEROVA_WINDOWS_BINARY, "version"}, 0); }
void BM_RejectedCommandLine(benchmark::State& state) {
  Starts(state, {NEROVA_WINDOWS_BINARY, "component", "node", "health", "--threshold-time=abc"}, 1);
}

BENCHMARK(BM_Version)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RejectedCommandLine)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
