#pragma once
// lib/logrusr/leveled_logger.h: the process-wide leveled logger, which does nothing.
//
//   LeveledLogger           Debug/Info/Warn/Error with a message and alternating keys and
//                           values, Enabled, With.
//   NoOpLogger              ignores every call and reports every level disabled.
//   DefaultLeveledLogger()  the process-wide one: a NoOpLogger stored at start-up.

#include <memory>
#include <source_location>
#include <span>
#include <string_view>

#include "lib/std/context/context.h"
#include "platform/log/log.h"

namespace nerova::logrusr {

namespace log = platform::log;

class LeveledLogger {
 public:
  virtual ~LeveledLogger() = default;
  virtual void Debug(std::string_view msg, std::span<const log::FieldValue> keysAndValues,
                     std::source_location loc = std::source_location::current()) = 0;
  virtual bool Enabled(const stdx::context::Context& ctx, log::Level level) = 0;
  virtual void Error(std::string_view msg, std::span<const log::FieldValue> keysAndValues,
                     std::source_location loc = std::source_location::current()) = 0;
  virtual void Info(std::string_view msg, std::span<const log::FieldValue> keysAndValues,
                    std::source_location loc = std::source_location::current()) = 0;
  virtual void Warn(std::string_view msg, std::span<const log::FieldValue> keysAndValues,
                    std::source_location loc = std::source_location::current()) = 0;
  virtual std::shared_ptr<LeveledLogger> With(std::span<const log::FieldValue> keysAndValues) = 0;
};
using LeveledLoggerPtr = std::shared_ptr<LeveledLogger>;

class NoOpLogger final : public LeveledLogger, public std::enable_shared_from_this<NoOpLogger> {
 public:
  // LeveledLogger
  void Debug(std::string_view, std::span<const log::FieldValue>, std::source_location) override {}
  bool Enabled(const stdx::context::Context&, log::Level) override { return false; }
  void Error(std::string_view, std::span<const log::FieldValue>, std::source_location) override {}
  void Info(std::string_view, std::span<const log::FieldValue>, std::source_location) override {}
  void Warn(std::string_view, std::span<const log::FieldValue>, std::source_location) override {}
  LeveledLoggerPtr With(std::span<const log::FieldValue>) override { return shared_from_this(); }
};

/// The process-wide leveled logger (an atomic load).
LeveledLoggerPtr DefaultLeveledLogger();
/// Replaces it (an atomic store).
void SetDefaultLeveledLogger(LeveledLoggerPtr logger);

}  // namespace nerova::logrusr
