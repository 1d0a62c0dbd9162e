/*
 * Runs a test peer as a child process and turns its standard output into events that a test can
 * wait for. ChildProcess::Start forks the program with its output on a pipe, and a reader thread
 * cuts that output into lines. GoPeer passes these to OnLine, which records the port, a start
 * error or a JSON event under mu_ and wakes the waiters. Destruction kills the child first, which
 * ends the output and lets the reader thread be joined.
 */
#include "vunda/pkg/syncclient/peer_testing.h"

#include "tests/support/go_reference.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace nerova::vunda::syncclient::testing {

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(std::vector<std::string> argv,
                                                          std::function<void(std::string_view)> onLine,
                                                          std::function<void()> onEnd) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    return Error::New(std::string("pipe: ") + std::strerror(errno));
  }
  // The pointers refer into argv's strings, so argv must not change before exec. The array is
  // built before the fork because allocating memory in the child is not async-signal-safe.
  std::vector<char*> args;
  for (std::string& a : argv) {
    args.push_back(a.data());
  }
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    return Error::New(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec. The child dies with the test.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // dup2 does not carry O_CLOEXEC over to the copy, so standard output survives the exec while
    // both original pipe ends are closed by it.
    dup2(pipeFds[1], STDOUT_FILENO);
    execvp(args[0], args.data());
    // Reached only when exec fails; the parent then sees the output end without a line, not an
    // error from Start.
    _exit(127);
  }
  // The parent must give up its write end, or read would never report the end of the output after
  // the child exits.
  close(pipeFds[1]);
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->reader_ = std::thread([fd = pipeFds[0], onLine = std::move(onLine), onEnd = std::move(onEnd)] {
    std::string pending;
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      pending.append(buf, static_cast<size_t>(n));
      // One read may hold several lines or part of one: after "a\nb" the line "a" is handed over
      // and "b" waits for its newline. Text left without a newline at the end is not handed over.
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        if (onLine) {
          onLine(std::string_view(pending).substr(0, nl));
        }
        pending.erase(0, nl + 1);
      }
    }
    close(fd);
    if (onEnd) {
      onEnd();
    }
  });
  return child;
}

// Killing comes first, as the join would otherwise wait until the child ended by itself. A child
// that already exited keeps its pid until waitpid, so the signal cannot reach another process.
ChildProcess::~ChildProcess() {
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  if (reader_.joinable()) {
    reader_.join();
  }
}

Result<std::unique_ptr<GoPeer>> GoPeer::Start(const nlohmann::json& script, const std::optional<PeerTls>& tls) {
  NEROVA_TRY(std::filesystem::path binary, tests::BuildGoProgramFile("vunda/pkg/syncclient/testdata/peer.go"));
  std::unique_ptr<GoPeer> peer(new GoPeer());
  // Written to the peer's own temporary folder, so the script file stays for as long as the peer
  // does.
  const std::filesystem::path scriptPath = peer->dir_.Write("script.json", script.dump());
  std::vector<std::string> argv = {binary.string(), "-script", scriptPath.string()};
  if (tls) {
    argv.insert(argv.end(), {"-cert", tls->certFile, "-key", tls->keyFile});
    if (!tls->clientCaFile.empty()) {
      argv.insert(argv.end(), {"-client-ca", tls->clientCaFile});
    }
  }
  // The callbacks may keep this pointer because the object stays where it is on the heap when the
  // unique_ptr is moved to the caller.
  GoPeer* raw = peer.get();
  NEROVA_TRY(peer->child_, ChildProcess::Start(
                               argv, [raw](std::string_view line) { raw->OnLine(line); }, [raw] { raw->OnEnd(); }));
  std::unique_lock lock(peer->mu_);
  // An ended child also stops the wait, so a peer that fails early is reported at once and not
  // after 60 seconds. The port is tested again because waking up does not mean that one was
  // announced.
  if (!peer->cv_.wait_for(lock, std::chrono::seconds(60), [&] { return peer->port_ != 0 || peer->ended_; }) ||
      peer->port_ == 0) {
    // Copied under the lock, which is released before peer is destroyed: that joins the reader
    // thread, whose OnEnd needs mu_.
    const std::string why = peer->startError_;
    lock.unlock();
    return Error::New("the Go peer did not start: " + why);
  }
  return peer;
}

GoPeer::~GoPeer() { child_.reset(); }

// Runs on the reader thread. "port 40123" sets port_ to 40123, a line starting with "error" is
// kept for Start's message, and anything else must parse as JSON or is dropped without an
// exception.
void GoPeer::OnLine(std::string_view line) {
  std::lock_guard lock(mu_);
  if (line.rfind("port ", 0) == 0) {
    port_ = static_cast<uint16_t>(std::stoi(std::string(line.substr(5))));
  } else if (line.rfind("error", 0) == 0) {
    startError_ = std::string(line);
  } else {
    nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_discarded()) {
      events_.push_back(std::move(event));
    }
  }
  cv_.notify_all();
}

void GoPeer::OnEnd() {
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

// Scans from the oldest event, so one that came in before the call is found at once. Events are
// not consumed: the same arguments give the same event again. The end of the child ends the wait,
// but only after the scan.
std::optional<nlohmann::json> GoPeer::WaitFor(int conn, const std::string& event, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<nlohmann::json> found;
  cv_.wait_for(lock, timeout, [&] {
    for (const nlohmann::json& e : events_) {
      if (e.value("conn", -1) == conn && e.value("event", "") == event) {
        found = e;
        return true;
      }
    }
    return ended_;
  });
  return found;
}

std::vector<nlohmann::json> GoPeer::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

// Filters the copy made by Events, which takes mu_ itself; locking here as well would deadlock,
// since the mutex is not recursive.
std::vector<nlohmann::json> GoPeer::EventsNamed(const std::string& event) const {
  std::vector<nlohmann::json> out;
  for (const nlohmann::json& e : Events()) {
    if (e.value("event", "") == event) {
      out.push_back(e);
    }
  }
  return out;
}

}  // namespace nerova::vunda::syncclient::testing
