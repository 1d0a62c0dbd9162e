/*
 * Spawns a program as a child process, waits for it and reports its peak resident size. Starts
 * calls RunOnce in each iteration and keeps the largest result, or stops at the first failure.
 * RunOnce has Pointers turn the arguments and the optional environment into the null-terminated
 * arrays that posix_spawn takes.
 */
#include "bench/process_starts.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

extern char** environ;

namespace nerova::bench {
namespace {

// The pointers borrow the strings' own storage, so words must outlive the result and stay
// unchanged while it is in use.
std::vector<char*> Pointers(const std::vector<std::string>& words) {
  std::vector<char*> out;
  out.reserve(words.size() + 1);
  for (const std::string& word : words) {
    out.push_back(const_cast<char*>(word.c_str()));
  }
  out.push_back(nullptr);
  return out;
}

}  // namespace

long RunOnce(const ProgramStart& start) {
  std::vector<char*> args = Pointers(start.argv);
  std::vector<char*> envp;
  if (start.env) {
    envp = Pointers(*start.env);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!start.stdinPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, start.stdinPath.c_str(), O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), start.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return -1;
  }
  int status = 0;
  struct rusage usage {};
  // wait4 gives the usage of this one child, with ru_maxrss in kB on Linux. A child ended by a
  // signal fails WIFEXITED and gives -1.
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != start.expectedStatus) {
    return -1;
  }
  return usage.ru_maxrss;
}

void Starts(benchmark::State& state, const ProgramStart& start) {
  long peak = 0;
  for (auto _ : state) {
    const long kb = RunOnce(start);
    if (kb < 0) {
      state.SkipWithError("the program did not run as expected");
      return;
    }
    peak = std::max(peak, kb);
  }
  state.counters["peak_rss_MB"] = static_cast<double>(peak) / 1024;
}

}  // namespace nerova::bench
