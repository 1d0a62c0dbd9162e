#include "platform/os/process.h"

#include "lib/std/gofmt/format.h"
#include "platform/os/file.h"
#include "platform/os/win_path.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nerova::platform::os {

namespace {

// Most bytes of standard error handed to onStderr at once.
constexpr size_t kStreamChunk = 64 * 1024;
// Most bytes read from one output per turn of the wait loop, so that a program flooding its
// output cannot keep the loop from seeing the context end.
constexpr size_t kReadPerTurn = 64 * 1024;
// How long the outputs are still read once the program has ended: what it wrote is in the
// pipes already, and a child it left running may hold them open for as long as it likes.
constexpr auto kPipeGrace = std::chrono::milliseconds(100);
// How often the end of the program is looked for where the kernel has no process descriptor.
constexpr int kExitPollMs = 20;

bool IsAbsolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return false;
  }
  return ::access(path.c_str(), X_OK) == 0;
}

// A pipe whose two ends are closed with the object unless released.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (read >= 0) {
      ::close(read);
      read = -1;
    }
  }
  void CloseWrite() {
    if (write >= 0) {
      ::close(write);
      write = -1;
    }
  }
};

// A descriptor that turns readable once process pid has ended (a pidfd, close-on-exec by
// nature), or -1 where the kernel offers none.
int OpenProcessFd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd >= 0 ? static_cast<int>(fd) : -1;
#else
  (void)pid;
  return -1;
#endif
}

// Closes the descriptor it holds with the object.
struct OwnedFd {
  int fd = -1;
  ~OwnedFd() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

// Waits for the end of a program that has closed its outputs: true once pid has ended (and
// *reaped holds its wait status when this reaped it), false when wakeFd turned readable
// first. Without a process descriptor the wait polls, backing off up to 50 ms.
bool WaitForEnd(pid_t pid, int processFd, int wakeFd, std::optional<int>& reaped, int& waitErrno) {
  if (processFd >= 0) {
    for (;;) {
      pollfd fds[2] = {{processFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        break;  // fall back to polling below
      }
      if (fds[0].revents != 0) {
        return true;
      }
      if (fds[1].revents != 0) {
        return false;
      }
    }
  }
  int delayMs = 1;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      reaped = status;
      return true;
    }
    if (got < 0 && errno != EINTR) {
      waitErrno = errno;  // nothing left to wait for
      return true;
    }
    pollfd wake{wakeFd, POLLIN, 0};
    if (::poll(&wake, 1, delayMs) > 0) {
      return false;
    }
    delayMs = std::min(delayMs * 2, 50);
  }
}

Result<void> OpenPipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return Error::New(stdx::gofmt::Sprintf("creating a pipe: %s", std::strerror(errno)));
  }
  p.read = fds[0];
  p.write = fds[1];
  return Ok();
}

// Reads what is available on fd into out, at most kReadPerTurn bytes, stopping once out
// holds more than limit bytes (0: no limit); false at end of stream or on error.
bool Drain(int fd, std::string& out, size_t limit) {
  char buffer[8192];
  for (size_t taken = 0; taken < kReadPerTurn;) {
    if (limit != 0 && out.size() > limit) {
      return true;
    }
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
      taken += static_cast<size_t>(n);
      if (static_cast<size_t>(n) < sizeof buffer) {
        return true;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      return true;
    }
    return false;
  }
  return true;
}

// The started program until it is reaped. Each program runs in a process group of its own,
// so that a kill reaches the children it started too. Should Execute leave early (an
// exception from a callback, a failed allocation), the destructor kills the group and
// reaps the program: no program outlives the call unwaited.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_) {
      Kill();
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  pid_t Pid() const { return pid_; }
  /// SIGKILL to the program's group; nothing once it is reaped, as its number may then
  /// belong to another process.
  void Kill() const {
    if (!reaped_) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);  // in case it left its group
    }
  }
  /// Records that the program's exit status was collected, or cannot be.
  void Reaped() { reaped_ = true; }
  bool IsReaped() const { return reaped_; }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// write(2) that never raises SIGPIPE in this process: a program that closes its standard
