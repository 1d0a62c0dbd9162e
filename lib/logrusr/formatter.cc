// lib/logrusr/formatter.cc: the line format, the syslog form and early log set-up.
#include "lib/logrusr/formatter.h"

#include "lib/logrusr/flush_field_internal.h"

#include "lib/std/gofmt/format.h"
#include "platform/log/stream.h"

#include <time.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace nerova::logrusr {

namespace log = platform::log;

namespace {

using internal::kFlushField;

// Shifts every byte by the fixed distance between 'a' and 'A' with no range check, so it relies on
// level names made only of lower-case ASCII letters: "info" becomes "INFO", but a digit or hyphen
// would turn into some other character.
std::string UpperLevelName(log::Level level) {
  std::string name(log::LevelName(level));
  for (char& c : name) {
    c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

// The last element of a path, as Go's path base: trailing slashes removed first, "." for
// an empty path, "/" for one made only of slashes.
std::string_view BaseName(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  // Stopping at one character keeps the root: "///" shrinks to "/", while "a/b/" shrinks to "a/b"
  // and yields "b".
  while (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
  }
  if (path == "/") {
    return path;
  }
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Collects digits from the lowest up, then appends them in reverse. The width is a minimum that
// pads with zeros: 7 at width 3 is stored as 7, 0, 0 and comes out as "007", while a longer value
// is not cut. The value must not be negative, since its remainders would fall below '0', and the
// width must fit in tmp.
void AppendDigits(std::string& buf, long value, int width) {
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 || n < width);
  while (n > 0) {
    buf.push_back(tmp[--n]);
  }
}

}  // namespace

FileInfo GetFileInfo(const log::Entry& entry) {
  if (!entry.GetCaller()) {
    return FileInfo{"<nil>", 0};
  }
  return FileInfo{std::string(BaseName(entry.GetCaller()->file)), entry.GetCaller()->line};
}

void AppendTime(std::string& buf, stdx::clock::WallTime time) {
  // Floor, not truncation towards zero, so that times before 1970 keep the earlier millisecond.
  const auto sinceEpoch = std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch());
  // Flooring again keeps the remainder within 0 to 999 even before 1970: -1 ms gives second -1 and
  // 999 ms.
  const auto secs = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  const auto millis = (sinceEpoch - secs).count();
  const time_t t = static_cast<time_t>(secs.count());
  struct tm local {};
  // The reentrant call fills a local struct, so threads formatting at once share no static buffer.
  localtime_r(&t, &local);
  AppendDigits(buf, local.tm_year + 1900L, 4);
  buf.push_back('-');
  AppendDigits(buf, local.tm_mon + 1, 2);
  buf.push_back('-');
  AppendDigits(buf, local.tm_mday, 2);
  buf.push_back(' ');
  AppendDigits(buf, local.tm_hour, 2);
  buf.push_back(':');
  AppendDigits(buf, local.tm_min, 2);
  buf.push_back(':');
  AppendDigits(buf, local.tm_sec, 2);
  buf.push_back('.');
  AppendDigits(buf, static_cast<long>(millis), 3);
}

// The infixes are built in the body because Infix reads component_ and pid_, which the initialiser
// list has set by then. Each one sits at its level's numeric value, the index AppendInfix looks
// up.
Formatter::Formatter(std::string component, int pid) : component_(std::move(component)), pid_(pid) {
  for (size_t i = 0; i < preComputedInfixByLevel_.size(); ++i) {
    preComputedInfixByLevel_[i] = Infix(static_cast<log::Level>(i));
  }
}

// For component "tovak", pid 7 and info this gives " [INFO][7] tovak/". The leading space parts it
// from the time stamp; the file name follows directly, so an empty component must leave out the
// slash too.
std::string Formatter::Infix(log::Level level) const {
  std::string infix = " [" + UpperLevelName(level) + "][" + std::to_string(pid_) + "] ";
  if (!component_.empty()) {
    infix.append(component_).push_back('/');
  }
  return infix;
}

// A level outside the table, including a negative one that the unsigned cast makes large, gets its
// infix built on the spot instead of indexing past the array.
void Formatter::AppendInfix(std::string& buf, log::Level level) const {
  const auto n = static_cast<uint32_t>(level);
  if (n < preComputedInfixByLevel_.size()) {
    buf.append(preComputedInfixByLevel_[n]);
    return;
  }
  buf.append(Infix(level));
}

void AppendKVsAndNewLine(std::string& buf, const log::Fields& fields) {
  for (const auto& [name, value] : fields) {
    // The field is skipped by name, whatever its value.
    if (name == kFlushField) {
      continue;
    }
    buf.push_back(' ');
    buf.append(name);
    buf.push_back('=');
    log::AppendFieldValue(buf, value);
  }
  buf.push_back('\n');
}

Result<std::string> Formatter::Format(const log::Entry& entry) {
  const FileInfo info = GetFileInfo(entry);
  std::string buf;
  // Only a size estimate to save reallocations; a longer line still grows the buffer.
  buf.reserve(info.file.size() + entry.Message().size() + 32 * entry.Data().size() + 55);
  AppendTime(buf, entry.Time());
  AppendInfix(buf, entry.GetLevel());
  buf.append(info.file);
  buf.push_back(' ');
  if (info.line == 0) {
    buf.append("<nil>");
  } else {
    buf.append(std::to_string(info.line));
  }
  buf.append(": ");
  buf.append(entry.Message());
  AppendKVsAndNewLine(buf, entry.Data());
  return buf;
}

std::string FormatForSyslog(const log::Entry& entry) {
  const FileInfo info = GetFileInfo(entry);
  std::string buf = UpperLevelName(entry.GetLevel());
  buf.push_back(' ');
  buf.append(info.file);
  buf.push_back(' ');
  buf.append(info.line == 0 ? std::string("<nil>") : std::to_string(info.line));
  buf.append(": ");
  buf.append(entry.Message());
  AppendKVsAndNewLine(buf, entry.Data());
  return buf;
}

std::vector<log::Level> CallerHook::Levels() const {
  return std::vector<log::Level>(std::begin(log::kAllLevels), std::end(log::kAllLevels));
}

Result<void> CallerHook::Fire(log::Entry&) { return Ok(); }

void ConfigureFormatter(std::string_view component) {
  log::Logger& logger = log::StandardLogger();
  logger.SetFormatter(std::make_shared<Formatter>(std::string(component)));
  // The formatter is replaced on each call, but hooks add up, so the once flag keeps repeated
  // calls from adding another.
  static std::once_flag callerHookOnce;
  std::call_once(callerHookOnce, [&logger] { logger.AddHook(std::make_shared<CallerHook>()); });
}

void ConfigureEarlyLoggingFromEnv(std::string_view component, log::SourceLocation loc) {
  log::Logger& logger = log::StandardLogger();
  // Output and formatter come first so that the messages logged further down already use them.
  logger.SetOutput(log::StdoutWriter());
  ConfigureFormatter(component);

  std::string prefix(component);
  for (char& c : prefix) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  auto getenvOrEmpty = [](const std::string& name) -> std::string {
    const char* v = std::getenv(name.c_str());
    return v == nullptr ? std::string() : std::string(v);
  };
  std::string raw = getenvOrEmpty(prefix + "_EARLYLOGSEVERITYSCREEN");
  // A variable that is set but empty counts as unset and falls through to the second name.
  if (raw.empty()) {
    raw = getenvOrEmpty(prefix + "_LOGSEVERITYSCREEN");
  }
  log::Level level = log::Level::kError;
  if (!raw.empty()) {
    auto parsed = log::ParseLevel(raw);
    if (parsed) {
      level = *parsed;
    } else if (logger.IsLevelEnabled(log::Level::kError)) {
      logger.WithError(parsed.error()).Log(log::Level::kError, "Failed to parse early log level, defaulting to error.",
                                           loc);
    }
  }
  logger.SetLevel(level);
  // Checked against the level just set, so the default of error prints nothing here.
  if (logger.IsLevelEnabled(log::Level::kInfo)) {
    logger.NewEntry().Log(log::Level::kInfo,
                          stdx::gofmt::Sprintf("Early screen log level set to %v", log::LevelName(level)), loc);
  }
}

// Empty text returns panic silently, while unknown text also warns if the logger's current level
// admits it. Passing loc on makes that warning show the caller's line rather than this one.
log::Level SafeParseLogLevel(std::string_view text, log::SourceLocation loc) {
  if (text.empty()) {
    return log::Level::kPanic;
  }
  auto parsed = log::ParseLevel(text);
  if (parsed) {
    return *parsed;
  }
  log::Logger& logger = log::StandardLogger();
  if (logger.IsLevelEnabled(log::Level::kWarning)) {
    logger.WithField("raw level", std::string(text)).Log(log::Level::kWarning, "Invalid log level, defaulting to panic",
                                                          loc);
  }
  return log::Level::kPanic;
}

}  // namespace nerova::logrusr
