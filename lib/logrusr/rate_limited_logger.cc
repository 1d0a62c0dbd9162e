// lib/logrusr/rate_limited_logger.cc: the limiter behind RateLimitedLogger.
#include "lib/logrusr/rate_limited_logger.h"

#include <time.h>

#include <cstdio>

namespace nerova::logrusr {

namespace log = platform::log;

namespace internal {
// The state that a logger, its copies and those made by WithField share through one shared_ptr, so
// they draw on the same burst and due time.
struct IntervalData {
  stdx::clock::Clock* clock;
  std::mutex lock;
  stdx::clock::MonoTime nextLog;       // guarded by lock
  stdx::clock::WallTime nextLogWall;   // nextLog on the wall clock, for printing
  std::chrono::nanoseconds interval;
  int64_t burst;
  int64_t skipped = 0;                 // guarded by lock
  int64_t remainingBurst;              // guarded by lock
};
}  // namespace internal

RateLimitedLogger NewRateLimitedLogger(const RateLimitSettings& settings) {
  auto data = std::make_shared<internal::IntervalData>();
  data->clock = &settings.clock;
  // Being due from the moment of creation lets the first line pass at once.
  data->nextLog = data->clock->Monotonic();
  data->nextLogWall = data->clock->Now();
  data->interval = settings.interval;
  data->burst = settings.burst;
  data->remainingBurst = settings.burst;
  return RateLimitedLogger(std::move(data), settings.logger.NewEntry());
}

RateLimitedLogger RateLimitedLogger::WithField(std::string_view name, log::FieldValue value) const {
  return RateLimitedLogger(data_, entry_.WithField(name, std::move(value)));
}

// With burst 2, the first line is due and refills the burst to 2. The second leaves 1, and the
// third leaves 0 and so carries nextLog. A fourth before the due time is held back and counted,
// and the next due line carries logsSkipped=1.
std::optional<log::Entry> RateLimitedLogger::Admit(log::Level level) const {
  // Tested before the limiter is touched, so a line of a disabled level uses up no burst and is
  // not counted.
  if (!entry_.GetLogger().IsLevelEnabled(level)) {
    return std::nullopt;
  }
  internal::IntervalData& d = *data_;
  int64_t notedSkipped = 0;
  int64_t remainingBurst = 0;
  stdx::clock::WallTime nextLogWall;
  {
    std::lock_guard lock(d.lock);
    const auto now = d.clock->Monotonic();
    // Due at nextLog itself, not only after it: with a coarse clock the first line would
    // otherwise fall in the creation tick and be held for a whole interval.
    const bool due = now >= d.nextLog;
    // Read before the decrement, so the line that takes the last burst slot still passes.
    const int64_t notedBurst = d.remainingBurst;
    if (d.remainingBurst > 0) {
      --d.remainingBurst;
    }
    if (notedBurst == 0 && !due) {
      ++d.skipped;
      return std::nullopt;
    }
    // Copied out before the reset below, since the fields are added after the lock is released.
    notedSkipped = d.skipped;
    if (due) {
      // Counted from now and not from the old due time, so a long quiet spell does not store up
      // extra due lines.
      d.nextLog = now + d.interval;
      d.nextLogWall = d.clock->Now() + std::chrono::duration_cast<stdx::clock::WallTime::duration>(d.interval);
      d.remainingBurst = d.burst;
      d.skipped = 0;
    }
    remainingBurst = d.remainingBurst;
    nextLogWall = d.nextLogWall;
  }
  if (notedSkipped == 0 && remainingBurst != 0) {
    return entry_;
  }
  log::Entry entry = entry_;
  if (notedSkipped > 0) {
    entry = entry.WithField("logsSkipped", notedSkipped);
  }
  if (remainingBurst == 0) {
    entry = entry.WithField("nextLog", log::Stringer{TimeString(nextLogWall)});
  }
  return entry;
}

std::string TimeString(stdx::clock::WallTime time) {
  // Rounding down keeps the fraction non-negative before 1970: -1 ns becomes second -1 and
  // 999999999 ns.
  const auto sinceEpoch = std::chrono::floor<std::chrono::nanoseconds>(time.time_since_epoch());
  const auto secs = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  const int64_t nanos = (sinceEpoch - secs).count();
  const time_t t = static_cast<time_t>(secs.count());
  struct tm local {};
  localtime_r(&t, &local);
  char head[32];
  strftime(head, sizeof head, "%Y-%m-%d %H:%M:%S", &local);
  std::string out = head;
  if (nanos != 0) {
    char frac[16];
    snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string f = frac;
    // Ends because nanos is not zero, so a non-zero digit remains: .500000000 becomes .5.
    while (f.back() == '0') {
      f.pop_back();
    }
    out += f;
  }
  char zone[64];
  strftime(zone, sizeof zone, " %z %Z", &local);
  out += zone;
  return out;
}

}  // namespace nerova::logrusr
