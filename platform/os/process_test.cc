#include "platform/os/process.h"

#include "platform/os/file.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace nerova::platform::os {
namespace {

using namespace std::chrono_literals;

// The pid a script wrote into path, once the file holds a whole line; 0 if none came within 10 s.
pid_t WaitForPid(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = tests::ReadFileOrEmpty(path);
    if (text.ends_with('\n')) {
      return static_cast<pid_t>(std::stol(text));
    }
    std::this_thread::sleep_for(5ms);
  }
  return 0;
}

// Whether pid is gone or has at least stopped running (a zombie waiting for its reaper);
// waits up to 10 s for it to get there.
bool EndsSoon(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string stat = tests::ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (stat.empty() || (close != std::string::npos && stat.compare(close + 1, 3, " Z ") == 0)) {
      return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

std::string MakeProgram(const tests::TempDir& dir, const std::string& name, bool executable = true) {
  const std::string path = dir.Write(name, "#!/bin/sh\nexit 0\n").string();
  ::chmod(path.c_str(), executable ? 0755 : 0644);
  return path;
}

// The look-up takes the first absolute PATH entry holding an executable file; the current
// folder, empty and relative entries never count.
TEST(LookPath, AbsoluteEntriesOnly) {
  tests::TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_directories(dir / "later");
  std::filesystem::create_directories(dir / "rel");
  MakeProgram(dir, "tool");                             // planted in the current folder
  MakeProgram(dir, "rel/tool");                         // reachable only through a relative entry
  MakeProgram(dir, "bin/tool", /*executable=*/false);   // not executable: skipped
  const std::string good = MakeProgram(dir, "later/tool");

  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  FakeEnv env({{"PATH", ":.:rel::" + (dir / "bin").string() + ":" + (dir / "later").string()}});
  auto found = LookPath(env, "tool");
  FakeEnv onlyRelative({{"PATH", ".:rel:"}});
  auto notFound = LookPath(onlyRelative, "tool");
  auto relativeName = LookPath(env, "./tool");
  std::filesystem::current_path(cwd);

  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, good);
  ASSERT_FALSE(notFound);
  EXPECT_NE(errors::As<NotFoundError>(notFound.error()), nullptr);
  EXPECT_EQ(notFound.error().Message(), "exec: \"tool\": executable file not found in $PATH");
  EXPECT_FALSE(relativeName) << "a relative name with a separator is refused";
  auto absolute = LookPath(FakeEnv(), good);
  ASSERT_TRUE(absolute) << absolute.error();
  EXPECT_EQ(*absolute, good);
}

// A run collects both streams apart, in full even past the pipe buffer size, and reports a
// non-zero exit as a result.
TEST(SubprocessRunner, CollectsOutputAndExitCode) {
  SubprocessRunner runner;
  auto run = runner.Run(Context::Background(), "/bin/sh",
                        {"-c", "head -c 200000 /dev/zero | tr '\\0' o; echo; echo 'to err' >&2; exit 3"});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exitCode, 3);
  EXPECT_EQ(run->standardOutput.size(), 200001u);
  EXPECT_EQ(run->standardError, "to err\n");

  auto args = runner.Run(Context::Background(), "/bin/sh", {"-c", "printf '%s|' \"$@\"", "sh", "a b", "'c'", ""});
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(args->standardOutput, "a b|'c'||") << "arguments reach the program unchanged";
}

// Programs that cannot start, and relative paths, are errors.
TEST(SubprocessRunner, StartErrors) {
  SubprocessRunner runner;
  auto missing = runner.Run(Context::Background(), "/nonexistent/prog", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "fork/exec /nonexistent/prog: no such file or directory");
  EXPECT_FALSE(runner.Run(Context::Background(), "sh", {"-c", "true"}));
}

// A run whose exit status cannot be collected is an error, never a success.
TEST(SubprocessRunner, LostExitStatusIsAnError) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &saved), 0);  // the kernel then reaps children itself
  SubprocessRunner runner;
  auto run = runner.Run(Context::Background(), "/bin/sh", {"-c", "exit 3"});
  ::sigaction(SIGCHLD, &saved, nullptr);
  ASSERT_FALSE(run) << "exit code " << run->exitCode;
  EXPECT_EQ(run.error().Message(), "wait /bin/sh: no child processes");
}

