#pragma once
// lib/logrusr/rate_limited_logger.h: at most one line per interval from a noisy code path.
//
//   auto limited = logrusr::NewRateLimitedLogger({.interval = 30s, .burst = 10});
//   limited.WithField("key", path).Warnf("Failed to decode value: %v", err);
//
// A line passes when it is due (the interval has gone by since the last line that passed
// on time; the first line is always due) or while burst lines are left after such a line.
// The line that passes after held-back ones carries logsSkipped with their number; a line
// after which only the next due time lets lines through carries nextLog, that time.
// Lines the process logger's level does not admit are neither logged nor counted.
//
// A RateLimitedLogger is a small value: copies, and loggers made from it by WithField,
// share one limit. Safe from several threads.

#include "lib/std/clock/clock.h"
#include "platform/log/log.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace nerova::logrusr {

/// How a RateLimitedLogger limits its lines.
struct RateLimitSettings {
  /// The time between lines that pass on time.
  std::chrono::nanoseconds interval = std::chrono::minutes(5);
  /// Lines allowed straight after each line that passed on time.
  int burst = 0;
  /// The clock the limiter reads; it must outlive the logger.
  stdx::clock::Clock& clock = stdx::clock::RealClock();
  /// The logger lines go to; it must outlive the rate-limited logger.
  platform::log::Logger& logger = platform::log::StandardLogger();
};

namespace internal {
struct IntervalData;
}

class RateLimitedLogger {
 public:
  /// A logger sharing this one's limit whose lines also carry the field.
  RateLimitedLogger WithField(std::string_view name, platform::log::FieldValue value) const;

#define NEROVA_RATE_LIMITED_METHODS(Name, level)                                                             \
  template <class... Args>                                                                                   \
  void Name(platform::log::FirstArg first, const Args&... rest) const {                                      \
    if (auto entry = Admit(level)) {                                                                         \
      const stdx::gofmt::FormatArg erased[] = {first.arg, stdx::gofmt::MakeFormatArg(rest)...};              \
      entry->Log(level, platform::log::SprintArgs(erased), first.loc);                                       \
    }                                                                                                        \
  }                                                                                                          \
  template <class... Args>                                                                                   \
  void Name##f(platform::log::FormatString format, const Args&... args) const {                              \
    if (auto entry = Admit(level)) {                                                                         \
      const std::array<stdx::gofmt::FormatArg, sizeof...(Args)> erased{stdx::gofmt::MakeFormatArg(args)...}; \
      entry->Log(level, stdx::gofmt::VSprintf(format.text, erased), format.loc);                             \
    }                                                                                                        \
  }

  NEROVA_RATE_LIMITED_METHODS(Warn, platform::log::Level::kWarning)
  NEROVA_RATE_LIMITED_METHODS(Warning, platform::log::Level::kWarning)
  NEROVA_RATE_LIMITED_METHODS(Error, platform::log::Level::kError)
#undef NEROVA_RATE_LIMITED_METHODS

 private:
  friend RateLimitedLogger NewRateLimitedLogger(const RateLimitSettings& settings);
  RateLimitedLogger(std::shared_ptr<internal::IntervalData> data, platform::log::Entry entry)
      : data_(std::move(data)), entry_(std::move(entry)) {}

  // The entry to log through when the limiter lets a line of this level pass, with the
  // logsSkipped and nextLog fields it needs; nothing when the line is held back or the
  // logger's level does not admit it.
  std::optional<platform::log::Entry> Admit(platform::log::Level level) const;

  std::shared_ptr<internal::IntervalData> data_;
  platform::log::Entry entry_;
};

/// A logger limited by settings (by default one line per 5 minutes, no burst).
RateLimitedLogger NewRateLimitedLogger(const RateLimitSettings& settings = {});

/// The text form of a point in time, as lines print it: "2006-01-02 15:04:05.999999999 -0700 MST"
/// in local time, trailing zeros of the fraction removed.
std::string TimeString(stdx::clock::WallTime time);

}  // namespace nerova::logrusr
