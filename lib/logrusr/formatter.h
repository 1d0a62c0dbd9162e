#pragma once
// lib/logrusr/formatter.h: the line format every component shares, and early log set-up.
//
//   Formatter          formats a line byte for byte:
//                      2025-03-04 05:06:07.089 [WARNING][4242] tovak/daemon.cc 213: Started k1="v" k2=5
//   FormatForSyslog    the same without time stamp, process identifier and component.
//   ConfigureFormatter installs the formatter (and the caller hook) on the process logger.
//   ConfigureEarlyLoggingFromEnv  screen logging before any configuration is read, at the
//                      level of <COMPONENT>_EARLYLOGSEVERITYSCREEN or
//                      <COMPONENT>_LOGSEVERITYSCREEN (error when neither is set).
//   SafeParseLogLevel  a level from configuration text; panic for empty or unknown text.
//
//   logrusr::ConfigureEarlyLoggingFromEnv("tovak");
//   platform::log::WithField("pool", cidr).Info("Allocated");

#include "lib/std/clock/clock.h"
#include "platform/log/log.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace nerova::logrusr {

/// The source file name (last path element) and line of a line; "<nil>" and 0 when the
/// line has no call site.
struct FileInfo {
  std::string file;
  uint32_t line = 0;
};
FileInfo GetFileInfo(const platform::log::Entry& entry);

/// Appends the 23-byte local time stamp "YYYY-MM-DD hh:mm:ss.mmm", milliseconds truncated.
void AppendTime(std::string& buf, stdx::clock::WallTime time);

/// The system's line formatter. Safe from several threads; never fails.
class Formatter final : public platform::log::Formatter {
 public:
  /// component may be empty; pid is printed in every line.
  explicit Formatter(std::string component, int pid = platform::log::ProcessId());

  // platform::log::Formatter
  Result<std::string> Format(const platform::log::Entry& entry) override;

  const std::string& Component() const { return component_; }

 private:
  void AppendInfix(std::string& buf, platform::log::Level level) const;
  std::string Infix(platform::log::Level level) const;

  std::string component_;
  int pid_;
  std::array<std::string, 7> preComputedInfixByLevel_;
};

/// The syslog text of a line: "LEVEL file line: message fields\n".
std::string FormatForSyslog(const platform::log::Entry& entry);

/// Appends the fields in ascending name order (leaving out "__flush__") and the line feed.
void AppendKVsAndNewLine(std::string& buf, const platform::log::Fields& fields);

/// Installs a Formatter for component on the process logger; the first call also adds the
/// caller hook for every level.
void ConfigureFormatter(std::string_view component);

/// Screen logging at the level the environment asks for (see the file comment).
void ConfigureEarlyLoggingFromEnv(std::string_view component,
                                  platform::log::SourceLocation loc = platform::log::SourceLocation::current());

/// The level text names, in any case; panic for empty text, and for text that is no level
/// (which also logs a warning with the field "raw level").
platform::log::Level SafeParseLogLevel(std::string_view text,
                                       platform::log::SourceLocation loc = platform::log::SourceLocation::current());

/// The hook that gives each line its call site when it has none. Lines logged through
/// platform/log always carry the site of their logging call, so it only ever leaves a line
/// without one as it is ("<nil>").
class CallerHook final : public platform::log::Hook {
 public:
  // platform::log::Hook
  std::vector<platform::log::Level> Levels() const override;
  Result<void> Fire(platform::log::Entry& entry) override;
};

}  // namespace nerova::logrusr
