// lib/logrusr/background.cc: destinations, their writer tasks and the background hook.
#include "lib/logrusr/background.h"

#include "lib/logrusr/flush_field_internal.h"
#include "lib/logrusr/formatter.h"
#include "lib/std/context/context.h"
#include "lib/std/gofmt/format.h"
#include "platform/log/stream.h"

#include <syslog.h>

#include <algorithm>
#include <utility>

namespace nerova::logrusr {

namespace log = platform::log;

namespace {

using internal::kFlushField;

// Lower numbers are more severe, and a level passes its own limit.
bool Admits(log::Level limit, log::Level level) { return static_cast<uint32_t>(level) <= static_cast<uint32_t>(limit); }

bool IsFlushLine(const log::Entry& entry) {
  const auto it = entry.Data().find(kFlushField);
  if (it == entry.Data().end()) {
    return false;
  }
  // Only a boolean true counts; the field holding false or a value of another type leaves the line
  // an ordinary one.
  const bool* flag = std::get_if<bool>(&it->second.Value());
  return flag != nullptr && *flag;
}

std::string DroppedMarker(uint64_t n) { return stdx::gofmt::Sprintf("... dropped %d logs ...\n", n); }

}  // namespace

// CompletionCounter

void CompletionCounter::Add(int n) {
  std::lock_guard lock(mu_);
  pending_ += n;
}

// The unwritten mark is never cleared, so one failed destination marks the line even when the
// others wrote it. It is set under the same lock as the count, so a waiter that sees zero also
// sees the mark.
void CompletionCounter::Done(bool written) {
  std::lock_guard lock(mu_);
  --pending_;
  if (!written) {
    unwritten_ = true;
  }
  if (pending_ <= 0) {
    cv_.notify_all();
  }
}

bool CompletionCounter::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // The predicate is tested even when the deadline has passed, so a finished count still returns
  // true.
  return cv_.wait_until(lock, deadline, [&] { return pending_ <= 0; });
}

bool CompletionCounter::AnyUnwritten() const {
  std::lock_guard lock(mu_);
  return unwritten_;
}

void QueuedLog::OnLogDone(bool written) const {
  if (waitGroup) {
    waitGroup->Done(written);
  }
}

// Destination

Destination::Destination(log::Level level, WriteLogFn writeLog, const DestinationOptions& options)
    : level_(level),
      channel_(stdx::chans::Channel<QueuedLog>::Make(options.queueLength)),
      writeLog_(std::move(writeLog)),
      disableLogDropping_(options.disableLogDropping),
      counter_(options.counter) {}

bool Destination::Send(QueuedLog ql) {
  // Waits without holding lock_, and leaves the drop count alone because nothing is dropped here
  // for lack of room.
  if (disableLogDropping_) {
    return channel_.Send(std::move(ql));
  }
  // One lock covers reading the count, the attempt and the reset, so two senders cannot report the
  // same drops. After three drops the next queued line carries 3 and the count returns to 0.
  std::lock_guard lock(lock_);
  ql.numSkippedLogs = numDroppedLogs_;
  if (channel_.TrySend(std::move(ql))) {
    numDroppedLogs_ = 0;
    return true;
  }
  ++numDroppedLogs_;
  return false;
}

bool Destination::SendWaitingUntil(const QueuedLog& ql, std::chrono::steady_clock::time_point until) {
  // Fire offers the same line to several destinations and retries it, so each attempt needs a copy
  // with its own drop count.
  QueuedLog copy = ql;
  // A time already past, such as the time_point::min() that Fire passes first, means a single
  // attempt without waiting.
  if (until <= std::chrono::steady_clock::now()) {
    std::lock_guard lock(lock_);
    copy.numSkippedLogs = disableLogDropping_ ? 0 : numDroppedLogs_;
    if (!channel_.TrySend(std::move(copy))) {
      return false;
    }
    numDroppedLogs_ = 0;
    return true;
  }
  // Take the drop count now so the marker is reported exactly once, and give it back when
  // the line cannot be queued. The lock is not held while waiting, so ordinary lines keep
  // their non-blocking enqueue meanwhile.
  uint64_t skipped = 0;
  if (!disableLogDropping_) {
    std::lock_guard lock(lock_);
    skipped = numDroppedLogs_;
    numDroppedLogs_ = 0;
  }
  copy.numSkippedLogs = skipped;
  auto timeout = stdx::context::WithDeadline(stdx::context::Context::Background(), until);
  const bool queued = channel_.Send(std::move(copy), timeout.ctx);
  timeout.cancel();
  if (!queued && skipped != 0) {
    std::lock_guard lock(lock_);
    // Added, not assigned, because other lines may have been dropped during the wait: 3 taken and
    // 2 dropped meanwhile make 5.
    numDroppedLogs_ += skipped;
  }
  return queued;
}

