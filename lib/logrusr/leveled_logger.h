#pragma once
// lib/logrusr/leveled_logger.h: the process-wide leveled logger, which does nothing.
//
//   Logger                  the leveled logger interface: Debug/Info/Warn/Error with a
//                           message and alternating keys and values, Enabled, With.
//   NoOpLogger              ignores every call and reports every level disabled.
//   DefaultLeveledLogger()  the process-wide one: a NoOpLogger stored at start-up.

#include "lib/std/context/context.h"
#include "platform/log/log.h"

#include <memory>
#include <span>
#include <string_view>

namespace nerova::logrusr {

/// A leveled logger (not the process logger, platform::log::Logger). Safe from several threads.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(std::string_view msg, std::span<const platform::log::FieldValue> keysAndValues,
                     platform::log::SourceLocation loc = platform::log::SourceLocation::current()) = 0;
  virtual bool Enabled(const stdx::context::Context& ctx, platform::log::Level level) = 0;
  virtual void Error(std::string_view msg, std::span<const platform::log::FieldValue> keysAndValues,
                     platform::log::SourceLocation loc = platform::log::SourceLocation::current()) = 0;
  virtual void Info(std::string_view msg, std::span<const platform::log::FieldValue> keysAndValues,
                    platform::log::SourceLocation loc = platform::log::SourceLocation::current()) = 0;
  virtual void Warn(std::string_view msg, std::span<const platform::log::FieldValue> keysAndValues,
                    platform::log::SourceLocation loc = platform::log::SourceLocation::current()) = 0;
  virtual std::shared_ptr<Logger> With(std::span<const platform::log::FieldValue> keysAndValues) = 0;
};
using LoggerPtr = std::shared_ptr<Logger>;

class NoOpLogger final : public Logger, public std::enable_shared_from_this<NoOpLogger> {
 public:
  // Logger
  void Debug(std::string_view, std::span<const platform::log::FieldValue>, platform::log::SourceLocation) override {}
  bool Enabled(const stdx::context::Context&, platform::log::Level) override { return false; }
  void Error(std::string_view, std::span<const platform::log::FieldValue>, platform::log::SourceLocation) override {}
  void Info(std::string_view, std::span<const platform::log::FieldValue>, platform::log::SourceLocation) override {}
  void Warn(std::string_view, std::span<const platform::log::FieldValue>, platform::log::SourceLocation) override {}
  LoggerPtr With(std::span<const platform::log::FieldValue>) override { return shared_from_this(); }
};

/// The process-wide leveled logger (an atomic load).
LoggerPtr DefaultLeveledLogger();
/// Replaces it (an atomic store).
void SetDefaultLeveledLogger(LoggerPtr logger);

}  // namespace nerova::logrusr
