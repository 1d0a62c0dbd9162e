#include "platform/os/process.h"

#include "lib/std/gofmt/format.h"
#include "platform/os/file.h"
#include "platform/os/win_path.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace nerova::platform::os {

namespace {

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

Result<void> OpenPipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return Error::New(stdx::gofmt::Sprintf("creating a pipe: %s", std::strerror(errno)));
  }
  p.read = fds[0];
  p.write = fds[1];
  return Ok();
}

// Reads what is available on fd into out; false at end of stream or on error.
bool Drain(int fd, std::string& out) {
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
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
}

}  // namespace

std::string NotFoundError::Message() const {
  return stdx::gofmt::Sprintf("exec: %q: executable file not found in $PATH", name_);
}

Result<std::string> LookPath(const Env& env, std::string_view name) {
  if (name.empty()) {
    return Error::Make<NotFoundError>("");
  }
  const std::string wanted(name);
  if (wanted.find('/') != std::string::npos) {
    if (!IsAbsolute(wanted)) {
      return Error::New(stdx::gofmt::Sprintf("exec: %q: relative paths are not run", wanted));
    }
    if (!IsExecutableFile(wanted)) {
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
    if (IsExecutableFile(candidate)) {
      return candidate;
    }
  }
  return Error::Make<NotFoundError>(wanted);
}

Result<ProcessResult> SubprocessRunner::Run(const Context& ctx, const std::string& absPath,
                                            const std::vector<std::string>& args) {
  if (!IsAbsolute(absPath)) {
    return Error::New(stdx::gofmt::Sprintf("exec: %q: only absolute paths are run", absPath));
  }
  if (ctx.Done()) {
    return *ctx.Err();
  }
  Pipe out;
  Pipe err;
  Pipe wake;  // written once when ctx ends, so the poll loop below returns
  NEROVA_CHECK(OpenPipe(out));
  NEROVA_CHECK(OpenPipe(err));
  NEROVA_CHECK(OpenPipe(wake));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(absPath.c_str()));
  for (const std::string& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, absPath.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return Error::Make<PathError>("fork/exec", absPath, spawned);
  }
  out.CloseWrite();
  err.CloseWrite();
  ::fcntl(out.read, F_SETFL, O_NONBLOCK);
  ::fcntl(err.read, F_SETFL, O_NONBLOCK);

  const int wakeFd = wake.write;
  auto registration = ctx.OnDone([wakeFd] {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &byte, 1);
  });

  ProcessResult result;
  bool outOpen = true;
  bool errOpen = true;
  bool killed = false;
  int pollErrno = 0;
  while (outOpen || errOpen) {
    pollfd fds[3] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}, {wake.read, POLLIN, 0}};
    fds[0].fd = outOpen ? out.read : -1;
    fds[1].fd = errOpen ? err.read : -1;
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      pollErrno = errno;
      ::kill(pid, SIGKILL);  // nobody would read its output any more
      break;
    }
    if (fds[2].revents != 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;  // a grandchild may hold the pipes open: stop reading
    }
    if (outOpen && fds[0].revents != 0) {
      outOpen = Drain(out.read, result.standardOutput);
    }
    if (errOpen && fds[1].revents != 0) {
      errOpen = Drain(err.read, result.standardError);
    }
  }
  registration = {};  // no wake-up write after this point

  int status = 0;
  int waited = 0;
  while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  const int waitErrno = waited < 0 ? errno : 0;
  if (killed) {
    return *ctx.Err();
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
  }
  return result;
}

}  // namespace nerova::platform::os