// A program still running when its context ends is killed, and the context's error returned.
TEST(SubprocessRunner, CancelKillsTheProgram) {
  SubprocessRunner runner;
  auto [ctx, cancel] = stdx::context::WithCancel(Context::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto run = runner.Run(ctx, "/bin/sh", {"-c", "echo started; sleep 30"});
  ASSERT_FALSE(run);
  EXPECT_TRUE(errors::Is(run.error(), stdx::context::Canceled()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  auto done = runner.Run(ctx, "/bin/sh", {"-c", "true"});
  ASSERT_FALSE(done) << "an ended context starts nothing";
}

// A command's environment replaces or extends this process's, and its standard input reaches
// the program in full, also past the pipe buffer size.
TEST(SubprocessRunnerExecute, EnvironmentAndStandardInput) {
  SubprocessRunner runner;
  ASSERT_EQ(::setenv("NEROVA_PROCESS_TEST_INHERITED", "parent", 1), 0);
  const std::string script = "printf '%s|%s|%s' \"$NEROVA_PROCESS_TEST_INHERITED\" \"$NEROVA_A\" \"$PATH\"";
  auto extended = runner.Execute(Context::Background(),
                                 {.path = "/bin/sh", .args = {"-c", script}, .env = {"NEROVA_A=x=y", "PATH=/bin"}});
  auto replaced = runner.Execute(
      Context::Background(), {.path = "/bin/sh", .args = {"-c", script}, .env = {"NEROVA_A=only"}, .replaceEnv = true});
  ::unsetenv("NEROVA_PROCESS_TEST_INHERITED");
  ASSERT_TRUE(extended) << extended.error();
  EXPECT_EQ(extended->standardOutput, "parent|x=y|/bin") << "entries replace variables of the same name";
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(replaced->standardOutput.substr(0, 6), "|only|") << "nothing inherited";

  std::string input(300000, 'i');
  input += "end";
  auto echoed = runner.Execute(Context::Background(), {.path = "/bin/cat", .stdinData = input});
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(echoed->standardOutput, input);

  // A program that never reads its input ends normally; the unread input costs no SIGPIPE.
  auto ignored = runner.Execute(Context::Background(),
                                {.path = "/bin/sh", .args = {"-c", "exec 0<&-; echo done"}, .stdinData = input});
  ASSERT_TRUE(ignored) << ignored.error();
  EXPECT_EQ(ignored->standardOutput, "done\n");
}

// Standard error is collected apart, merged into standard output, streamed to a callback or
// left on this process's own standard error.
TEST(SubprocessRunnerExecute, StandardErrorModes) {
  SubprocessRunner runner;
  const std::vector<std::string> args = {"-c", "echo out1; echo err1 >&2; sleep 0.01; echo out2; echo err2 >&2"};
  auto merged = runner.Execute(Context::Background(), {.path = "/bin/sh", .args = args, .stderrMode = StderrMode::kMerge});
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(merged->standardOutput, "out1\nerr1\nout2\nerr2\n");
  EXPECT_EQ(merged->standardError, "");

  std::string streamed;
  auto stream = runner.Execute(Context::Background(),
                               {.path = "/bin/sh",
                                .args = args,
                                .stderrMode = StderrMode::kStream,
                                .onStderr = [&](std::string_view chunk) { streamed += chunk; }});
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_EQ(stream->standardOutput, "out1\nout2\n");
  EXPECT_EQ(stream->standardError, "");
  EXPECT_EQ(streamed, "err1\nerr2\n");

  tests::TempDir dir;
  const std::string errFile = (dir / "stderr").string();
  const int saved = ::dup(STDERR_FILENO);
  const int file = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, STDERR_FILENO);
  auto inherit = runner.Execute(Context::Background(), {.path = "/bin/sh", .args = args, .stderrMode = StderrMode::kInherit});
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  ASSERT_TRUE(inherit) << inherit.error();
  EXPECT_EQ(inherit->standardOutput, "out1\nout2\n");
  EXPECT_EQ(tests::ReadFileOrEmpty(errFile), "err1\nerr2\n");
}

// A missing or non-executable program, or a NUL byte anywhere in the command, is a start
// failure (a PathError), which a program that exits non-zero never is.
TEST(SubprocessRunnerExecute, StartFailureIsNotAnExitStatus) {
  SubprocessRunner runner;
  tests::TempDir dir;
  const std::string notExecutable = MakeProgram(dir, "plain", /*executable=*/false);
  using namespace std::string_literals;
  struct Case {
    Command command;
    int errnoValue;
  };
  const Case kCases[] = {
      {{.path = (dir / "missing").string(), .stdinData = "x"}, ENOENT},
      {{.path = notExecutable, .stdinData = "x"}, EACCES},
      // A NUL byte would cut the path or an argument short: "/bin/sh -c true" must not run.
      {{.path = "/bin/sh\0-c"s}, EINVAL},
      {{.path = "/bin/sh", .args = {"-c", "true\0; rm -rf x"s}}, EINVAL},
      {{.path = "/bin/sh", .args = {"-c", "true"}, .env = {"A=1\0B=2"s}}, EINVAL},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command.path);
    auto run = runner.Execute(Context::Background(), c.command);
    ASSERT_FALSE(run) << "exit code " << run->exitCode;
    const auto* pathError = errors::As<PathError>(run.error());
    ASSERT_NE(pathError, nullptr) << run.error();
    EXPECT_EQ(pathError->Op(), "fork/exec");
    EXPECT_EQ(pathError->ErrnoValue(), c.errnoValue);
  }
  auto failed = runner.Execute(Context::Background(), {.path = "/bin/sh", .args = {"-c", "exit 7"}});
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(failed->exitCode, 7);
  EXPECT_EQ(failed->signal, 0);
  auto signalled = runner.Execute(Context::Background(), {.path = "/bin/sh", .args = {"-c", "kill -TERM $$"}});
  ASSERT_TRUE(signalled) << signalled.error();
  EXPECT_EQ(signalled->exitCode, 128 + SIGTERM);
  EXPECT_EQ(signalled->signal, SIGTERM) << "a signal is told apart from an exit with the same code";
}

// A program printing past the bound is killed, on standard output and on captured standard
// error alike, even when it would never stop printing.
TEST(SubprocessRunnerExecute, OutputBound) {
  SubprocessRunner runner;
  for (const std::string script : {"yes", "yes >&2", "head -c 5000 /dev/zero; echo; sleep 30"}) {
    SCOPED_TRACE(script);
    auto run = runner.Execute(Context::Background(), {.path = "/bin/sh", .args = {"-c", script}, .maxOutputBytes = 4096});
    ASSERT_FALSE(run);
    const auto* limit = errors::As<OutputLimitError>(run.error());
    ASSERT_NE(limit, nullptr) << run.error();
    EXPECT_EQ(run.error().Message(), "/bin/sh: output exceeds 4096 bytes");
  }
  auto fits = runner.Execute(Context::Background(),
                             {.path = "/bin/sh", .args = {"-c", "head -c 4096 /dev/zero"}, .maxOutputBytes = 4096});
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->standardOutput.size(), 4096u);
}

