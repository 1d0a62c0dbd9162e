#include "platform/os/file_lock.h"

#include "platform/os/file.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace nerova::platform::os {
namespace {

// The signal that interrupts a thread waiting in the kernel for a lock whose context ended.
// Its default action is to ignore it, and nothing else here uses it; a handler that does
// nothing (installed once, without SA_RESTART) makes the wait return with EINTR.
constexpr int kWakeSignal = SIGURG;
// How often the wake signal is sent again until the waiting thread has left its wait (a
// signal that arrives just before the thread enters the wait is not seen by it).
constexpr auto kWakeRepeat = std::chrono::milliseconds(1);

void IgnoreWake(int /*sig*/) {}

void InstallWakeHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = IgnoreWake;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the interrupted flock returns EINTR
    ::sigaction(kWakeSignal, &action, nullptr);
  });
}

Result<int> OpenLockFile(const std::string& path) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      return fd;
    }
    if (errno != EINTR) {
      return Error::Make<PathError>("open", path, errno);
    }
  }
}

// Whether the file open on fd is still the one at path: a holder may remove or replace the
// lock file, and a lock taken on the old file then excludes nobody who opens the new one.
Result<bool> StillAtPath(const std::string& path, int fd) {
  struct stat held {};
  if (::fstat(fd, &held) != 0) {
    return Error::Make<PathError>("stat", path, errno);
  }
  struct stat current {};
  if (::stat(path.c_str(), &current) != 0) {
    if (errno == ENOENT) {
      return false;
    }
    return Error::Make<PathError>("stat", path, errno);
  }
  return held.st_dev == current.st_dev && held.st_ino == current.st_ino;
}

// How one attempt at the lock went.
enum class Attempt { kHeld, kTaken, kInterrupted };

// flock(operation) on fd. kTaken when LOCK_NB found it taken; kInterrupted when a signal
// ended the wait and stop() says to give up (otherwise the wait goes on).
template <class Stop>
Result<Attempt> Flock(const std::string& path, int fd, int operation, const Stop& stop) {
  for (;;) {
    if (::flock(fd, operation) == 0) {
      return Attempt::kHeld;
    }
    if (errno == EINTR) {
      if (stop()) {
        return Attempt::kInterrupted;
      }
      continue;
    }
    if (errno == EWOULDBLOCK && (operation & LOCK_NB) != 0) {
      return Attempt::kTaken;
    }
    return Error::Make<PathError>("lock", path, errno);
  }
}

bool Never() { return false; }

// Interrupts the calling thread's lock wait once ctx ends, from a thread of its own; it
// stops with the object.
class WaitWaker {
 public:
  /// Starts the waking thread; an error when no thread can be had.
  static Result<std::unique_ptr<WaitWaker>> Start(const Context& ctx) {
    InstallWakeHandler();
    auto waker = std::unique_ptr<WaitWaker>(new WaitWaker(ctx));
    try {
      waker->thread_ = std::thread([w = waker.get()] { w->Run(); });
    } catch (const std::system_error& e) {
      return Error::New(std::string("starting the lock waker: ") + e.what());
    }
    waker->registration_ = ctx.OnDone([w = waker.get()] {
      std::lock_guard lock(w->mu_);
      w->cv_.notify_all();
    });
    return waker;
  }
  WaitWaker(const WaitWaker&) = delete;
  WaitWaker& operator=(const WaitWaker&) = delete;
  ~WaitWaker() {
    registration_ = {};
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  explicit WaitWaker(const Context& ctx) : ctx_(ctx), waiter_(::pthread_self()) {}

  void Run() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return finished_ || ctx_.Done(); });
    while (!finished_) {
      ::pthread_kill(waiter_, kWakeSignal);
      cv_.wait_for(lock, kWakeRepeat, [this] { return finished_; });
    }
  }

  const Context ctx_;
  const pthread_t waiter_;  // the thread in the lock wait; it outlives this object
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;  // guarded by mu_
  stdx::context::Registration registration_;
  std::thread thread_;
};

// Opens path and locks it with operation until the lock is held on the file that is at
// path: a file removed or replaced meanwhile is let go and the one now there taken.
// Nothing when the lock is taken (LOCK_NB) or the wait was given up (stop).
template <class Stop>
Result<std::optional<int>> LockAtPath(const std::string& path, int operation, const Stop& stop) {
  for (;;) {
    NEROVA_TRY(const int fd, OpenLockFile(path));
    auto attempt = Flock(path, fd, operation, stop);
    if (!attempt || *attempt != Attempt::kHeld) {
      ::close(fd);
      if (!attempt) {
        return std::move(attempt).error();
      }
      return std::optional<int>();
    }
    auto same = StillAtPath(path, fd);
    if (same && *same) {
      return std::optional<int>(fd);
    }
    ::close(fd);  // drops the lock on the old file
    if (!same) {
      return std::move(same).error();
    }
  }
}

}  // namespace

Result<FileLock> FileLock::Lock(std::string_view path) {
  std::string name(path);
  NEROVA_TRY(const std::optional<int> fd, LockAtPath(name, LOCK_EX, Never));
  return FileLock(std::move(name), *fd);
}

Result<FileLock> FileLock::Lock(const Context& ctx, std::string_view path, std::chrono::milliseconds pollInterval) {
  std::string name(path);
  const auto ended = [&]() -> std::optional<Error> {
    if (auto err = ctx.Err()) {
      return Error::Wrap(*err, "lock " + name);
    }
    return std::nullopt;
  };
  for (;;) {
    if (auto err = ended()) {
      return *err;
    }
    NEROVA_TRY(const std::optional<int> free, LockAtPath(name, LOCK_EX | LOCK_NB, Never));
    if (free) {
      return FileLock(std::move(name), *free);
    }
    // Taken: wait in the kernel, as a blocking Lock does, so that the next release wakes
    // this waiter too; the waker interrupts the wait once ctx ends.
    auto waker = WaitWaker::Start(ctx);
    if (!waker) {
      // No thread to spare for the waker: poll instead.
      ctx.WaitFor(pollInterval);
      continue;
    }
    NEROVA_TRY(const std::optional<int> fd, LockAtPath(name, LOCK_EX, [&] { return ctx.Done(); }));
    if (fd) {
      return FileLock(std::move(name), *fd);
    }
  }
}

Result<std::optional<FileLock>> FileLock::TryLock(std::string_view path) {
  std::string name(path);
  NEROVA_TRY(const std::optional<int> fd, LockAtPath(name, LOCK_EX | LOCK_NB, Never));
  if (!fd) {
    return std::optional<FileLock>();
  }
  return std::optional<FileLock>(FileLock(std::move(name), *fd));
}

FileLock::FileLock(FileLock&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    (void)Unlock();
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { (void)Unlock(); }

Result<void> FileLock::Unlock() {
  if (fd_ < 0) {
    return Ok();
  }
  // Closing the only descriptor of this open file drops the flock in any case; the explicit
  // release is what can report a failure.
  const int unlocked = ::flock(fd_, LOCK_UN);
  const int unlockErrno = errno;
  const int closed = ::close(fd_);
  const int closeErrno = errno;
  fd_ = -1;
  if (unlocked != 0) {
    return Error::Make<PathError>("unlock", path_, unlockErrno);
  }
  if (closed != 0) {
    return Error::Make<PathError>("close", path_, closeErrno);
  }
  return Ok();
}

}  // namespace nerova::platform::os
