/*
 * Records what the process-wide standard logger emits by attaching a hook to it for the life of a
 * capture object. The constructor saves the logger's level and output before it opens the level to
 * trace and swaps in a null writer, and the destructor puts both back. Each fired entry becomes
 * one line under a mutex, and the queries filter a copy of those lines.
 */
#include "tests/support/log_capture.h"

#include <iterator>
#include <mutex>

namespace nerova::tests {

namespace log = platform::log;

class LogCapture::Hook final : public log::Hook {
 public:
  std::vector<log::Level> Levels() const override { return {std::begin(log::kAllLevels), std::end(log::kAllLevels)}; }
  Result<void> Fire(log::Entry& entry) override {
    std::string fields;
    for (const auto& [name, value] : entry.Data()) {
      // The space after each value lets a Count caller search for "name=value " without also
      // matching a longer value.
      fields += name + "=";
      log::AppendFieldValue(fields, value);
      fields += " ";
    }
    std::lock_guard lock(mu_);
    lines_.push_back({entry.GetLevel(), entry.Message(), fields});
    return Ok();
  }
  std::vector<Line> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

LogCapture::LogCapture() : hook_(std::make_shared<Hook>()) {
  log::Logger& logger = log::StandardLogger();
  savedLevel_ = logger.GetLevel();
  savedOutput_ = logger.GetOutput();
  logger.SetLevel(log::Level::kTrace);
  logger.SetOutput(std::make_shared<log::NullWriter>());
  logger.AddHook(hook_);
}

LogCapture::~LogCapture() {
  log::Logger& logger = log::StandardLogger();
  logger.ClearHooks();
  logger.SetLevel(savedLevel_);
  logger.SetOutput(savedOutput_);
}

std::vector<LogCapture::Line> LogCapture::Lines() const { return hook_->Lines(); }

std::vector<LogCapture::Line> LogCapture::LinesAt(log::Level level) const {
  std::vector<Line> out;
  // Lines() returns a copy, so moving strings out of it leaves the recorded lines whole for later
  // queries.
  for (Line& line : hook_->Lines()) {
    if (line.level == level) {
      out.push_back(std::move(line));
    }
  }
  return out;
}

bool LogCapture::Logged(log::Level level, std::string_view message) const {
  for (const Line& line : hook_->Lines()) {
    if (line.level == level && line.message == message) {
      return true;
    }
  }
  return false;
}

size_t LogCapture::Count(log::Level level, std::string_view message, std::string_view inFields) const {
  size_t n = 0;
  for (const Line& line : hook_->Lines()) {
    n += line.level == level && line.message == message && line.fields.find(inFields) != std::string::npos;
  }
  return n;
}

}  // namespace nerova::tests
