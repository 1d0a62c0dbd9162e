#pragma once
// lib/backend/api/watch.h: a running watch of the datastore and the events it delivers.
//
//   WatchEventType   "ADDED", "MODIFIED", "DELETED", "ERROR" or "BOOKMARK"
//   WatchEvent       one event: its type, the pair before and after the change, its error
//   WatchOptions     where a watch starts and whether it may send bookmarks
//   WatchInterface   the handle of a running watch: its event queue, HasTerminated and Stop
//   FakeWatcher      a watch that never delivers anything and ends only when stopped
//
//   NEROVA_TRY(WatchPtr watch, client.Watch(ctx, list, {.revision = "42"}));
//   Channel<WatchEvent> events = watch->ResultChan();
//   while (auto event = events.Recv(ctx)) {
//     log::Debugf("Watch event: %v", *event);   // "Added:IPPool(p1)@43", "Error:...", ...
//   }
//   // the queue closed: the watch ended; call Watch again to go on
//
// What each event type carries:
//   "ADDED"     newPair: the added pair (key, value, revision)
//   "MODIFIED"  newPair: the pair after the change; oldPair: the pair before, where the
//               backend has it (etcd v3), else none
//   "DELETED"   oldPair: the deleted pair; consumers read its key and revision and clear its
//               value
//   "BOOKMARK"  newPair: a pair with only its revision set
//   "ERROR"     error: the cause. A Kubernetes API status error whose reason is "Expired"
//               means that the watched revision is no longer available.
//
// Threads: a watch has one producing task, which alone sends on and closes the queue; one
// consumer task receives; Stop may be called from any task, any number of times.

#include "lib/backend/model/key.h"
#include "lib/std/chans/channel.h"
#include "lib/std/errors/errors.h"
#include "lib/std/gofmt/format.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace nerova::backend::api {

/// The type of a WatchEvent, one of the five texts below.
using WatchEventType = std::string;
inline constexpr std::string_view kWatchAdded = "ADDED";
inline constexpr std::string_view kWatchModified = "MODIFIED";
inline constexpr std::string_view kWatchDeleted = "DELETED";
inline constexpr std::string_view kWatchError = "ERROR";
inline constexpr std::string_view kWatchBookmark = "BOOKMARK";

/// One event of a watch; see the file comment for what each type carries.
struct WatchEvent {
  WatchEventType type{};
  /// The pair before the change, or none.
  std::optional<model::KVPair> oldPair{};
  /// The pair after the change (on a bookmark: only a revision), or none.
  std::optional<model::KVPair> newPair{};
  /// The error of an "ERROR" event, or none.
  std::optional<Error> error{};

  /// The text form for logs, chosen in this order: "Added:<key>@<revision>" (ADDED with
  /// newPair), "Error:<message>" (every ERROR, "Error:<nil>" without an error),
  /// "Deleted:<key>@<revision>" (DELETED with oldPair), "Bookmark:<revision>" (BOOKMARK with
  /// newPair), "Modified:<key>@<revision>" (MODIFIED with newPair); anything else
  /// "WatchEvent{Type: <type>, Old: <pair>, New: <pair>, Error: <error>}", where a pair
  /// prints as "&{<key> <value type> <revision> <uid> <ttl>}" and an absent part as "<nil>".
  std::string String() const;
};

/// Prints String() whatever the verb, so log lines format an event only when written.
void FormatGo(stdx::gofmt::Printer& p, const WatchEvent& event);

/// Arguments of a watch.
struct WatchOptions {
  /// The datastore revision to start from; empty starts from the current state.
  std::string revision{};
  /// The watch may deliver "BOOKMARK" events.
  bool allowWatchBookmarks = false;
};

/// The handle of a running watch. Destroying the handle stops the watch; an implementation
/// that runs a task waits for it then, except when destroyed on that task itself.
class WatchInterface {
 public:
  virtual ~WatchInterface() = default;

  /// True once the producing task has ended and closed the queue (never before the close).
  virtual bool HasTerminated() const = 0;
  /// The events, in datastore order, on a queue that the producer closes when the watch ends.
  /// The handle is for receiving only: consumers never send on it or close it.
  virtual Channel<WatchEvent> ResultChan() const = 0;
  /// Asks the watch to end and returns without waiting; the producer then closes the queue.
  /// A consumer that sees the queue closed without having called Stop treats the watch as
  /// ended by the remote side and opens a new one.
  virtual void Stop() = 0;
};
using WatchPtr = std::unique_ptr<WatchInterface>;

/// A watch with no producer: its queue (unbuffered) delivers nothing and closes on the first
/// Stop; HasTerminated stays false, also after Stop, so consumers must go by the closed queue.
class FakeWatcher final : public WatchInterface {
 public:
  FakeWatcher() = default;

  /// Whether Stop has closed the queue.
  bool Stopped() const;

  // WatchInterface
  bool HasTerminated() const override { return false; }
  Channel<WatchEvent> ResultChan() const override { return result_; }
  void Stop() override;

 private:
  Channel<WatchEvent> result_ = Channel<WatchEvent>::Make(0);
  mutable std::mutex mu_;
  bool stopped_ = false;  // guarded by mu_, as is the closing of result_
};

/// A new FakeWatcher, owned by its caller.
std::unique_ptr<FakeWatcher> NewFake();

}  // namespace nerova::backend::api
