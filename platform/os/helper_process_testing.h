#pragma once
// platform/os/helper_process_testing.h: test-only child processes for the cross-process
// tests of file locks and the host simulations. Included by test sources only.
//
// A test binary plays a helper by running itself again with only one test selected and the
// role in an environment variable; that test does the role's work and ends the process:
//
//   TEST(HelperProcess, Run) {
//     const auto role = testing_helper::HelperRole();
//     if (!role) GTEST_SKIP() << "runs only as a helper process";
//     ...                                   // the role's work
//     std::_Exit(0);
//   }
//   auto child = testing_helper::ChildProcess::StartSelf("HelperProcess.Run", "hold-lock", {"LOCK=/x"});

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace nerova::platform::os::testing_helper {

/// The environment variable carrying a helper process's role.
inline constexpr const char* kHelperRoleVariable = "NEROVA_TEST_HELPER_ROLE";

/// The role this process was started to play; nothing in an ordinary test run.
inline std::optional<std::string> HelperRole() {
  const char* role = std::getenv(kHelperRoleVariable);
  if (role == nullptr) {
    return std::nullopt;
  }
  return std::string(role);
}

/// A child process, killed and reaped on destruction if still running.
class ChildProcess {
 public:
  /// Starts argv[0] (an absolute path) with the test's environment plus extraEnv
  /// ("NAME=value"); its standard output and error go to /dev/null. Throws on failure,
  /// which fails the calling test.
  static ChildProcess Start(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      env.emplace_back(*e);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (std::string& entry : env) {
      envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argvp;
    for (std::string& a : args) {
      argvp.push_back(a.data());
    }
    argvp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argvp[0], &actions, nullptr, argvp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    return ChildProcess(pid);
  }

  /// Runs this test binary again with only test (e.g. "HelperProcess.Run") selected and role set.
  static ChildProcess StartSelf(std::string_view test, std::string_view role, std::vector<std::string> extraEnv) {
    extraEnv.push_back(std::string(kHelperRoleVariable) + "=" + std::string(role));
    return Start({"/proc/self/exe", "--gtest_filter=" + std::string(test)}, extraEnv);
  }

  ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess() {
    if (pid_ > 0) {
      Kill();
    }
  }

  pid_t Pid() const { return pid_; }

  /// SIGKILLs the child and reaps it; nothing once it has been reaped.
  void Kill() {
    if (pid_ <= 0) {
      return;
    }
    ::kill(pid_, SIGKILL);
    (void)Wait();
  }

  /// Waits for the child to end: its exit status, or 128 + the signal that ended it
  /// (-1 once it has been reaped, or when it cannot be waited for).
  int Wait() {
    if (pid_ <= 0) {
      return -1;
    }
    int status = 0;
    pid_t got = 0;
    do {
      got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    pid_ = -1;
    if (got < 0) {
      return -1;  // never a success: status was not filled in
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

/// Polls done every millisecond until it holds or timeout passes; whether it held.
template <class Pred>
bool WaitUntil(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace nerova::platform::os::testing_helper
