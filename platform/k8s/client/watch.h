#pragma once
// platform/k8s/client/watch.h: a running watch of API objects.
//
//   WatchEvent  one event: its type ("ADDED", "MODIFIED", "DELETED", "BOOKMARK", "ERROR" or
//               whatever else the server sent), the object as raw JSON, and for "ERROR" the
//               API error the event's Status describes
//   Watch       the events on a channel, and Stop
//
//   NEROVA_TRY(WatchPtr watch, client.Watch(ctx, {.resource = "nodes"}, {.resourceVersion = rv}));
//   while (auto event = watch->ResultChan().Recv(ctx)) { Handle(*event); }
//
// The channel closes when the server ends the stream, the connection fails, the stream holds
// a line that is not an event or is longer than kMaxWatchLineBytes (an "ERROR" event carrying
// the decode error comes first), Stop
// is called, or the context the watch was opened with ends. Events already queued stay
// readable after the close.

#include "lib/std/chans/channel.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace nerova::platform::k8s::client {

struct WatchEvent {
  std::string type{};
  /// The object as the server sent it (for "BOOKMARK" only its metadata.resourceVersion).
  std::string object{};
  /// For "ERROR": the StatusError of the event's Status, or the decode error of a bad line.
  std::optional<Error> error{};
};

/// How many events a watch queues before it stops reading from the server.
inline constexpr size_t kWatchQueueCapacity = 100;
/// The longest line a watch stream may send; a longer one ends the watch with a decode error
/// instead of growing the buffer without bound.
inline constexpr size_t kMaxWatchLineBytes = size_t{16} << 20;

/// The handle of one watch stream. Stop is idempotent and safe from any thread; destroying the
/// handle stops the stream and waits for its reader task (except on that task itself).
class Watch {
 public:
  /// Takes over a running reader: events arrive on events; cancel ends the reader, which
  /// closes events when it returns.
  Watch(stdx::chans::Channel<WatchEvent> events, CancelFunc cancel, std::jthread reader);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  /// The events; a copy of the handle, for receiving only.
  stdx::chans::Channel<WatchEvent> ResultChan() const { return events_; }
  /// Ends the stream; the channel closes soon after. Returns without waiting.
  void Stop() const { cancel_(); }

 private:
  stdx::chans::Channel<WatchEvent> events_;
  CancelFunc cancel_;
  std::jthread reader_{};
};
using WatchPtr = std::unique_ptr<Watch>;

/// A watch of no stream: it never delivers an event, and its channel closes on Stop (or when
/// the handle is destroyed). It stands in for a side that is not watched.
WatchPtr IdleWatch();

namespace internal {

/// Splits a newline-delimited stream of {"type","object"} frames into events. Feed it the
/// body's pieces in order; each complete line gives one event (blank lines are skipped).
class WatchDecoder {
 public:
  explicit WatchDecoder(size_t maxLineBytes = kMaxWatchLineBytes) : maxLineBytes_(maxLineBytes) {}

  /// Appends chunk and calls emit for each completed line's event. Returns false once a line
  /// failed to decode or grew past the line bound (the event given to emit then carries the
  /// error); emit answers false to stop early.
  template <class Emit>
  bool Feed(std::string_view chunk, Emit&& emit) {
    buffer_.append(chunk);
    size_t start = 0;
    // The bytes before scanned_ were searched for a newline by an earlier call.
    for (size_t nl; (nl = buffer_.find('\n', std::max(start, scanned_))) != std::string::npos; start = nl + 1) {
      scanned_ = 0;
      std::string_view line(buffer_.data() + start, nl - start);
      if (line.size() > maxLineBytes_) {
        return Fail(emit);
      }
      if (IsBlank(line)) {
        continue;
      }
      bool decoded = true;
      WatchEvent event = DecodeLine(line, decoded);
      if (!emit(std::move(event)) || !decoded) {
        buffer_.clear();
        scanned_ = 0;
        return false;
      }
    }
    buffer_.erase(0, start);
    scanned_ = buffer_.size();
    if (buffer_.size() > maxLineBytes_) {
      return Fail(emit);
    }
    return true;
  }
  /// What is left after the stream ended: a final line without its newline, decoded as one.
  std::optional<WatchEvent> Finish();

  static WatchEvent DecodeLine(std::string_view line, bool& decoded);

 private:
  static bool IsBlank(std::string_view line);
  WatchEvent TooLong() const;
  template <class Emit>
  bool Fail(Emit& emit) {
    buffer_.clear();
    scanned_ = 0;
    emit(TooLong());
    return false;
  }

  size_t maxLineBytes_;
  std::string buffer_{};
  size_t scanned_ = 0;
};

}  // namespace internal

}  // namespace nerova::platform::k8s::client