void Destination::CountDropped() {
  if (disableLogDropping_) {
    return;
  }
  std::lock_guard lock(lock_);
  ++numDroppedLogs_;
}

void Destination::LoopWritingLogs() {
  while (auto ql = channel_.Recv()) {
    auto written = writeLog_(*ql);
    if (!written && counter_) {
      counter_->Inc();
    }
    // Runs after a failed write too; otherwise Fire would wait for this destination until its
    // deadline.
    ql->OnLogDone(static_cast<bool>(written));
  }
}

void Destination::Close() { channel_.Close(); }

DestinationPtr NewStreamDestination(log::Level level, log::WriterPtr writer, const DestinationOptions& options) {
  // The lambda shares ownership of the writer, which therefore lives as long as the destination.
  auto writeLog = [writer = std::move(writer)](const QueuedLog& ql) -> Result<void> {
    if (ql.numSkippedLogs != 0) {
      (void)writer->Write(DroppedMarker(ql.numSkippedLogs));  // a lost marker must not cost the line
    }
    return writer->Write(*ql.message);
  };
  return std::make_shared<Destination>(level, std::move(writeLog), options);
}

Result<void> LibcSyslogWriter::Write(log::Level level, std::string_view text) {
  int priority = LOG_DEBUG;
  switch (level) {
    case log::Level::kPanic:
      priority = LOG_CRIT;
      break;
    case log::Level::kFatal:
      priority = LOG_CRIT;
      break;
    case log::Level::kError:
      priority = LOG_ERR;
      break;
    case log::Level::kWarning:
      priority = LOG_WARNING;
      break;
    case log::Level::kInfo:
      priority = LOG_INFO;
      break;
    case log::Level::kDebug:
    case log::Level::kTrace:
      priority = LOG_DEBUG;
      break;
  }
  // syslog needs a terminated string, which a string_view does not promise. The "%s" format keeps
  // percent signs in the text from being read as directives.
  const std::string copy(text);
  ::syslog(priority, "%s", copy.c_str());
  return Ok();
}

DestinationPtr NewSyslogDestination(log::Level level, SyslogWriterPtr writer, const DestinationOptions& options) {
  auto writeLog = [writer = std::move(writer)](const QueuedLog& ql) -> Result<void> {
    if (ql.numSkippedLogs != 0) {
      (void)writer->Write(log::Level::kWarning, DroppedMarker(ql.numSkippedLogs));
    }
    return writer->Write(ql.level, ql.syslogMessage);
  };
  return std::make_shared<Destination>(level, std::move(writeLog), options);
}

std::vector<log::Level> FilterLevels(log::Level level) {
  std::vector<log::Level> levels;
  for (log::Level l : log::kAllLevels) {
    if (Admits(level, l)) {
      levels.push_back(l);
    }
  }
  return levels;
}

// BackgroundHook

BackgroundHook::BackgroundHook(std::vector<log::Level> levels, log::Level syslogLevel,
                               std::vector<DestinationPtr> destinations, CounterPtr counter,
                               BackgroundHookOptions options)
    : levels_(std::move(levels)),
      syslogLevel_(syslogLevel),
      debugFileNameRE_(std::move(options.debugFileRegexp)),
      destinations_(std::move(destinations)),
      counter_(std::move(counter)),
      syncWriteTimeout_(options.syncWriteTimeout) {}

BackgroundHook::~BackgroundHook() {
  // Closing must come before the join: a writer task leaves its loop only once its queue is closed
  // and empty.
  for (const DestinationPtr& d : destinations_) {
    d->Close();
  }
  writers_.clear();  // joins: every queued line is written first
}

void BackgroundHook::Start() {
  for (const DestinationPtr& d : destinations_) {
    // Captures the pointer by value, so the task keeps its destination alive.
    writers_.emplace_back([d] { d->LoopWritingLogs(); });
  }
}

