// platform/log/log.cc: the process-wide logger: entries, hooks, formatter and output.
#include "platform/log/log.h"

#include "lib/std/errors/panic.h"
#include "lib/std/gofmt/excerpt.h"
#include "lib/std/gofmt/quote.h"
#include "lib/std/gofmt/strconv.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <shared_mutex>

namespace nerova::platform::log {
namespace {

using ErrorValue = stdx::errors::Error;

// Best effort: the logger's own failures go to standard error, unbuffered.
void ReportOnStderr(std::string_view text) {
  // write may accept only part of the text, so the loop drops what was taken and goes on. An
  // interrupted call is retried; any other error, or a zero return, gives up on the rest.
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

uint32_t LevelMask(const std::vector<Level>& levels) {
  uint32_t mask = 0;
  for (Level l : levels) {
    // Shifting a 32-bit value by 32 or more is undefined, so such levels are left out. Levels
    // numbered 2 and 4 give 4 + 16 = 20.
    if (static_cast<uint32_t>(l) < 32) {
      mask |= 1u << static_cast<uint32_t>(l);
    }
  }
  return mask;
}

// The logger's formatter until another is installed: the level, the message, the fields.
class PlainFormatter final : public Formatter {
 public:
  // Formatter
  Result<std::string> Format(const Entry& entry) override {
    std::string out;
    out.append("level=").append(LevelName(entry.GetLevel())).append(" msg=");
    out.append(stdx::gofmt::Quote(entry.Message()));
    for (const auto& [name, value] : entry.Data()) {
      out.push_back(' ');
      out.append(name).push_back('=');
      AppendFieldValue(out, value);
    }
    out.push_back('\n');
    return out;
  }
};

class FdStderrWriter final : public Writer {
 public:
  // Writer
  Result<void> Write(std::string_view bytes) override {
    ReportOnStderr(bytes);
    return Ok();
  }
};

// Indexed by the numeric value of Level, in LevelName and in ParseLevel, so the order here must
// follow the enum.
constexpr std::string_view kLevelNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};

}  // namespace

std::string_view LevelName(Level level) {
  const auto n = static_cast<uint32_t>(level);
  if (n < std::size(kLevelNames)) {
    return kLevelNames[n];
  }
  return "unknown";
}

// Folds ASCII letters only, so "WARN" becomes "warn", the one accepted alias. The error quotes the
// text as given, not the folded copy.
Result<Level> ParseLevel(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  if (lower == "warn") {
    return Level::kWarning;
  }
  for (uint32_t i = 0; i < std::size(kLevelNames); ++i) {
    if (lower == kLevelNames[i]) {
      return static_cast<Level>(i);
    }
  }
  return stdx::errors::Error::New(stdx::gofmt::Sprintf("not a valid log level: %q", stdx::gofmt::ExcerptOf{text}));
}

std::string SprintArgs(std::span<const stdx::gofmt::FormatArg> args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    // A space goes only between two neighbours that are both non-strings: "a", 1, 2 gives "a1 2".
    if (i > 0 && !args[i].isString && !args[i - 1].isString) {
      out.push_back(' ');
    }
    out.append(stdx::gofmt::VSprintf("%v", args.subspan(i, 1)));
  }
  return out;
}

void AppendFieldValue(std::string& out, const FieldValue& value) {
  struct Visitor {
    std::string& out;
    void operator()(std::monostate) { out.append("<nil>"); }
    void operator()(const std::string& s) { out.append(stdx::gofmt::Quote(s)); }
    void operator()(const std::optional<std::string>& s) {
      if (!s) {
        out.append("<nil>");
        return;
      }
      // The star sets a filled optional apart from a plain string, which is quoted without it.
      out.push_back('*');
      out.append(stdx::gofmt::Quote(*s));
    }
    void operator()(const ErrorValue& e) { out.append(e.Message()); }
    void operator()(const Stringer& s) { out.append(s.text); }
    void operator()(int64_t v) { out.append(std::to_string(v)); }
    void operator()(uint64_t v) {
      static constexpr char kHex[] = "0123456789abcdef";
      char buf[16];
      int n = 0;
      // Collects hex digits from the lowest up, then writes them backwards: 255 gives "0xff". The
      // do loop makes zero print as "0x0", and 64 bits need at most 16 digits, which is the size
      // of buf.
      do {
        buf[n++] = kHex[v & 0xf];
        v >>= 4;
      } while (v != 0);
      out.append("0x");
      while (n > 0) {
        out.push_back(buf[--n]);
      }
    }
    void operator()(bool v) { out.append(v ? "true" : "false"); }
    void operator()(double v) { out.append(stdx::gofmt::FormatG(v)); }
    void operator()(const Literal& l) { out.append(l.text); }
    void operator()(const std::shared_ptr<const DeferredText>& d) {
      if (d == nullptr) {
        out.append("<nil>");
        return;
      }
      out.append(d->String());
    }
  };
  std::visit(Visitor{out}, value.Value());
}

