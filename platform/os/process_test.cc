#include "platform/os/process.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

namespace nerova::platform::os {
namespace {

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
  std::filesystem::current_path(dir.path());
  FakeEnv env({{"PATH", ":.:rel::" + (dir / "bin").string() + ":" + (dir / "later").string()}});
  auto found = LookPath(env, "tool");
  FakeEnv onlyRelative({{"PATH", ".:rel:"}});
  auto notFound = LookPath(onlyRelative, "tool");
  auto relativeName = LookPath(env, "./tool");
  std::filesystem::current_path(cwd);

  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, good);
  ASSERT_FALSE(notFound);
  EXPECT_NE(stdx::errors::As<NotFoundError>(notFound.error()), nullptr);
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
  EXPECT_TRUE(stdx::errors::Is(run.error(), stdx::context::Canceled()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  auto done = runner.Run(ctx, "/bin/sh", {"-c", "true"});
  ASSERT_FALSE(done) << "an ended context starts nothing";
}

}  // namespace
}  // namespace nerova::platform::os
