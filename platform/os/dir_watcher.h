#pragma once
// platform/os/dir_watcher.h: change notification for folders: the files created, written,
// removed, renamed or changed in their attributes inside each folder added.
//
//   DirWatcher        a notifier: Add folders, then read Events() and Errors(); WatchList()
//                     names the folders watched; Close ends it
//   FileEvent         one change: the path (folder joined with the name) and its operations
//   NewInotifyWatcher the notifier over Linux inotify
//
//   NEROVA_TRY(DirWatcherPtr w, NewInotifyWatcher());
//   NEROVA_CHECK(w->Add("/var/run/nerova/endpoint-status"));
//   chans::Select().Recv(w->Events(), [&](std::optional<FileEvent> ev) { ... })   // empty: closed
//                  .Recv(w->Errors(), [&](std::optional<Error> err) { ... })
//                  .Wait();
//
// Both queues are closed by Close (and only by it), so a reader that finds one closed knows the
// notifier is gone. Events of one folder arrive in the order the kernel reports them; a change
// to the folder itself (removed, moved) names the folder's own path. Lost events (the kernel's
// queue overflowed) are reported on Errors().

#include "lib/std/chans/channel.h"
#include "lib/std/errors/errors.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::os {

/// The operations of a change, as bits.
enum class FileOp : uint32_t {
  kCreate = 1,
  kWrite = 2,
  kRemove = 4,
  kRename = 8,
  kChmod = 16,
};

/// One change inside a watched folder.
struct FileEvent {
  std::string path;
  /// FileOp bits; more than one when the kernel reported them together.
  uint32_t ops = 0;

  bool Has(FileOp op) const { return (ops & static_cast<uint32_t>(op)) != 0; }
  /// The operations joined by "|" ("CREATE|WRITE"), as logs show them.
  std::string OpString() const;

  friend bool operator==(const FileEvent&, const FileEvent&) = default;
};

/// A change notifier. Add and Close may be called from any thread; Close waits until no event
/// is being delivered, and the notifier must not be destroyed before Close has returned (the
/// destructor closes it).
class DirWatcher {
 public:
  virtual ~DirWatcher() = default;
  /// Watches the entries of dir; a PathError when it cannot (a missing folder included).
  virtual Result<void> Add(std::string_view dir) = 0;
  /// The folders added and still watched (a removed folder drops out), in order of their
  /// paths; empty after Close. A notifier that keeps no such list answers empty.
  virtual std::vector<std::string> WatchList() const { return {}; }
  /// The changes, delivered one at a time (capacity 0); closed by Close.
  virtual const stdx::chans::Channel<FileEvent>& Events() const = 0;
  /// Failures of the notifier itself (capacity 0); closed by Close.
  virtual const stdx::chans::Channel<Error>& Errors() const = 0;
  /// Stops watching and closes both queues; a second call does nothing.
  virtual Result<void> Close() = 0;
};
using DirWatcherPtr = std::unique_ptr<DirWatcher>;

/// A notifier over inotify, with its reading task running; the error of inotify_init1 when the
/// kernel refuses one (too many instances).
Result<DirWatcherPtr> NewInotifyWatcher();

}  // namespace nerova::platform::os
