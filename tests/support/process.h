#pragma once
// tests/support/process.h: runs a program to completion and captures what it prints, or starts
// one beside the test (StartedProcess) to signal it and read its outputs while it runs.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/std/errors/errors.h"

namespace nerova::tests {

struct ProcessResult {
  int exitCode = -1;  // the exit status, or 128 + signal number when killed by one
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string stdinText{};
  /// "NAME=value" entries added to (or replacing in) the test's own environment.
  std::vector<std::string> env{};
  std::string workingDir{};
  std::chrono::seconds timeout{120};
};

/// Runs argv[0] (looked up on PATH when it has no slash). An error when it cannot start or
/// runs past the timeout (it is then killed).
Result<ProcessResult> RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

class TempDir;

/// A program running beside the test, in a process group of its own, its outputs collected in
/// files. The group is killed and the program reaped when this goes.
class StartedProcess {
 public:
  /// Starts argv[0] (looked up on PATH when it has no slash) with options; options.timeout
  /// bounds Wait. An error when it cannot start.
  static Result<std::unique_ptr<StartedProcess>> Start(const std::vector<std::string>& argv,
                                                       const ProcessOptions& options = {});
  ~StartedProcess();
  StartedProcess(const StartedProcess&) = delete;
  StartedProcess& operator=(const StartedProcess&) = delete;

  /// Sends sig to the program itself (not its group); nothing once it was reaped.
  void Signal(int sig);
  /// What it has written so far to standard output and standard error.
  std::string Out() const;
  std::string Err() const;
  /// Whether it has ended (and then reaps it).
  bool Exited();
  /// Waits for its end; its status and outputs, or an error when it runs past the timeout (its
  /// group is then killed).
  Result<ProcessResult> Wait();
  pid_t Pid() const { return pid_; }

 private:
  StartedProcess(pid_t pid, std::string name, std::chrono::seconds timeout, std::unique_ptr<TempDir> io);

  pid_t pid_;
  std::string name_;
  std::chrono::seconds timeout_;
  std::unique_ptr<TempDir> io_;
  std::optional<int> status_;  // as waitpid gave it, once reaped
};

/// Runs protoc over proto (a file in importRoot, its only import root, as the build runs it)
/// with args before the file name and stdinText as its input.
Result<ProcessResult> RunProtoc(const std::string& protoc, const std::string& importRoot, const std::string& proto,
                                const std::vector<std::string>& args, std::string stdinText = "");

}  // namespace nerova::tests