// Entry

Entry Entry::WithField(std::string_view name, FieldValue value) const {
  // Works on a copy, so the entry it is called on stays unchanged and can serve as a base for many
  // lines. A field of the same name is replaced.
  Entry e = *this;
  e.data_.insert_or_assign(std::string(name), std::move(value));
  return e;
}

Entry Entry::WithFields(const Fields& fields) const {
  Entry e = *this;
  for (const auto& [name, value] : fields) {
    e.data_.insert_or_assign(name, value);
  }
  return e;
}

Entry Entry::WithError(stdx::errors::Error err) const { return WithField("error", FieldValue(std::move(err))); }

bool Entry::Enabled(Level level) const { return logger_->IsLevelEnabled(level); }

void Entry::AfterLog(Level level) const {
  if (level == Level::kFatal) {
    logger_->Exit(1);
  }
}

// Fills in a copy of the entry and hands it to Handle before throwing or exiting, so the line is
// dealt with first. It does not consult Enabled; filtering by level is up to the caller. If the
// exit function returns, so does a fatal Log.
void Entry::Log(Level level, std::string message, SourceLocation loc) const {
  Entry e = *this;
  e.time_ = logger_->Now();
  e.level_ = level;
  e.message_ = std::move(message);
  e.caller_ = Caller{loc.file_name(), static_cast<uint32_t>(loc.line())};
  logger_->Handle(e);
  if (level == Level::kPanic) {
    throw stdx::errors::Panic(e.message_);
  }
  if (level == Level::kFatal) {
    logger_->Exit(1);
  }
}

Entry Entry::MakeForTest(Logger* logger, stdx::clock::WallTime time, Level level, std::string message, Fields fields,
                         std::optional<Caller> caller) {
  Entry e(logger);
  e.time_ = time;
  e.level_ = level;
  e.message_ = std::move(message);
  e.data_ = std::move(fields);
  e.caller_ = caller;
  return e;
}

// Logger

// Held shared while a line is handled; LogFinal takes it whole once, so lines being handled
// finish first; after that only the thread logging the final line is heard.
struct Logger::FinalGate {
  std::shared_timed_mutex handling;
  std::atomic<bool> closed{false};
};

namespace {
// Marks the thread inside LogFinal, the only one Handle still lets through once the gate is
// closed.
thread_local bool loggingFinalLine = false;
}  // namespace

// Defined here because destroying final_ needs the complete FinalGate type.
Logger::~Logger() = default;

Logger::Logger()
    : hooks_(std::make_shared<const std::vector<HookSlot>>()),
      formatter_(std::make_shared<PlainFormatter>()),
      output_(std::make_shared<FdStderrWriter>()),
      exit_([](int code) { std::_Exit(code); }),
      clock_(&stdx::clock::RealClock()),
      final_(std::make_unique<FinalGate>()) {}

void Logger::SetFormatter(FormatterPtr formatter) {
  std::lock_guard lock(mu_);
  formatter_ = std::move(formatter);
}

FormatterPtr Logger::GetFormatter() const {
  std::lock_guard lock(mu_);
  return formatter_;
}

void Logger::SetOutput(WriterPtr output) {
  std::lock_guard lock(mu_);
  output_ = std::move(output);
}

