#pragma once
// platform/log/log.h: the process-wide structured logger.
//
//   Level         panic (0) .. trace (6); a logger at level L admits a line of level N when N <= L.
//   FieldValue    one field of a line: a text, a reference to a text, an error, a value with
//                 its own text form (rendered at once, or only when the line is written),
//                 nothing, a signed or unsigned integer, a bool, a double, or any other value
//                 pre-rendered as a literal.
//   Entry         a line being built: fields added by WithField(s), then logged with
//                 Trace .. Panic (Go Sprint joining), Tracef .. Panicf (Go Sprintf).
//   Logger        level, hooks, formatter and output; StandardLogger() is the process's one.
//
//   log::WithField("file", path).Warnf("Failed to read %s: %v", path, err);
//   log::Infof("Started %d workers", n);
//   log::WithFields({{"pool", cidr}, {"count", 3}}).Info("Allocated");
//
// Every logging call records the source file and line of its caller (SourceLocation,
// taken where the message or format argument is passed).
//
// A line is handled in this order: the hooks registered for its level, in the order they
// were added (a failing hook is reported on standard error and the line goes on); then the
// formatter; then the output. A panic-level line then throws nerova::Panic with the
// message; a fatal-level call then calls the logger's exit function with 1 (by default
// std::_Exit, so no static destructor can hang the exit).

#include "lib/std/clock/clock.h"
#include "lib/std/errors/errors.h"
#include "lib/std/gofmt/duration.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/gofmt/strconv.h"
#include "platform/log/source_location.h"

#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace nerova::platform::log {

/// Severity of a line; a lower number is more severe. Other numbers may be cast in and
/// print as "unknown".
enum class Level : uint32_t {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

/// The seven levels, most severe first.
inline constexpr Level kAllLevels[] = {Level::kPanic, Level::kFatal, Level::kError, Level::kWarning,
                                       Level::kInfo,  Level::kDebug, Level::kTrace};

/// The lower-case name ("panic" .. "trace", "warning"), or "unknown" for other numbers.
std::string_view LevelName(Level level);
/// Parses a level name in any letter case: panic, fatal, error, warn, warning, info, debug,
/// trace. An error naming the text for anything else.
Result<Level> ParseLevel(std::string_view text);

/// A value with a text form of its own (a duration, an address, a key), rendered unquoted.
struct Stringer {
  std::string text;
};
/// Any other value, rendered beforehand as a source-like literal.
struct Literal {
  std::string text;
};

/// A value whose text is built only when a line holding it is formatted, so a line that is
/// not written costs no formatting. String() may run on any thread, more than once.
class DeferredText {
 public:
  virtual ~DeferredText() = default;
  virtual std::string String() const = 0;
};

/// A type whose String() is costly opts into deferred rendering with
/// `static constexpr bool kFormatWhenWritten = true;`; the field keeps a copy of the value.
template <class T>
concept FormatWhenWritten = requires(const T& t) {
  requires T::kFormatWhenWritten;
  { t.String() } -> std::convertible_to<std::string>;
};

namespace internal {
template <class T>
class DeferredValue final : public DeferredText {
 public:
  explicit DeferredValue(const T& value) : value_(value) {}
  std::string String() const override { return std::string(value_.String()); }

 private:
  T value_;
};
}  // namespace internal

/// One field value; see the file comment for the kinds.
class FieldValue {
 public:
  using Variant = std::variant<std::monostate, std::string, std::optional<std::string>, Error, Stringer, int64_t,
                               uint64_t, bool, double, Literal, std::shared_ptr<const DeferredText>>;

