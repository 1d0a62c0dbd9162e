#pragma once
// platform/os/process.h: finding and running programs.
//
//   auto path = LookPath(ProcessEnv(), "sh");          // absolute PATH entries only
//   SubprocessRunner runner;
//   auto run = runner.Run(ctx, *path, {"-c", "echo hi"});
//   if (run && run->exitCode == 0) { use(run->standardOutput); }
//
//   Command cmd{.path = *path, .args = {"-c", "cat"}, .env = {"LANG=C"}, .stdinData = "hi"};
//   auto ran = runner.Execute(ctx, cmd);          // environment, stdin, stderr handling, limits
//
// Programs are always started by absolute path: the current folder and relative PATH
// entries never decide which program runs.

#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "platform/os/env.h"

#include <cstddef>
#include <functional>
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
  int signal = 0;  // the signal that ended it; 0 when it exited
};

/// The error of LookPath when no absolute PATH entry holds an executable file of that name.
class NotFoundError : public stdx::errors::ErrorInfo {
 public:
  explicit NotFoundError(std::string name) : name_(std::move(name)) {}
  /// exec: "<name>": executable file not found in $PATH
  std::string Message() const override;
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};

/// The absolute path of the executable file name in the first absolute entry of env's PATH
/// that has one. Empty and relative entries are skipped, so a program planted in the current
/// folder is never found. A name holding a separator is taken as it is when absolute and
/// executable, and refused otherwise.
Result<std::string> LookPath(const Env& env, std::string_view name);
/// LookPath with isExecutableFile deciding whether a candidate path is an executable file
/// (a fake file tree's answer, in tests).
Result<std::string> LookPath(const Env& env, std::string_view name,
                             const std::function<bool(const std::string&)>& isExecutableFile);

/// What happens to a program's standard error.
enum class StderrMode {
  kCapture,  // collected apart into ProcessResult::standardError
  kMerge,    // collected into standardOutput, interleaved as the program writes
  kStream,   // handed to Command::onStderr chunk by chunk as it arrives (dropped without one)
  kInherit,  // written straight to this process's standard error
};

/// One program to run, and how.
struct Command {
  std::string path;                    // absolute
  std::vector<std::string> args{};     // argv[1]...
  /// "NAME=value" entries. With replaceEnv they are the program's whole environment;
  /// otherwise each replaces the variable of that name in this process's environment, or
  /// is added to it.
  std::vector<std::string> env{};
  bool replaceEnv = false;
  std::string stdinData{};             // the program's standard input; empty reads as at its end
  StderrMode stderrMode = StderrMode::kCapture;
  /// Receives the standard error under kStream; called on the calling thread, never after
  /// Execute returns.
  std::function<void(std::string_view)> onStderr{};
  /// Most bytes collected from standard output (and from standard error under kCapture);
  /// 0 for no bound. A program printing more is killed and OutputLimitError returned.
  size_t maxOutputBytes = 0;
};

/// The error of Execute when a program printed more than Command::maxOutputBytes.
class OutputLimitError : public stdx::errors::ErrorInfo {
 public:
  OutputLimitError(std::string path, size_t limit) : path_(std::move(path)), limit_(limit) {}
  /// "<path>: output exceeds <limit> bytes"
  std::string Message() const override;
  size_t Limit() const { return limit_; }

 private:
  std::string path_;
  size_t limit_;
};

/// The most bytes Run collects from either output of a program by default.
inline constexpr size_t kRunMaxOutputBytes = 64 << 20;

/// Starts programs. Implementations are safe to use from several threads.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  /// Runs command to its end. A non-zero exit (or a signal: 128 + its number) is a result,
  /// not an error. Errors: a relative path; a program that cannot be started (a PathError
  /// "fork/exec <path>: ...", also for a NUL byte in the path, an argument or an environment
  /// entry), distinct from any exit status; an exit status that cannot be
  /// collected; output past the bound (OutputLimitError, the program killed). When ctx ends
  /// first the program is killed and the context's error is returned. The program is waited
  /// for until it ends, also when it closes its outputs early, and is written its whole
  /// input unless it ends or closes its standard input first. Once it has ended, its outputs
  /// are read for a short grace only: a child it left running may keep them open, and is
  /// not waited for.
  /// This default serves commands that Run can express (no environment, no standard input,
  /// standard error captured, no bound) and refuses the others.
  virtual Result<ProcessResult> Execute(const Context& ctx, const Command& command);
  /// Runs the program at absPath with args (argv[1]...), stdin empty, and collects its
  /// standard output and standard error apart. A non-zero exit is a result, not an error;
  /// a program that cannot be started, one whose exit status cannot be collected, a
  /// relative absPath, and output past kRunMaxOutputBytes on either stream (the program
  /// killed), are errors. When ctx ends first the program is killed and the context's error
  /// is returned.
  virtual Result<ProcessResult> Run(const Context& ctx, const std::string& absPath,
                                    const std::vector<std::string>& args) = 0;
};
using ProcessRunnerPtr = std::unique_ptr<ProcessRunner>;

/// Runs real child processes of this one, in its current folder. Children are started with
/// posix_spawn, so no code of ours runs between fork and exec; they start with an empty
/// signal mask and SIGPIPE at its default action, and get only their three standard
/// descriptors from the runner (every descriptor it opens is close-on-exec). Each child
/// leads a process group of its own: a kill (context end, output bound) reaches the
/// processes it started as well. Output is read in bounded turns, so a flood of it never
/// delays noticing the context's end; and however Execute is left (an exception from
/// onStderr included), the child has been killed or has ended, and is reaped.
class SubprocessRunner final : public ProcessRunner {
 public:
  // ProcessRunner
  Result<ProcessResult> Execute(const Context& ctx, const Command& command) override;
  Result<ProcessResult> Run(const Context& ctx, const std::string& absPath,
                            const std::vector<std::string>& args) override;
};

}  // namespace nerova::platform::os
