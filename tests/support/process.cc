/*
 * Launches programs with posix_spawnp and collects their output in files of a temporary directory
 * instead of pipes, so a child that prints much never stalls waiting for a reader. RunProcess and
 * StartedProcess both start through Spawn, then poll waitpid with WNOHANG every 5 ms against a
 * steady-clock deadline. RunProcess keeps its child for one call; StartedProcess holds the pid,
 * the directory and, once the program is reaped, its status across calls. RunProtoc assembles a
 * command line and leaves the rest to RunProcess.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <thread>
#include <utility>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace nerova::tests {

namespace {

// Starts argv with its standard input from inPath and its outputs into outPath and errPath;
// with ownGroup in a process group of its own.
Result<pid_t> Spawn(const std::vector<std::string>& argv, const ProcessOptions& options,
                    const std::filesystem::path& inPath, const std::filesystem::path& outPath,
                    const std::filesystem::path& errPath, bool ownGroup) {
  if (argv.empty()) {
    return Error::New("no program given");
  }
  // Keyed by name, each value being the whole "NAME=value" text, so an entry from options replaces
  // the inherited one: with PATH=/bin inherited and PATH=/x:/bin given, the child sees just the
  // second.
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
    // envp and argvp hold pointers into the strings of env and args, so both containers must stay
    // alive and unchanged until posix_spawnp returns.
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
  // File actions run in the child in the order added. The three opens come before the change of
  // directory, so a relative path among them still resolves against the test's own directory.
  posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!options.workingDir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDir.c_str());
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (ownGroup) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's own pid, which is what lets StartedProcess
    // kill the whole group with -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argvp[0], &actions, &attr, argvp.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so the message is made from rc and not from
  // errno.
  if (rc != 0) {
    return Error::New("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  return pid;
}

// An exit with status 3 gives 3; a death by SIGKILL (9) gives 128 + 9 = 137.
int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

Result<ProcessResult> RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  TempDir io;
  const auto inPath = io.Write("stdin", options.stdinText);
  const auto outPath = io / "stdout";
  const auto errPath = io / "stderr";
  auto spawned = Spawn(argv, options, inPath, outPath, errPath, false);
  if (!spawned) {
    return Error::Wrap(std::move(spawned).error(), "RunProcess");
  }
  const pid_t pid = *spawned;

  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  int status = 0;
  while (true) {
    // With WNOHANG, waitpid returns 0 while the child still runs and its pid once it has ended and
    // been reaped.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // This wait blocks, but only until the SIGKILL takes effect; without it the child would stay
      // a zombie.
      waitpid(pid, &status, 0);
      return Error::New(argv[0] + " ran past its timeout and was killed");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ProcessResult result;
  result.exitCode = ExitCode(status);
  result.out = ReadFileOrEmpty(outPath);
  result.err = ReadFileOrEmpty(errPath);
  return result;
}

Result<std::unique_ptr<StartedProcess>> StartedProcess::Start(const std::vector<std::string>& argv,
                                                              const ProcessOptions& options) {
  auto io = std::make_unique<TempDir>();
  const auto inPath = io->Write("stdin", options.stdinText);
  auto spawned = Spawn(argv, options, inPath, *io / "stdout", *io / "stderr", true);
  if (!spawned) {
    return Error::Wrap(std::move(spawned).error(), "StartedProcess");
  }
  // The constructor is private, so make_unique cannot reach it. io moves into the object because
  // Out and Err read its files for as long as the object lives.
  return std::unique_ptr<StartedProcess>(new StartedProcess(*spawned, argv[0], options.timeout, std::move(io)));
}

StartedProcess::StartedProcess(pid_t pid, std::string name, std::chrono::seconds timeout, std::unique_ptr<TempDir> io)
    : pid_(pid), name_(std::move(name)), timeout_(timeout), io_(std::move(io)) {}

StartedProcess::~StartedProcess() {
  ::kill(-pid_, SIGKILL);
  // A status already stored means the program was reaped, and its pid must not be waited for
  // again. Otherwise this collects the program just killed.
  if (!status_) {
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

void StartedProcess::Signal(int sig) {
  if (!status_) {
    ::kill(pid_, sig);
  }
}

std::string StartedProcess::Out() const { return ReadFileOrEmpty(*io_ / "stdout"); }
std::string StartedProcess::Err() const { return ReadFileOrEmpty(*io_ / "stderr"); }

bool StartedProcess::Exited() {
  if (status_) {
    return true;
  }
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    // waitpid hands out a status once, so it is kept here for later calls and for Wait.
    status_ = status;
  }
  return status_.has_value();
}

Result<ProcessResult> StartedProcess::Wait() {
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  while (!Exited()) {
    // On a timeout status_ stays empty: the killed program is reaped by a later Exited or by the
    // destructor.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid_, SIGKILL);
      return Error::New(name_ + " ran past its timeout and was killed");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ProcessResult{.exitCode = ExitCode(*status_), .out = Out(), .err = Err()};
}

Result<ProcessResult> RunProtoc(const std::string& protoc, const std::string& importRoot, const std::string& proto,
                                const std::vector<std::string>& args, std::string stdinText) {
  // The order is protoc, import root, args, file, for example protoc -I /p --python_out=/o
  // a.proto.
  std::vector<std::string> argv = {protoc, "-I", importRoot};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(proto);
  return RunProcess(argv, {.stdinText = std::move(stdinText)});
}

}  // namespace nerova::tests