// A program that never ends, fed input it never reads, is killed when the context's deadline
// passes.
TEST(SubprocessRunnerExecute, DeadlineKillsTheProgram) {
  SubprocessRunner runner;
  auto [ctx, cancel] = stdx::context::WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  auto run = runner.Execute(ctx, {.path = "/bin/sleep", .args = {"30"}, .stdinData = std::string(1 << 20, 'x')});
  ASSERT_FALSE(run);
  EXPECT_TRUE(errors::Is(run.error(), stdx::context::DeadlineExceeded())) << run.error();
}

// A program that closes its standard output and error early is still fed its whole input,
// still waited for, and still killed when the context ends.
TEST(SubprocessRunnerExecute, OutputsClosedEarly) {
  SubprocessRunner runner;
  tests::TempDir dir;
  const std::string copy = (dir / "copy").string();
  std::string input(300000, 'i');
  input += "end";
  for (const StderrMode mode : {StderrMode::kCapture, StderrMode::kMerge}) {
    std::filesystem::remove(copy);
    auto fed = runner.Execute(Context::Background(), {.path = "/bin/sh",
                                                      .args = {"-c", "exec >&- 2>&-; cat > \"$0\"; exit 4", copy},
                                                      .stdinData = input,
                                                      .stderrMode = mode});
    ASSERT_TRUE(fed) << fed.error();
    EXPECT_EQ(fed->exitCode, 4) << "the exit status of the program itself";
    const std::string copied = tests::ReadFileOrEmpty(copy);
    EXPECT_EQ(copied.size(), input.size()) << "input lost after the outputs closed";
    EXPECT_TRUE(copied == input);
  }

  auto [ctx, cancel] = stdx::context::WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  auto hung = runner.Execute(ctx, {.path = "/bin/sh", .args = {"-c", "exec >&- 2>&-; exec sleep 30"}});
  ASSERT_FALSE(hung) << "exit code " << hung->exitCode;
  EXPECT_TRUE(errors::Is(hung.error(), stdx::context::DeadlineExceeded())) << hung.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// Programs started at the same time from several threads each get only their own pipes: every
// run sees its own input echoed back and its end (no other child holds its pipes open).
TEST(SubprocessRunnerExecute, ConcurrentRuns) {
  SubprocessRunner runner;
  constexpr int kThreads = 4;
  std::vector<std::string> outputs(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&runner, &outputs, i] {
        const std::string input(100000 + i, static_cast<char>('a' + i));
        for (int round = 0; round < 3; ++round) {
          auto run = runner.Execute(Context::Background(), {.path = "/bin/cat", .stdinData = input});
          outputs[i] = run ? (run->standardOutput == input ? "ok" : "wrong output") : run.error().Message();
          if (outputs[i] != "ok") {
            return;
          }
        }
      });
    }
  }
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(outputs[i], "ok") << "thread " << i;
  }
}