  /// No value ("<nil>").
  FieldValue() = default;
  FieldValue(std::nullptr_t) {}
  /// A null pointer is no value ("<nil>"), not a crash.
  FieldValue(const char* text) {
    if (text != nullptr) {
      value_ = std::string(text);
    }
  }
  FieldValue(std::string text) : value_(std::move(text)) {}
  FieldValue(std::string_view text) : value_(std::string(text)) {}
  /// A reference to a text: "*" and the quoted text, or "<nil>" when null.
  FieldValue(const std::string* text)
      : value_(text == nullptr ? std::optional<std::string>() : std::optional<std::string>(*text)) {}
  FieldValue(Error err) : value_(std::move(err)) {}
  FieldValue(Stringer s) : value_(std::move(s)) {}
  FieldValue(Literal l) : value_(std::move(l)) {}
  FieldValue(bool b) : value_(b) {}
  template <class T>
    requires(std::integral<T> && std::is_signed_v<T> && !std::same_as<T, bool>)
  FieldValue(T v) : value_(static_cast<int64_t>(v)) {}
  template <class T>
    requires(std::integral<T> && std::is_unsigned_v<T> && !std::same_as<T, bool>)
  FieldValue(T v) : value_(static_cast<uint64_t>(v)) {}
  /// A float prints its own shortest digits (1.1f as 1.1), not those of the double it widens to.
  FieldValue(float v) : value_(Literal{stdx::gofmt::FormatG(v)}) {}
  template <class T>
    requires(std::floating_point<T> && !std::same_as<T, float>)
  FieldValue(T v) : value_(static_cast<double>(v)) {}
  /// Durations print in Go's text form ("1m30s").
  template <class R, class P>
  FieldValue(std::chrono::duration<R, P> d)
      : value_(Stringer{stdx::gofmt::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d))}) {}
  /// Values with a String() method print that text, unquoted.
  template <class T>
    requires(!FormatWhenWritten<T> && requires(const T& t) {
      { t.String() } -> std::convertible_to<std::string>;
    })
  FieldValue(const T& v) : value_(Stringer{std::string(v.String())}) {}
  /// Values that opt into deferred rendering print String(), unquoted, when the line is written.
  template <FormatWhenWritten T>
  FieldValue(const T& v)
      : value_(std::shared_ptr<const DeferredText>(std::make_shared<const internal::DeferredValue<T>>(v))) {}

  const Variant& Value() const { return value_; }

 private:
  Variant value_;
};

/// Fields by name; std::map keeps them in ascending byte order.
using Fields = std::map<std::string, FieldValue, std::less<>>;

/// The source position of a logging call.
struct Caller {
  std::string_view file;  // as the compiler gave it (static storage)
  uint32_t line = 0;
};

/// A format argument that also records where the logging call was made.
struct FormatString {
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  FormatString(const S& text, SourceLocation loc = SourceLocation::current())
      : text(text), loc(loc) {}
  std::string_view text;
  SourceLocation loc;
};

/// The first operand of a Sprint-joined call, recording where the call was made. It refers
/// to the caller's value, which lives until the end of the call.
struct FirstArg {
  template <class T>
  FirstArg(const T& value, SourceLocation loc = SourceLocation::current())
      : arg(stdx::gofmt::MakeFormatArg(value)), loc(loc) {}
  stdx::gofmt::FormatArg arg;
  SourceLocation loc;
};

class Logger;

/// Go's Sprint over erased operands: a blank between two operands when neither is a text.
std::string SprintArgs(std::span<const stdx::gofmt::FormatArg> args);

/// A line being built or, for hooks and formatters, the line being logged. Copying is
/// cheap enough for the logging path; WithField returns a new entry.
class Entry {
 public:
  explicit Entry(Logger* logger) : logger_(logger) {}

  /// A copy with one more field (replacing one of the same name).
  Entry WithField(std::string_view name, FieldValue value) const;
  /// A copy with these fields added.
  Entry WithFields(const Fields& fields) const;
  /// A copy with the field "error".
  Entry WithError(stdx::errors::Error err) const;

