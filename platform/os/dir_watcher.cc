/*
 * Turns inotify records into FileEvents on an unbuffered channel. The watcher's constructor starts
 * one thread, which polls the inotify descriptor together with a wake pipe, looks up each record's
 * folder by its watch number and sends the result. Add fills that lookup table from the callers'
 * threads, so mu_ guards it along with the closed flag. Close marks the watcher closed, closes
 * both channels, wakes the thread and joins it before it closes the descriptors.
 */
#include "platform/os/dir_watcher.h"

#include "platform/os/file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace nerova::platform::os {

std::string FileEvent::OpString() const {
  // The table fixes the order of the names whatever the order of the changes: ops 10 is 2 + 8 and
  // gives "WRITE|RENAME".
  static constexpr std::pair<FileOp, const char*> kNames[] = {{FileOp::kCreate, "CREATE"},
                                                             {FileOp::kWrite, "WRITE"},
                                                             {FileOp::kRemove, "REMOVE"},
                                                             {FileOp::kRename, "RENAME"},
                                                             {FileOp::kChmod, "CHMOD"}};
  std::string out;
  for (const auto& [op, name] : kNames) {
    if (Has(op)) {
      if (!out.empty()) {
        out += '|';
      }
      out += name;
    }
  }
  return out;
}

