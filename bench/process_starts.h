#pragma once
// bench/process_starts.h: what starting a program costs, for the benchmarks that time whole
// starts of the executable.
//
//   void BM_Version(benchmark::State& state) {
//     nerova::bench::Starts(state, {.argv = {NEROVA_WINDOWS_BINARY, "version"}});
//   }
//   BENCHMARK(BM_Version)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);
//
// Each iteration starts the program (standard output and error to /dev/null) and waits for it:
// with real time the time per iteration is the mean wall time of one start, and the counter
// peak_rss_MB the largest resident size any of the processes reached (from wait4's resource
// usage). A start that fails or ends with another status skips the benchmark with an error.

#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

namespace nerova::bench {

struct ProgramStart {
  std::vector<std::string> argv;
  /// The environment; the benchmark's own when absent.
  std::optional<std::vector<std::string>> env;
  /// A file for standard input; none when empty.
  std::string stdinPath;
  int expectedStatus = 0;
};

/// Runs the program once: its peak resident size in kB, or -1 when it could not run or did not
/// end with the status expected.
long RunOnce(const ProgramStart& start);

/// Starts the program once per iteration (see the file comment).
void Starts(benchmark::State& state, const ProgramStart& start);

}  // namespace nerova::bench
