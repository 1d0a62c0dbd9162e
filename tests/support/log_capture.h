#pragma once
// tests/support/log_capture.h: the lines the process logger writes while a test runs.
//
//   tests::LogCapture logs;              // every level, nothing printed
//   RunTheCode();
//   EXPECT_TRUE(logs.Logged(log::Level::kError, "Ignoring malformed CIDR in IPReservation."));
//
// While it lives the logger admits every level and writes nothing; its level and output come
// back, and its hooks are cleared, when the capture ends. One capture at a time.

#include "platform/log/log.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::tests {

class LogCapture {
 public:
  /// One line: its level, message and fields rendered as "name=value " each.
  struct Line {
    platform::log::Level level;
    std::string message;
    std::string fields;
  };

  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// The lines so far, oldest first.
  std::vector<Line> Lines() const;
  /// The lines of one level so far.
  std::vector<Line> LinesAt(platform::log::Level level) const;
  /// Whether a line of level had exactly message.
  bool Logged(platform::log::Level level, std::string_view message) const;
  /// How many lines of level had exactly message, with inFields somewhere in their fields.
  size_t Count(platform::log::Level level, std::string_view message, std::string_view inFields = "") const;

 private:
  class Hook;
  std::shared_ptr<Hook> hook_;
  platform::log::Level savedLevel_;
  platform::log::WriterPtr savedOutput_;
};

}  // namespace nerova::tests