WriterPtr Logger::GetOutput() const {
  std::lock_guard lock(mu_);
  return output_;
}

void Logger::AddHook(HookPtr hook) {
  std::lock_guard lock(mu_);
  // Builds a new list instead of changing the old one, because Handle may be walking the old one
  // without the lock. The mask must be read before the hook is moved into its slot.
  auto next = std::make_shared<std::vector<HookSlot>>(*hooks_);
  const uint32_t mask = LevelMask(hook->Levels());
  next->push_back(HookSlot{std::move(hook), mask});
  hooks_ = std::move(next);
}

void Logger::ClearHooks() {
  std::lock_guard lock(mu_);
  hooks_ = std::make_shared<const std::vector<HookSlot>>();
}

void Logger::SetExitFunc(std::function<void(int)> exit) {
  std::lock_guard lock(mu_);
  exit_ = std::move(exit);
}

// Copies the function under the lock and calls it after release, so it does not run with mu_ held.
void Logger::Exit(int code) const {
  std::function<void(int)> exit;
  {
    std::lock_guard lock(mu_);
    exit = exit_;
  }
  exit(code);
}

void Logger::LogFinal(const std::function<void()>& logLine) {
  loggingFinalLine = true;
  // Closing comes before the wait, so lines that arrive from now on are dropped and only those
  // already past the check are waited for. The gate is never reopened.
  final_->closed.store(true);
  // Waits at most five seconds, then logs anyway, so a stuck writer cannot block the final line at
  // this point for good. The lock is released at once because logLine takes it shared in Handle
  // and would otherwise block on its own thread.
  if (final_->handling.try_lock_for(std::chrono::seconds(5))) {
    final_->handling.unlock();
  }
  logLine();
  loggingFinalLine = false;
}

// Only the address is kept, so the clock must outlive its use by the logger.
void Logger::SetClock(stdx::clock::Clock& clock) { clock_.store(&clock); }

stdx::clock::WallTime Logger::Now() const { return clock_.load()->Now(); }

void Logger::Handle(Entry& entry) {
  std::shared_lock handling(final_->handling);
  // Checked with the shared lock held: a thread that still saw the gate open is one LogFinal waits
  // for.
  if (final_->closed.load() && !loggingFinalLine) {
    return;  // the process is ending on its last line
  }
  std::shared_ptr<const std::vector<HookSlot>> hooks;
  FormatterPtr formatter;
  WriterPtr output;
  {
    // Takes one consistent snapshot, so hooks, formatting and writing run without mu_, and a
    // setter called meanwhile affects later lines only.
    std::lock_guard lock(mu_);
    hooks = hooks_;
    formatter = formatter_;
    output = output_;
  }
  const auto levelNumber = static_cast<uint32_t>(entry.GetLevel());
  for (const HookSlot& slot : *hooks) {
    if (levelNumber >= 32 || (slot.levelMask & (1u << levelNumber)) == 0) {
      continue;
    }
    auto fired = slot.hook->Fire(entry);
    // A failed hook is reported on standard error, and the other hooks and the output still get
    // the entry.
    if (!fired) {
      ReportOnStderr("Failed to fire hook: " + fired.error().Message() + "\n");
    }
  }
  // Comes after the hooks, which must fire even when the output is discarded.
  if (dynamic_cast<NullWriter*>(output.get()) != nullptr) {
    return;  // discarded anyway: spare the formatting
  }
  auto bytes = formatter->Format(entry);
  if (!bytes) {
    ReportOnStderr("Failed to obtain reader, " + bytes.error().Message() + "\n");
    return;
  }
  // Only the write is serialised, so whole lines reach the output one at a time while formatting
  // may overlap between threads.
  std::lock_guard lock(writeMu_);
  auto written = output->Write(*bytes);
  if (!written) {
    ReportOnStderr("Failed to write to log, " + written.error().Message() + "\n");
  }
}

Logger& StandardLogger() {
  // Never deleted, so code that logs from static destructors still finds a live logger. The static
  // initialisation is thread-safe.
  static Logger* const logger = new Logger();
  return *logger;
}

int ProcessId() { return static_cast<int>(::getpid()); }

}  // namespace nerova::platform::log
