#include "platform/os/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace nerova::platform::os {
namespace {

// The write end of the live instance's pipe; -1 when none.
std::atomic<int> signalPipe{-1};

extern "C" void OnShutdownSignal(int sig) {
  const int saved = errno;
  if (const int fd = signalPipe.load(); fd >= 0) {
    const auto byte = static_cast<unsigned char>(sig);
    (void)::write(fd, &byte, 1);
  }
  errno = saved;
}

// What Stop writes to end the watcher: no signal has this number.
constexpr unsigned char kQuit = 0;

}  // namespace

struct ShutdownSignals::Saved {
  struct sigaction interrupt {};
  struct sigaction terminate {};
  sigset_t mask{};  // the constructing thread's
};

namespace {

sigset_t BothSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

ShutdownSignals::ShutdownSignals()
    : queue_(stdx::chans::Channel<int>::Make(1)),
      ctx_(stdx::context::WithCancel(Context::Background())),
      saved_(std::make_unique<Saved>()) {
  if (::pipe2(fds_, O_CLOEXEC) != 0) {
    fds_[0] = fds_[1] = -1;
    return;
  }
  // The handler must never block: a full pipe already holds a wake-up.
  ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
  signalPipe.store(fds_[1]);
  struct sigaction action {};
  action.sa_handler = OnShutdownSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &saved_->interrupt);
  ::sigaction(SIGTERM, &action, &saved_->terminate);
  // Threads started from here on inherit the block, so the kernel hands both signals to the
  // watcher (or to a thread older than this object), never to a task busy in a long call.
  const sigset_t both = BothSignals();
  ::pthread_sigmask(SIG_BLOCK, &both, &saved_->mask);
  watcher_ = std::jthread([this] {
    const sigset_t signals = BothSignals();
    ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    Watch();
  });
}

ShutdownSignals::~ShutdownSignals() { Stop(); }

void ShutdownSignals::Stop() {
  if (fds_[1] < 0) {
    return;
  }
  ::sigaction(SIGINT, &saved_->interrupt, nullptr);
  ::sigaction(SIGTERM, &saved_->terminate, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &saved_->mask, nullptr);
  signalPipe.store(-1);
  while (::write(fds_[1], &kQuit, 1) < 0 && (errno == EINTR || errno == EAGAIN)) {
    std::this_thread::yield();  // the watcher drains the pipe
  }
  watcher_.join();
  ::close(fds_[0]);
  ::close(fds_[1]);
  fds_[0] = fds_[1] = -1;
}

void ShutdownSignals::Watch() {
  for (;;) {
    // Waiting in poll rather than in read: a signal that reaches this thread during the wait
    // then runs its handler at once, also under a thread sanitizer, which holds back signals
    // that arrive during other calls until the call returns.
    pollfd ready{.fd = fds_[0], .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    unsigned char byte = kQuit;
    const ssize_t n = ::read(fds_[0], &byte, 1);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0 || byte == kQuit) {
      return;
    }
    (void)queue_.TrySend(static_cast<int>(byte));
    ctx_.cancel();
  }
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    case SIGHUP:
      return "hangup";
    default: {
      const char* name = ::sigabbrev_np(sig);
      return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(sig);
    }
  }
}

}  // namespace nerova::platform::os
