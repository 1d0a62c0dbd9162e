#include "tests/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <thread>
#include <utility>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace nerova::tests {

Result<ProcessResult> RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty()) {
    return Error::New("RunProcess: no program given");
  }
  TempDir io;
  const auto inPath = io.Write("stdin", options.stdinText);
  const auto outPath = io / "stdout";
  const auto errPath = io / "stderr";

  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    const size_t eq = entry.find('=');
    env[std::string(entry.substr(0, eq))] = std::string(*e);
  }
  for (const std::string& entry : options.env) {
    env[entry.substr(0, entry.find('='))] = entry;
  }
  std::vector<char*> envp;
  for (auto& [name, entry] : env) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argvp;
  for (auto& a : args) {
    argvp.push_back(a.data());
  }
  argvp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!options.workingDir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDir.c_str());
  }
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argvp[0], &actions, nullptr, argvp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return Error::New("cannot start " + argv[0] + ": " + std::strerror(rc));
  }

  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  int status = 0;
  while (true) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return Error::New(argv[0] + " ran past its timeout and was killed");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ProcessResult result;
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = ReadFileOrEmpty(outPath);
  result.err = ReadFileOrEmpty(errPath);
  return result;
}

Result<ProcessResult> RunProtoc(const std::string& protoc, const std::string& importRoot, const std::string& proto,
                                const std::vector<std::string>& args, std::string stdinText) {
  std::vector<std::string> argv = {protoc, "-I", importRoot};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(proto);
  return RunProcess(argv, {.stdinText = std::move(stdinText)});
}

}  // namespace nerova::tests