  /// Logs a finished message at level (the Sprint and Sprintf forms end here).
  void Log(Level level, std::string message, SourceLocation loc) const;

#define NEROVA_LOG_LEVEL_METHODS(Name, level)                                                     \
  template <class... Args>                                                                        \
  void Name(FirstArg first, const Args&... rest) const {                                          \
    if (!Enabled(level)) {                                                                        \
      AfterLog(level);                                                                            \
      return;                                                                                     \
    }                                                                                             \
    const stdx::gofmt::FormatArg erased[] = {first.arg, stdx::gofmt::MakeFormatArg(rest)...};     \
    Log(level, SprintArgs(erased), first.loc);                                                    \
  }                                                                                               \
  template <class... Args>                                                                        \
  void Name##f(FormatString format, const Args&... args) const {                                  \
    if (!Enabled(level)) {                                                                        \
      AfterLog(level);                                                                            \
      return;                                                                                     \
    }                                                                                             \
    const std::array<stdx::gofmt::FormatArg, sizeof...(Args)> erased{stdx::gofmt::MakeFormatArg(args)...}; \
    Log(level, stdx::gofmt::VSprintf(format.text, erased), format.loc);                           \
  }

  NEROVA_LOG_LEVEL_METHODS(Trace, Level::kTrace)
  NEROVA_LOG_LEVEL_METHODS(Debug, Level::kDebug)
  NEROVA_LOG_LEVEL_METHODS(Info, Level::kInfo)
  NEROVA_LOG_LEVEL_METHODS(Warn, Level::kWarning)
  NEROVA_LOG_LEVEL_METHODS(Warning, Level::kWarning)
  NEROVA_LOG_LEVEL_METHODS(Error, Level::kError)
  NEROVA_LOG_LEVEL_METHODS(Fatal, Level::kFatal)
  NEROVA_LOG_LEVEL_METHODS(Panic, Level::kPanic)
#undef NEROVA_LOG_LEVEL_METHODS

  /// The logger this entry logs through.
  Logger& GetLogger() const { return *logger_; }
  /// The fields of the line.
  const Fields& Data() const { return data_; }
  /// When the line was logged (set by Log).
  stdx::clock::WallTime Time() const { return time_; }
  Level GetLevel() const { return level_; }
  const std::string& Message() const { return message_; }
  /// The call site, when known.
  const std::optional<Caller>& GetCaller() const { return caller_; }
  /// Hooks may attach or replace the call site.
  void SetCaller(std::optional<Caller> caller) { caller_ = caller; }

  /// For formatter tests and benchmarks: an entry with every part given.
  static Entry MakeForTest(Logger* logger, stdx::clock::WallTime time, Level level, std::string message,
                           Fields fields, std::optional<Caller> caller);

 private:
  bool Enabled(Level level) const;
  // A fatal call ends the process even when its line is not admitted.
  void AfterLog(Level level) const;

  Logger* logger_;
  Fields data_;
  stdx::clock::WallTime time_{};
  Level level_ = Level::kPanic;
  std::string message_;
  std::optional<Caller> caller_;
};

/// Sees every line of the levels it registers for, before the line is formatted.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const = 0;
  /// An error is reported on standard error; the line is still written.
  virtual Result<void> Fire(Entry& entry) = 0;
};
using HookPtr = std::shared_ptr<Hook>;

/// Turns a line into bytes.
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual Result<std::string> Format(const Entry& entry) = 0;
};
using FormatterPtr = std::shared_ptr<Formatter>;

/// A byte sink. Write writes all of bytes or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<void> Write(std::string_view bytes) = 0;
};
using WriterPtr = std::shared_ptr<Writer>;

/// Discards everything and reports success.
class NullWriter final : public Writer {
 public:
  // Writer
  Result<void> Write(std::string_view) override { return Ok(); }
};

/// Appends a field value as lines print it: texts quoted as Go's strconv.Quote does, a
/// reference to a text as "*" and the quoted text (or "<nil>"), errors and values with a
/// text form of their own unquoted (a deferred one is rendered now), no value as "<nil>", signed integers in decimal,
/// unsigned ones as 0x and lower-case hex, bools as true/false, doubles in Go's shortest
/// %v form, literals as given.
void AppendFieldValue(std::string& out, const FieldValue& value);

/// The logger. Safe from several threads; SetLevel and GetLevel are atomic.
class Logger {
 public:
  /// Level info, a plain text formatter, output to standard error, the real clock.
  Logger();
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void SetLevel(Level level) { level_.store(static_cast<uint32_t>(level), std::memory_order_relaxed); }
  Level GetLevel() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  bool IsLevelEnabled(Level level) const { return static_cast<uint32_t>(level) <= level_.load(std::memory_order_relaxed); }

