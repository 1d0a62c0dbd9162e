#pragma once
// lib/logrusr/background.h: background log writing.
//
//   Destination     one output with a bounded queue and its own writer task. A full queue
//                   drops the line, counts it, and marks the next line written with
//                   "... dropped N logs ...\n" (unless dropping is disabled: the call waits).
//   BackgroundHook  a hook on the process logger that formats each line once and queues
//                   the same bytes to every destination whose level admits it.
//
//   auto screen = logrusr::NewStreamDestination(platform::log::Level::kInfo, platform::log::StdoutWriter(),
//                                               {.counter = screenErrors});
//   auto hook = logrusr::NewBackgroundHook(logrusr::FilterLevels(platform::log::Level::kInfo),
//                                          platform::log::Level::kPanic, {screen}, droppedLines);
//   hook->Start();
//   platform::log::StandardLogger().AddHook(hook);
//   platform::log::StandardLogger().SetOutput(std::make_shared<logrusr::NullWriter>());
//
// Lines that must not be lost: panic and fatal lines, and lines carrying the field
// "__flush__" set to true, are queued to each destination with a bounded wait (5 s by
// default, BackgroundHookOptions::syncWriteTimeout) and the logging call waits, within the same bound, until
// every destination has written them. A panic or fatal line that a destination did not
// take or write in time is written once more, straight to standard error (itself with a
// bounded wait), so the process never ends with its cause unwritten and never hangs on a
// stalled output. Such a line, when not taken, counts as dropped.
//
// Lifetimes: a BackgroundHook owns its writer tasks. Destroying it closes every destination
// and waits for their tasks to write what is queued, so a stalled output must be released
// first. The hook added to the process logger is normally kept for the process's life.

#include "lib/std/chans/channel.h"
#include "lib/std/regexp/regexp.h"
#include "platform/log/log.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nerova::logrusr {

/// The queue length the agent gives each destination.
inline constexpr std::size_t kQueueLength = 100;

/// A writer that discards everything (the process logger's output once destinations run).
using NullWriter = platform::log::NullWriter;

/// Counts events (typically a metric).
class Counter {
 public:
  virtual ~Counter() = default;
  virtual void Inc() = 0;
};
using CounterPtr = std::shared_ptr<Counter>;

/// A Counter that keeps its count, for tests and for callers without a metric.
class CountingCounter final : public Counter {
 public:
  // Counter
  void Inc() override { count_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t Value() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> count_{0};
};

/// Counts down the destinations that still have to write a line; waited for with a bound.
class CompletionCounter {
 public:
  void Add(int n);
  /// One destination is done with the line; written tells whether it reached the output.
  void Done(bool written);
  /// Waits until the count is zero or until deadline; true when it reached zero.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);
  /// Whether some destination reported the line unwritten.
  bool AnyUnwritten() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int pending_ = 0;
  bool unwritten_ = false;
};

/// One formatted line on its way to one destination.
struct QueuedLog {
  platform::log::Level level = platform::log::Level::kInfo;
  /// The formatted line with its final line feed; shared by every destination.
  std::shared_ptr<const std::string> message;
  /// The syslog form, or empty when the hook's syslog level does not admit the line.
  std::string syslogMessage;
  /// Present for lines the logging call waits for.
  std::shared_ptr<CompletionCounter> waitGroup;
  /// Lines this destination dropped right before this one.
  uint64_t numSkippedLogs = 0;

  /// Signals the completion counter, if any.
  void OnLogDone(bool written = true) const;
};

/// Writes one line to an output.
using WriteLogFn = std::function<Result<void>(const QueuedLog&)>;

/// How a destination queues its lines.
struct DestinationOptions {
  /// Lines the queue holds before Send drops (or waits).
  std::size_t queueLength = kQueueLength;
  /// When set, Send waits for room in a full queue instead of dropping the line.
  bool disableLogDropping = false;
  /// Counts lines the output failed to write; may be null.
  CounterPtr counter{};
};

/// An output with its queue. Send is safe from several threads; LoopWritingLogs runs on
/// the one writer task.
class Destination {
 public:
  Destination(platform::log::Level level, WriteLogFn writeLog, const DestinationOptions& options);

  platform::log::Level GetLevel() const { return level_; }