// A program that leaves a child of its own running is reported once it has exited: its
// child keeps the output pipes open, but Execute does not wait for it.
TEST(SubprocessRunnerExecute, BackgroundChildDoesNotHoldTheResult) {
  SubprocessRunner runner;
  const auto start = std::chrono::steady_clock::now();
  auto run = runner.Execute(Context::Background(),
                            {.path = "/bin/sh", .args = {"-c", "sleep 5 & echo started; echo done >&2; exit 6"}});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_OK(run);
  EXPECT_EQ(run->exitCode, 6);
  EXPECT_EQ(run->standardOutput, "started\n");
  EXPECT_EQ(run->standardError, "done\n");
  EXPECT_LT(took, 3s) << "waited for the background child";
}

// Ending the context kills the program's own children as well.
TEST(SubprocessRunnerExecute, CancelKillsTheWholeProcessGroup) {
  SubprocessRunner runner;
  tests::TempDir dir;
  const std::string pidFile = (dir / "pid").string();
  auto [ctx, cancel] = stdx::context::WithCancel(Context::Background());
  std::jthread canceller([&, cancel = cancel] {
    WaitForPid(pidFile);
    cancel();
  });
  auto run = runner.Execute(ctx, {.path = "/bin/sh", .args = {"-c", "sleep 30 & echo $! > \"$0\"; wait", pidFile}});
  ASSERT_FALSE(run);
  EXPECT_TRUE(errors::Is(run.error(), stdx::context::Canceled())) << run.error();
  const pid_t grandchild = WaitForPid(pidFile);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(EndsSoon(grandchild)) << "the program's child outlived the cancel";
}

// An output callback that throws leaves no program behind: it is killed and reaped, and the
// exception reaches the caller.
TEST(SubprocessRunnerExecute, ThrowingCallbackKillsAndReapsTheProgram) {
  SubprocessRunner runner;
  tests::TempDir dir;
  const std::string pidFile = (dir / "pid").string();
  const std::string script = "echo $$ > \"$0\"; sleep 30 & echo failing >&2; wait";
  EXPECT_THROW(
      (void)runner.Execute(Context::Background(),
                           {.path = "/bin/sh",
                            .args = {"-c", script, pidFile},
                            .stderrMode = StderrMode::kStream,
                            .onStderr = [](std::string_view) { throw std::runtime_error("callback failed"); }}),
      std::runtime_error);
  const pid_t child = WaitForPid(pidFile);
  ASSERT_GT(child, 0);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(child))) << "the program was not reaped";
}

// A program that floods its output is still killed promptly when the context ends, and Run
// bounds what it collects even when nobody asked it to.
TEST(SubprocessRunnerExecute, FloodingProgram) {
  SubprocessRunner runner;
  auto [ctx, cancel] = stdx::context::WithTimeout(Context::Background(), 100ms);
  const auto start = std::chrono::steady_clock::now();
  // Several writers into one pipe keep it full: every read finds a whole buffer.
  const std::string flood = "for i in 1 2 3 4 5 6 7 8; do yes & done; wait";
  auto flooded = runner.Execute(ctx, {.path = "/bin/sh", .args = {"-c", flood}, .stderrMode = StderrMode::kMerge});
  ASSERT_FALSE(flooded);
  EXPECT_TRUE(errors::Is(flooded.error(), stdx::context::DeadlineExceeded())) << flooded.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  auto bounded = runner.Run(Context::Background(), "/usr/bin/yes", {});
  ASSERT_FALSE(bounded);
  const auto* limit = errors::As<OutputLimitError>(bounded.error());
  ASSERT_NE(limit, nullptr) << bounded.error();
  EXPECT_EQ(limit->Limit(), kRunMaxOutputBytes);
}

// A runner that implements only Run serves plain commands through Execute and refuses the rest.
TEST(ProcessRunner, DefaultExecuteFallsBackToRun) {
  class OnlyRun final : public ProcessRunner {
   public:
    Result<ProcessResult> Run(const Context&, const std::string& absPath, const std::vector<std::string>& args) override {
      return ProcessResult{.exitCode = static_cast<int>(args.size()), .standardOutput = absPath, .standardError = {}};
    }
  };
  OnlyRun runner;
  auto plain = runner.Execute(Context::Background(), {.path = "/x", .args = {"a", "b"}});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->exitCode, 2);
  EXPECT_EQ(plain->standardOutput, "/x");
  EXPECT_FALSE(runner.Execute(Context::Background(), {.path = "/x", .stdinData = "in"}));
  EXPECT_FALSE(runner.Execute(Context::Background(), {.path = "/x", .env = {"A=1"}}));
}

}  // namespace
}  // namespace nerova::platform::os