  void SetFormatter(FormatterPtr formatter);
  FormatterPtr GetFormatter() const;
  void SetOutput(WriterPtr output);
  WriterPtr GetOutput() const;
  /// Hooks fire in the order they were added.
  void AddHook(HookPtr hook);
  /// Removes every hook (tests restoring the process logger).
  void ClearHooks();
  /// Called with 1 after a fatal line; the default is std::_Exit.
  void SetExitFunc(std::function<void(int)> exit);
  /// Ends the process (or calls the test's exit function) with code.
  void Exit(int code) const;
  /// For a process about to end: logLine, called here, logs what must be its last line. Lines
  /// other threads are logging now are handled first (waiting at most 5 s, so a stalled
  /// output cannot hold the exit); lines other threads log from now on are dropped. Never
  /// reopened.
  void LogFinal(const std::function<void()>& logLine);
  /// The clock that stamps lines; must outlive the logger's use of it.
  void SetClock(stdx::clock::Clock& clock);
  stdx::clock::WallTime Now() const;

  /// A new entry with one field.
  Entry WithField(std::string_view name, FieldValue value) { return Entry(this).WithField(name, std::move(value)); }
  Entry WithFields(const Fields& fields) { return Entry(this).WithFields(fields); }
  Entry WithError(stdx::errors::Error err) { return Entry(this).WithError(std::move(err)); }
  /// An entry with no fields, for the level calls.
  Entry NewEntry() { return Entry(this); }

  /// Runs hooks, formatter and output for a finished entry (used by Entry::Log).
  void Handle(Entry& entry);

 private:
  struct HookSlot {
    HookPtr hook;
    uint32_t levelMask;  // bit n set: the hook sees lines of level n
  };

  std::atomic<uint32_t> level_{static_cast<uint32_t>(Level::kInfo)};
  mutable std::mutex mu_;  // guards the members below
  std::shared_ptr<const std::vector<HookSlot>> hooks_;
  FormatterPtr formatter_;
  WriterPtr output_;
  std::function<void(int)> exit_;
  std::atomic<stdx::clock::Clock*> clock_;
  std::mutex writeMu_;  // one line at a time on the output
  struct FinalGate;                    // lets LogFinal's line be the last
  std::unique_ptr<FinalGate> final_;   // never null
};

/// The process-wide logger. Never destroyed.
Logger& StandardLogger();

/// The process identifier.
int ProcessId();

/// Shorthands on the process-wide logger.
inline Entry WithField(std::string_view name, FieldValue value) {
  return StandardLogger().WithField(name, std::move(value));
}
inline Entry WithFields(const Fields& fields) { return StandardLogger().WithFields(fields); }
inline Entry WithError(stdx::errors::Error err) { return StandardLogger().WithError(std::move(err)); }
inline void SetLevel(Level level) { StandardLogger().SetLevel(level); }
inline Level GetLevel() { return StandardLogger().GetLevel(); }
inline bool IsLevelEnabled(Level level) { return StandardLogger().IsLevelEnabled(level); }
/// Whether the process-wide logger writes debug lines: the guard around a debug line whose
/// fields cost something to build.
inline bool DebugOn() { return IsLevelEnabled(Level::kDebug); }

#define NEROVA_LOG_FREE_FUNCTIONS(Name)                                 \
  template <class... Args>                                              \
  void Name(FirstArg first, const Args&... rest) {                      \
    StandardLogger().NewEntry().Name(first, rest...);                   \
  }                                                                     \
  template <class... Args>                                              \
  void Name##f(FormatString format, const Args&... args) {              \
    StandardLogger().NewEntry().Name##f(format, args...);               \
  }

NEROVA_LOG_FREE_FUNCTIONS(Trace)
NEROVA_LOG_FREE_FUNCTIONS(Debug)
NEROVA_LOG_FREE_FUNCTIONS(Info)
NEROVA_LOG_FREE_FUNCTIONS(Warn)
NEROVA_LOG_FREE_FUNCTIONS(Warning)
NEROVA_LOG_FREE_FUNCTIONS(Error)
NEROVA_LOG_FREE_FUNCTIONS(Fatal)
NEROVA_LOG_FREE_FUNCTIONS(Panic)
#undef NEROVA_LOG_FREE_FUNCTIONS

}  // namespace nerova::platform::log