  /// Queues the line; false when it was dropped (full queue with dropping on, or closed).
  bool Send(QueuedLog ql);
  /// Queues a line that must not be lost, waiting for room until `until` (not at all when
  /// it has passed) whether or not dropping is disabled. False when there was no room in
  /// time; nothing is counted then (see CountDropped).
  bool SendWaitingUntil(const QueuedLog& ql, std::chrono::steady_clock::time_point until);
  /// Counts one line that SendWaitingUntil could not queue, for the next line's marker.
  void CountDropped();
  /// The writer task's body: writes lines in queue order until the queue is closed and empty.
  void LoopWritingLogs();
  /// Closes the queue; call only once no more lines will be sent.
  void Close();

  /// Lines queued now.
  std::size_t QueuedForTest() const { return channel_.Len(); }

 private:
  platform::log::Level level_;
  stdx::chans::Channel<QueuedLog> channel_;
  WriteLogFn writeLog_;
  bool disableLogDropping_;
  std::mutex lock_;
  uint64_t numDroppedLogs_ = 0;  // guarded by lock_
  CounterPtr counter_;
};
using DestinationPtr = std::shared_ptr<Destination>;

/// A destination writing each line's bytes to writer, preceded by the dropped-lines marker
/// when lines were dropped before it.
DestinationPtr NewStreamDestination(platform::log::Level level, platform::log::WriterPtr writer,
                                    const DestinationOptions& options = {});

/// Where a syslog destination hands its lines.
class SyslogWriter {
 public:
  virtual ~SyslogWriter() = default;
  virtual Result<void> Write(platform::log::Level level, std::string_view text) = 0;
};
using SyslogWriterPtr = std::shared_ptr<SyslogWriter>;

/// Writes to the local syslog through syslog(3), at the priority of each line's level.
class LibcSyslogWriter final : public SyslogWriter {
 public:
  // SyslogWriter
  Result<void> Write(platform::log::Level level, std::string_view text) override;
};

/// A destination writing each line's syslog form (the hook's syslog level must admit the
/// destination's lines); dropped lines are reported by a warning before the next one.
DestinationPtr NewSyslogDestination(platform::log::Level level, SyslogWriterPtr writer,
                                    const DestinationOptions& options = {});

/// The levels from panic down to and including level.
std::vector<platform::log::Level> FilterLevels(platform::log::Level level);

/// The optional behaviour of a BackgroundHook.
struct BackgroundHookOptions {
  /// When set, debug and trace lines pass only when their source file name matches it somewhere.
  stdx::regexp::Regexp debugFileRegexp{};
  /// The bound on waiting for a panic, fatal or flush line.
  std::chrono::milliseconds syncWriteTimeout{5000};
};

class BackgroundHook final : public platform::log::Hook {
 public:
  BackgroundHook(std::vector<platform::log::Level> levels, platform::log::Level syslogLevel,
                 std::vector<DestinationPtr> destinations, CounterPtr counter, BackgroundHookOptions options = {});
  ~BackgroundHook() override;
  BackgroundHook(const BackgroundHook&) = delete;
  BackgroundHook& operator=(const BackgroundHook&) = delete;

  // platform::log::Hook
  std::vector<platform::log::Level> Levels() const override { return levels_; }
  Result<void> Fire(platform::log::Entry& entry) override;

  /// Starts one writer task per destination; call once.
  void Start();

 private:
  std::vector<platform::log::Level> levels_;
  platform::log::Level syslogLevel_;
  stdx::regexp::Regexp debugFileNameRE_;  // null: no filter
  std::vector<DestinationPtr> destinations_;
  CounterPtr counter_;
  std::chrono::milliseconds syncWriteTimeout_{5000};
  std::vector<std::jthread> writers_;
};
using BackgroundHookPtr = std::shared_ptr<BackgroundHook>;

/// A hook over destinations; counter counts lines dropped at a full queue (may be null).
BackgroundHookPtr NewBackgroundHook(std::vector<platform::log::Level> levels, platform::log::Level syslogLevel,
                                    std::vector<DestinationPtr> destinations, CounterPtr counter,
                                    BackgroundHookOptions options = {});

}  // namespace nerova::logrusr
