#pragma once
// platform/os/process.h: finding and running programs.
//
//   auto path = LookPath(ProcessEnv(), "sh");          // absolute PATH entries only
//   SubprocessRunner runner;
//   auto run = runner.Run(ctx, *path, {"-c", "echo hi"});
//   if (run && run->exitCode == 0) { use(run->standardOutput); }
//
// Programs are always started by absolute path: the current folder and relative PATH
// entries never decide which program runs.

#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "platform/os/env.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::os {

/// What a program that ran to its end left behind.
struct ProcessResult {
  int exitCode = 0;  // 128 + the signal number when a signal ended it
  std::string standardOutput;
  std::string standardError;
};

/// The error of LookPath when no absolute PATH entry holds an executable file of that name.
class NotFoundError : public stdx::errors::ErrorInfo {
 public:
  explicit NotFoundError(std::string name) : name_(std::move(name)) {}
  /// exec: "<name>": executable file not found in $PATH
  std::string Message() const override;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

/// The absolute path of the executable file name in the first absolute entry of env's PATH
/// that has one. Empty and relative entries are skipped, so a program planted in the current
/// folder is never found. A name holding a separator is taken as it is when absolute and
/// executable, and refused otherwise.
Result<std::string> LookPath(const Env& env, std::string_view name);

/// Starts programs. Implementations are safe to use from several threads.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  /// Runs the program at absPath with args (argv[1]...), stdin empty, and collects its
  /// standard output and standard error apart. A non-zero exit is a result, not an error;
  /// a program that cannot be started, one whose exit status cannot be collected, and a
  /// relative absPath, are errors. When ctx ends first the program is killed and the
  /// context's error is returned.
  virtual Result<ProcessResult> Run(const Context& ctx, const std::string& absPath,
                                    const std::vector<std::string>& args) = 0;
};
using ProcessRunnerPtr = std::unique_ptr<ProcessRunner>;

/// Runs real child processes of this one, in its environment and current folder.
class SubprocessRunner final : public ProcessRunner {
 public:
  // ProcessRunner
  Result<ProcessResult> Run(const Context& ctx, const std::string& absPath,
                            const std::vector<std::string>& args) override;
};

}  // namespace nerova::platform::os