// input early gives EPIPE instead. SIGPIPE is blocked in this thread for the call, and one
// raised by it is taken off the pending set before it is unblocked again.
ssize_t WriteWithoutSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigset_t saved;
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &saved);
  sigset_t pending;
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = 0;
  while ((n = ::write(fd, data, size)) < 0 && errno == EINTR) {
  }
  const int writeErrno = errno;
  if (n < 0 && writeErrno == EPIPE && !wasPending) {
    const timespec zero{};
    while (::sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  errno = writeErrno;
  return n;
}

std::string_view EnvName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

bool HoldsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A NUL byte would cut the program's path, an argument or an environment entry short, so
// that something else than what was asked for ran.
bool CommandHoldsNul(const Command& command) {
  return HoldsNul(command.path) || std::any_of(command.args.begin(), command.args.end(), HoldsNul) ||
         std::any_of(command.env.begin(), command.env.end(), HoldsNul);
}

// The environment a command's program starts with.
std::vector<std::string> ChildEnvironment(const Command& command) {
  if (command.replaceEnv) {
    return command.env;
  }
  std::vector<std::string> env = ProcessEnv().Environ();
  for (const std::string& entry : command.env) {
    const std::string_view name = EnvName(entry);
    auto same = std::find_if(env.begin(), env.end(), [&](const std::string& have) { return EnvName(have) == name; });
    if (same != env.end()) {
      *same = entry;
    } else {
      env.push_back(entry);
    }
  }
  return env;
}

// posix_spawn's file actions and attributes, released with the object.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::string NotFoundError::Message() const {
  return stdx::gofmt::Sprintf("exec: %q: executable file not found in $PATH", name_);
}

Result<std::string> LookPath(const Env& env, std::string_view name) { return LookPath(env, name, IsExecutableFile); }

Result<std::string> LookPath(const Env& env, std::string_view name,
                             const std::function<bool(const std::string&)>& isExecutableFile) {
  if (name.empty()) {
    return Error::Make<NotFoundError>("");
  }
  const std::string wanted(name);
  if (wanted.find('/') != std::string::npos) {
    if (!IsAbsolute(wanted)) {
      return Error::New(stdx::gofmt::Sprintf("exec: %q: relative paths are not run", wanted));
    }
    if (!isExecutableFile(wanted)) {
      return Error::Make<NotFoundError>(wanted);
    }
    return wanted;
  }
  const std::string path = env.Get("PATH");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(kPathListSeparator, start);
    if (end == std::string::npos) {
      end = path.size();
    }
    const std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (!IsAbsolute(dir)) {
      continue;  // empty and relative entries would search the current folder
    }
    std::string candidate = dir;
    if (candidate.back() != '/') {
      candidate += '/';
    }
    candidate += wanted;
    if (isExecutableFile(candidate)) {
      return candidate;
    }
  }
  return Error::Make<NotFoundError>(wanted);
}

std::string OutputLimitError::Message() const {
  return stdx::gofmt::Sprintf("%s: output exceeds %d bytes", path_, limit_);
}

Result<ProcessResult> ProcessRunner::Execute(const Context& ctx, const Command& command) {
  if (!command.env.empty() || command.replaceEnv || !command.stdinData.empty() ||
      command.stderrMode != StderrMode::kCapture || command.maxOutputBytes != 0) {
    return Error::New(stdx::gofmt::Sprintf(
        "exec: %q: this runner takes no environment, standard input, standard error handling or output bound",
        command.path));
  }
  return Run(ctx, command.path, command.args);
}