namespace {

constexpr uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                IN_DELETE_SELF | IN_MOVE_SELF;

// Several inotify bits share one operation. A rename inside a watched folder arrives as two
// records, the old name as kRename and the new one as kCreate. A mask with none of the listed bits
// gives 0, which Read drops.
uint32_t OpsOf(uint32_t mask) {
  uint32_t ops = 0;
  if ((mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
    ops |= static_cast<uint32_t>(FileOp::kCreate);
  }
  if ((mask & IN_MODIFY) != 0) {
    ops |= static_cast<uint32_t>(FileOp::kWrite);
  }
  if ((mask & (IN_DELETE | IN_DELETE_SELF)) != 0) {
    ops |= static_cast<uint32_t>(FileOp::kRemove);
  }
  if ((mask & (IN_MOVED_FROM | IN_MOVE_SELF)) != 0) {
    ops |= static_cast<uint32_t>(FileOp::kRename);
  }
  if ((mask & IN_ATTRIB) != 0) {
    ops |= static_cast<uint32_t>(FileOp::kChmod);
  }
  return ops;
}

// The errno value comes in as an argument because building the strings here could change errno
// itself.
Error SystemError(std::string_view op, int errnoValue) {
  return Error::New(std::string(op) + ": " + std::strerror(errnoValue));
}

class InotifyWatcher final : public DirWatcher {
 public:
  InotifyWatcher(int fd, int wakeRead, int wakeWrite)
      : fd_(fd),
        wakeRead_(wakeRead),
        wakeWrite_(wakeWrite),
        events_(stdx::chans::Channel<FileEvent>::Make(0)),
        errors_(stdx::chans::Channel<Error>::Make(0)) {
    // Started in the constructor body, when the channels and all other members are ready for the
    // thread to use.
    reader_ = std::thread([this] { Read(); });
  }
  ~InotifyWatcher() override { (void)Close(); }

  // DirWatcher
  Result<void> Add(std::string_view dir) override {
    // Held across both the kernel call and the table entry, so that an event arriving at once
    // waits in DirOf until its folder is recorded.
    std::lock_guard lock(mu_);
    if (closed_) {
      return Error::New("inotify watcher closed");
    }
    const std::string path(dir);
    const int wd = inotify_add_watch(fd_, path.c_str(), kWatchMask);
    if (wd < 0) {
      return Error::Make<PathError>("inotify_add_watch", path, errno);
    }
    // The kernel returns the same number for a folder it already watches, so adding one twice
    // replaces the entry and makes no second one.
    dirs_[wd] = path;
    return Ok();
  }
  std::vector<std::string> WatchList() const override {
    std::lock_guard lock(mu_);
    std::vector<std::string> dirs;
    if (!closed_) {
      for (const auto& [wd, dir] : dirs_) {
        dirs.push_back(dir);
      }
    }
    std::sort(dirs.begin(), dirs.end());
    // Two watch numbers can carry the same path, for instance when a folder is removed and made
    // again before its old entry is dropped. unique removes only neighbours, hence the sort first.
    dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
    return dirs;
  }
  const stdx::chans::Channel<FileEvent>& Events() const override { return events_; }
  const stdx::chans::Channel<Error>& Errors() const override { return errors_; }
  Result<void> Close() override {
    {
      // The lock is given up before the join below: the reader takes mu_ in DirOf, and holding it
      // here could leave both threads waiting for each other.
      std::lock_guard lock(mu_);
      if (closed_) {
        return Ok();
      }
      closed_ = true;
    }
    // Closing the queues releases a delivery in progress; the byte on the pipe wakes the poll.
    events_.Close();
    errors_.Close();
    const char byte = 1;
    (void)!write(wakeWrite_, &byte, 1);
    // The descriptors are closed only after the reader has ended, since it may still be polling or
    // reading them.
    if (reader_.joinable()) {
      reader_.join();
    }
    ::close(fd_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
    return Ok();
  }

 private:
  // Returns a copy, so that the lock is free again before the event is sent, which may wait long
  // for a receiver.
  std::string DirOf(int wd) {
    std::lock_guard lock(mu_);
    auto it = dirs_.find(wd);
    return it == dirs_.end() ? std::string() : it->second;
  }

  void Read() {
    // Aligned because the records are read in place through an inotify_event pointer.
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{.fd = fd_, .events = POLLIN, .revents = 0}, {.fd = wakeRead_, .events = POLLIN, .revents = 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        errors_.Send(SystemError("poll", errno));
        return;
      }
      // The wake pipe is looked at first, so once Close has written to it, unread inotify records
      // are left behind.
      if (fds[1].revents != 0) {
        return;
      }
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) {
          continue;
        }
        if (!errors_.Send(SystemError("read inotify", errno))) {
          return;
        }
        continue;
      }
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        // The step covers the header and the padded name: a 16-byte header with len 16 puts the
        // next record 32 bytes on. It is taken before the checks below so that each continue moves
        // forward.
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if ((ev->mask & IN_Q_OVERFLOW) != 0) {
          if (!errors_.Send(Error::New("inotify queue overflow"))) {
            return;
          }
          continue;
        }
        if ((ev->mask & IN_IGNORED) != 0) {
          // The kernel has already ended this watch, as it does when the folder is removed;
          // dropping the entry takes the folder out of WatchList.
          std::lock_guard lock(mu_);
          dirs_.erase(ev->wd);
          continue;
        }
        const uint32_t ops = OpsOf(ev->mask);
        if (ops == 0) {
          continue;
        }
        std::string path = DirOf(ev->wd);
        // Records about the folder itself carry no name and keep its bare path. Otherwise "/tmp/d"
        // and "a" give "/tmp/d/a", and a folder added as "/tmp/d/" gets no second slash.
        if (ev->len > 0 && ev->name[0] != '\0') {
          if (path.empty() || path.back() != '/') {
            path += '/';
          }
          path += ev->name;
        }
        // Waits until a receiver takes the event; a false result ends the thread, as happens when
        // Close has closed the channel.
        if (!events_.Send(FileEvent{.path = std::move(path), .ops = ops})) {
          return;
        }
      }
    }
  }

  const int fd_;
  const int wakeRead_;
  const int wakeWrite_;
  stdx::chans::Channel<FileEvent> events_;
  stdx::chans::Channel<Error> errors_;
  mutable std::mutex mu_;
  std::map<int, std::string> dirs_;  // guarded by mu_
  bool closed_ = false;              // guarded by mu_
  std::thread reader_;
};

}  // namespace

Result<DirWatcherPtr> NewInotifyWatcher() {
  // Non-blocking, so a read that finds nothing returns EAGAIN and the reader goes back to poll,
  // where the wake pipe can reach it.
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    return SystemError("inotify_init1", errno);
  }
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return SystemError("pipe2", err);
  }
  return DirWatcherPtr(std::make_unique<InotifyWatcher>(fd, wake[0], wake[1]));
}

}  // namespace nerova::platform::os
