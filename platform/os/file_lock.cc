#include "platform/os/file_lock.h"

#include "platform/os/file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace nerova::platform::os {
namespace {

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

// Applies flock(operation) to fd, retrying on signals. True when held; false when
// LOCK_NB found it taken.
Result<bool> Flock(const std::string& path, int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation) == 0) {
      return true;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EWOULDBLOCK && (operation & LOCK_NB) != 0) {
      return false;
    }
    return Error::Make<PathError>("lock", path, errno);
  }
}

}  // namespace

Result<FileLock> FileLock::Lock(std::string_view path) {
  std::string name(path);
  NEROVA_TRY(const int fd, OpenLockFile(name));
  auto locked = Flock(name, fd, LOCK_EX);
  if (!locked) {
    ::close(fd);
    return std::move(locked).error();
  }
  return FileLock(std::move(name), fd);
}

Result<FileLock> FileLock::Lock(const Context& ctx, std::string_view path, std::chrono::milliseconds pollInterval) {
  std::string name(path);
  NEROVA_TRY(const int fd, OpenLockFile(name));
  for (;;) {
    if (auto err = ctx.Err()) {
      ::close(fd);
      return Error::Wrap(*err, "lock " + name);
    }
    auto locked = Flock(name, fd, LOCK_EX | LOCK_NB);
    if (!locked) {
      ::close(fd);
      return std::move(locked).error();
    }
    if (*locked) {
      return FileLock(std::move(name), fd);
    }
    ctx.WaitFor(pollInterval);
  }
}

Result<std::optional<FileLock>> FileLock::TryLock(std::string_view path) {
  std::string name(path);
  NEROVA_TRY(const int fd, OpenLockFile(name));
  auto locked = Flock(name, fd, LOCK_EX | LOCK_NB);
  if (!locked || !*locked) {
    ::close(fd);
    if (!locked) {
      return std::move(locked).error();
    }
    return std::optional<FileLock>();
  }
  return std::optional<FileLock>(FileLock(std::move(name), fd));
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
