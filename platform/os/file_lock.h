#pragma once
// platform/os/file_lock.h: an exclusive, host-wide lock held on a lock file.
//
//   auto lock = FileLock::Lock("/var/lib/nerova/ipam.lock");
//   if (!lock) return std::move(lock).error();
//   ...                                // other processes (and other FileLocks here) wait
//   lock->Unlock();                    // or let it go out of scope
//
// The lock is a whole-file flock on its own open of the file, so two FileLocks on the same
// path exclude each other even inside one process, and the system drops the lock when the
// holding process ends, however it ends (SIGKILL included). The descriptor is close-on-exec:
// a child the holder starts never keeps the lock alive. The lock file is created (mode 0600)
// when missing; its folder is not. A lock is held only on the file that is at the path
// once it is taken: when the file was removed or replaced during the wait, the lock on the
// old one is let go and the file now at the path is locked instead, so two holders never
// both believe they hold it.

#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace nerova::platform::os {

/// A held exclusive lock on a lock file; movable, released on destruction.
class FileLock {
 public:
  /// Waits without limit until the lock on path is free, then holds it. Fails (PathError)
  /// when the file cannot be opened or created, or its folder is missing.
  static Result<FileLock> Lock(std::string_view path);
  /// Like Lock, but gives up with the context's error once ctx ends. The wait is in the
  /// kernel, as Lock's is, so a release wakes this waiter as it wakes any other; a thread
  /// of its own interrupts it when ctx ends (with SIGURG, whose handler this installs; it
  /// does nothing). Only when no thread can be started does the wait poll, every
  /// pollInterval.
  static Result<FileLock> Lock(const Context& ctx, std::string_view path,
                               std::chrono::milliseconds pollInterval = std::chrono::milliseconds(10));
  /// Takes the lock if it is free right now: nothing when someone else holds it.
  static Result<std::optional<FileLock>> TryLock(std::string_view path);

  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock();

  /// Releases the lock; a second call, or a call on a moved-from lock, does nothing. An error
  /// (a PathError) says the system refused the release; the lock is given up all the same,
  /// as the descriptor is closed.
  Result<void> Unlock();
  /// True until Unlock (false for a moved-from lock).
  bool Held() const { return fd_ >= 0; }
  /// The lock file's path.
  const std::string& Path() const { return path_; }

 private:
  FileLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::string path_;
  int fd_ = -1;
};

}  // namespace nerova::platform::os