Result<ProcessResult> SubprocessRunner::Run(const Context& ctx, const std::string& absPath,
                                            const std::vector<std::string>& args) {
  return Execute(ctx, Command{.path = absPath, .args = args, .maxOutputBytes = kRunMaxOutputBytes});
}

Result<ProcessResult> SubprocessRunner::Execute(const Context& ctx, const Command& command) {
  const std::string& absPath = command.path;
  if (!IsAbsolute(absPath)) {
    return Error::New(stdx::gofmt::Sprintf("exec: %q: only absolute paths are run", absPath));
  }
  if (CommandHoldsNul(command)) {
    return Error::Make<PathError>("fork/exec", absPath, EINVAL);
  }
  if (ctx.Done()) {
    return *ctx.Err();
  }
  const StderrMode mode = command.stderrMode;
  const bool errPiped = mode == StderrMode::kCapture || mode == StderrMode::kStream;
  Pipe out;
  Pipe err;
  Pipe in;
  Pipe wake;  // written once when ctx ends, so the poll loop below returns
  NEROVA_CHECK(OpenPipe(out));
  if (errPiped) {
    NEROVA_CHECK(OpenPipe(err));
  }
  if (!command.stdinData.empty()) {
    NEROVA_CHECK(OpenPipe(in));
  }
  NEROVA_CHECK(OpenPipe(wake));

  SpawnSetup setup;
  if (in.read >= 0) {
    posix_spawn_file_actions_adddup2(&setup.actions, in.read, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&setup.actions, out.write, STDOUT_FILENO);
  if (errPiped) {
    posix_spawn_file_actions_adddup2(&setup.actions, err.write, STDERR_FILENO);
  } else if (mode == StderrMode::kMerge) {
    posix_spawn_file_actions_adddup2(&setup.actions, out.write, STDERR_FILENO);
  }
  // The calling thread may have signals blocked, and SIGPIPE may be ignored here: the
  // program starts with neither.
  sigset_t noSignals;
  sigemptyset(&noSignals);
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  posix_spawnattr_setsigmask(&setup.attributes, &noSignals);
  posix_spawnattr_setsigdefault(&setup.attributes, &pipeOnly);
  posix_spawnattr_setpgroup(&setup.attributes, 0);  // a group of its own, led by the program
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(absPath.c_str()));
  for (const std::string& a : command.args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<std::string> env = ChildEnvironment(command);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& entry : env) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, absPath.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
  if (spawned != 0) {
    return Error::Make<PathError>("fork/exec", absPath, spawned);
  }
  Child child(pid);
  out.CloseWrite();
  err.CloseWrite();
  in.CloseRead();
  ::fcntl(out.read, F_SETFL, O_NONBLOCK);
  if (errPiped) {
    ::fcntl(err.read, F_SETFL, O_NONBLOCK);
  }
  if (in.write >= 0) {
    ::fcntl(in.write, F_SETFL, O_NONBLOCK);
  }

  OwnedFd processFd{OpenProcessFd(pid)};
  const int wakeFd = wake.write;
  auto registration = ctx.OnDone([wakeFd] {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &byte, 1);
  });

  ProcessResult result;
  const size_t limit = command.maxOutputBytes;
  std::string streamed;  // one chunk of standard error on its way to onStderr
  std::string& errSink = mode == StderrMode::kStream ? streamed : result.standardError;
  const size_t errLimit = mode == StderrMode::kStream ? kStreamChunk : limit;
  size_t written = 0;
  bool outOpen = true;
  bool errOpen = errPiped;
  bool killed = false;
  bool overLimit = false;
  bool ended = false;  // the program has ended
  std::optional<int> reaped;
  int waitErrno = 0;
  std::chrono::steady_clock::time_point graceEnd;  // once ended: when reading the outputs stops
  int pollErrno = 0;
  // Until both outputs are at their end, and the input is written in full or the program
  // has ended: a program may close its outputs and still read its input. Once it has
  // ended, the outputs are read for kPipeGrace at most.
  while (outOpen || errOpen || (in.write >= 0 && !ended)) {
    int timeoutMs = -1;
    if (ended) {
      const auto left = graceEnd - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        break;
      }
      timeoutMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    } else if (processFd.fd < 0) {
      timeoutMs = kExitPollMs;
    }
    pollfd fds[5] = {{out.read, POLLIN, 0},
                     {err.read, POLLIN, 0},
                     {wake.read, POLLIN, 0},
                     {in.write, POLLOUT, 0},
                     {ended ? -1 : processFd.fd, POLLIN, 0}};
    fds[0].fd = outOpen ? out.read : -1;
    fds[1].fd = errOpen ? err.read : -1;
    if (::poll(fds, 5, timeoutMs) < 0) {
      if (errno == EINTR) {
        continue;
      }
      pollErrno = errno;
      child.Kill();  // nobody would read its output any more
      break;
    }
    if (fds[2].revents != 0) {
      if (ended) {
        break;  // it ended first: its result stands, only the rest of its output is not read
      }
      child.Kill();
      killed = true;
      break;  // a grandchild may hold the pipes open: stop reading
    }
    if (!ended) {
      if (fds[4].revents != 0) {
        ended = true;
      } else if (processFd.fd < 0) {
        int status = 0;
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) {
          reaped = status;
          child.Reaped();
          ended = true;
        } else if (got < 0 && errno != EINTR) {
          waitErrno = errno;  // nothing left to wait for
          child.Reaped();
          ended = true;
        }
      }
      if (ended) {
        in.CloseWrite();  // nobody is left to read the rest
        graceEnd = std::chrono::steady_clock::now() + kPipeGrace;
      }
    }
    if (in.write >= 0 && fds[3].revents != 0) {
      const ssize_t n =
          WriteWithoutSigpipe(in.write, command.stdinData.data() + written, command.stdinData.size() - written);
      if (n > 0) {
        written += static_cast<size_t>(n);
      }
      // All written, or the program closed its standard input (EPIPE): it reads no more.
      if (written == command.stdinData.size() || (n < 0 && errno != EAGAIN)) {
        in.CloseWrite();
      }
    }
    if (outOpen && fds[0].revents != 0) {
      outOpen = Drain(out.read, result.standardOutput, limit);
    }
    if (errOpen && fds[1].revents != 0) {
      errOpen = Drain(err.read, errSink, errLimit);
      if (!streamed.empty()) {
        if (command.onStderr) {
          command.onStderr(streamed);
        }
        streamed.clear();
      }
    }
    if (limit != 0 && (result.standardOutput.size() > limit || result.standardError.size() > limit)) {
      child.Kill();
      overLimit = true;
      break;
    }
  }
  in.CloseWrite();
  if (!killed && !overLimit && pollErrno == 0 && !ended) {
    // The outputs are closed, but the program may still run: its end or the context's.
    if (!WaitForEnd(pid, processFd.fd, wake.read, reaped, waitErrno)) {
      child.Kill();
      killed = true;
    }
  }
  registration = {};  // no wake-up write after this point

  int status = reaped.value_or(0);
  if (!reaped && waitErrno == 0) {
    int waited = 0;
    while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    waitErrno = waited < 0 ? errno : 0;
  }
  child.Reaped();
  if (killed) {
    return *ctx.Err();
  }
  if (overLimit) {
    return Error::Make<OutputLimitError>(absPath, limit);
  }
  if (pollErrno != 0) {
    return Error::New(stdx::gofmt::Sprintf("reading the output of %s: %s", absPath, std::strerror(pollErrno)));
  }
  if (waitErrno != 0) {
    // The exit status is lost (SIGCHLD ignored, or another waiter took it): never report
    // a success that nobody saw.
    return Error::Make<PathError>("wait", absPath, waitErrno);
  }
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exitCode = 128 + WTERMSIG(status);
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace nerova::platform::os
