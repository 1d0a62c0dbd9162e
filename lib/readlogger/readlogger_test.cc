/*
 * Reads a short stream through the logger until it is empty and checks both the data and the log
 * lines, the empty read at the end being logged like the others.
 */
#include "lib/readlogger/readlogger.h"

#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

namespace nerova::readlogger {
namespace {

namespace log = platform::log;

TEST(ReadLogger, PassesReadsOnAndLogsEach) {
  tests::LogCapture logs;
  // Six characters at no more than 4 a read arrive as 4, 2 and 0, though the buffer holds 8.
  platform::gob::StringReader source("abcdef", 4);
  ReadLogger logged(source);
  char buf[8];
  auto n = logged.Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "abcd");
  n = logged.Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "ef");
  n = logged.Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  const auto done = logs.LinesAt(log::Level::kInfo);
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[0].message, "...read completed.");
  EXPECT_NE(done[0].fields.find("n=4"), std::string::npos) << done[0].fields;
  EXPECT_NE(done[0].fields.find("len=8"), std::string::npos) << done[0].fields;
  EXPECT_EQ(logs.LinesAt(log::Level::kDebug).size(), 3u);
}

}  // namespace
}  // namespace nerova::readlogger