// Formats the line once, then takes one of two paths. Ordinary lines are queued and forgotten;
// panic, fatal and flush lines carry a CompletionCounter and are waited for.
Result<void> BackgroundHook::Fire(log::Entry& entry) {
  const log::Level level = entry.GetLevel();
  if ((level == log::Level::kDebug || level == log::Level::kTrace) && debugFileNameRE_) {
    const FileInfo info = GetFileInfo(entry);
    // With a filter set, a line whose source file is unknown is left out as well. Filtered lines
    // return success and are not counted as dropped.
    if (info.file == "<nil>" || !stdx::regexp::Matches(debugFileNameRE_, info.file)) {
      return Ok();
    }
  }

  auto formatted = entry.GetLogger().GetFormatter()->Format(entry);
  if (!formatted) {
    return std::move(formatted).error();
  }
  QueuedLog ql;
  ql.level = level;
  ql.message = std::make_shared<const std::string>(std::move(*formatted));
  if (Admits(syslogLevel_, level)) {
    ql.syslogMessage = FormatForSyslog(entry);
  }
  const bool mustWrite = level == log::Level::kPanic || level == log::Level::kFatal;
  if (mustWrite || IsFlushLine(entry)) {
    ql.waitGroup = std::make_shared<CompletionCounter>();
  }

  if (!ql.waitGroup) {
    for (const DestinationPtr& d : destinations_) {
      if (!Admits(d->GetLevel(), level)) {
        continue;
      }
      // This counts lines not queued; failed writes go to the destination's own counter.
      if (!d->Send(ql) && counter_) {
        counter_->Inc();
      }
    }
    return Ok();
  }

  // Every destination with room gets the line at once; the full ones are then offered it
  // in turn, a short slice each, so that one stalled output cannot use up the time the
  // others have to take the line.
  const auto deadline = std::chrono::steady_clock::now() + syncWriteTimeout_;
  std::vector<Destination*> full;
  for (const DestinationPtr& d : destinations_) {
    if (!Admits(d->GetLevel(), level)) {
      continue;
    }
    // Added before the offer, because the writer task may finish the line before SendWaitingUntil
    // returns.
    ql.waitGroup->Add(1);
    if (!d->SendWaitingUntil(ql, std::chrono::steady_clock::time_point::min())) {
      full.push_back(d.get());
    }
  }
  constexpr auto kSlice = std::chrono::milliseconds(2);
  while (!full.empty() && std::chrono::steady_clock::now() < deadline) {
    // The predicate does the queueing itself: true means the line was taken, and the destination
    // leaves the list. With two full destinations, each gets up to 2 ms per round.
    std::erase_if(full, [&](Destination* d) {
      return d->SendWaitingUntil(ql, std::min(deadline, std::chrono::steady_clock::now() + kSlice));
    });
  }
  const bool anyNotTaken = !full.empty();
  for (Destination* d : full) {
    d->CountDropped();
    // Balances the Add above for a line no writer will see; without it the wait below would last
    // until the deadline.
    ql.waitGroup->Done(false);
    if (counter_) {
      counter_->Inc();
    }
  }
  // Queueing and writing share one deadline: if finding room took 4 s of the default 5 s, 1 s
  // remains for the writes.
  const bool allDone = ql.waitGroup->WaitUntil(deadline);
  // Flush lines are not repeated here. A line still queued at the deadline may yet be written by
  // its destination, and so appear twice.
  if (mustWrite && (anyNotTaken || !allDone || ql.waitGroup->AnyUnwritten())) {
    // Last resort: the line says why the process is ending, so it goes to standard error.
    const auto bound = syncWriteTimeout_ < std::chrono::milliseconds(1000) ? syncWriteTimeout_
                                                                           : std::chrono::milliseconds(1000);
    // Descriptor 2 is standard error. The bound is the smaller of the sync timeout and one second,
    // so the default 5000 ms gives 1000 ms, on top of the time already waited.
    log::WriteWithDeadline(2, *ql.message, bound);
  }
  // Lost lines show up in the counters and markers, not as an error to the logger.
  return Ok();
}

BackgroundHookPtr NewBackgroundHook(std::vector<log::Level> levels, log::Level syslogLevel,
                                    std::vector<DestinationPtr> destinations, CounterPtr counter,
                                    BackgroundHookOptions options) {
  return std::make_shared<BackgroundHook>(std::move(levels), syslogLevel, std::move(destinations), std::move(counter),
                                          std::move(options));
}

}  // namespace nerova::logrusr
