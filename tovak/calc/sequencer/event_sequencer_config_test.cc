/*
 * Feeds raw configuration maps to the sequencer and checks what a flush makes of them: a
 * ConfigUpdate message, a changed config_ record, log lines, or the end of the process.
 * OnConfigUpdate replaces the maps that wait, and parsing takes place in Flush. The first test
 * flushes equal maps twice with one log capture over both rounds, and the death test flushes a
 * value that cannot be parsed.
 */
#include "tovak/calc/sequencer/event_sequencer.h"

#include "platform/log/log.h"
#include "tests/support/log_capture.h"
#include "tovak/calc/pipeline/event_testing.h"
#include "tovak/calc/sequencer/event_sequencer_testing.h"
#include "tovak/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

using namespace sequencertesting;  // NOLINT: the fixtures of this test
namespace log = platform::log;
using ::testing::IsEmpty;

// Configuration through the real record.

TEST_F(EventSequencerFixture, ConfigUpdateSentOnlyWhenValuesChangeAndSecretsAreHidden) {
  tests::LogCapture logs;
  const ConfigMap global{{"LogSeverityScreen", "Debug"}, {"ClusterSecretToken", "hunter2"}};
  seq_.OnConfigUpdate({{"LogSeverityScreen", "Warning"}}, {}, {});
  seq_.OnConfigUpdate(global, {}, {{"ReportingIntervalSecs", "0"}});  // only the later maps count
  std::vector<Event> first;
  seq_.SetCallback(eventtesting::AppendTo(&first));
  seq_.Flush();
  ASSERT_EQ(first.size(), 1u);
  auto update = std::get<EventOf<pb::ConfigUpdate>>(first[0]);
  // The record holds the parsed form DEBUG, while the message carries the raw string Debug as it
  // was given.
  EXPECT_EQ(config_.LogSeverityScreen, "DEBUG");
  EXPECT_EQ(update->config().at("LogSeverityScreen"), "Debug");
  EXPECT_TRUE(logs.Logged(log::Level::kInfo, "Config changed. Sending ConfigUpdate message."));

  // The callback keeps appending to this vector, so the first event has to go before the second
  // flush is judged.
  first.clear();
  seq_.OnConfigUpdate(global, {}, {{"ReportingIntervalSecs", "0"}});
  seq_.Flush();
  EXPECT_THAT(first, IsEmpty()) << "unchanged values send nothing";
  int possible = 0;
  for (const auto& line : logs.Lines()) {
    EXPECT_EQ(line.message.find("hunter2"), std::string::npos) << line.message;
    EXPECT_EQ(line.fields.find("hunter2"), std::string::npos) << line.fields;
    if (line.message == "Possible config update.") {
      ++possible;
      EXPECT_NE(line.fields.find("ClusterSecretToken:<redacted>"), std::string::npos) << line.fields;
    }
  }
  // OnConfigUpdate ran three times but Flush twice, and the line is expected once per flush, also
  // for the one that sent nothing.
  EXPECT_EQ(possible, 2);
}

using EventSequencerDeathTest = EventSequencerFixture;

TEST_F(EventSequencerDeathTest, InvalidConfigUpdateEndsTheProcess) {
  // The threadsafe style runs the test binary again for the child process instead of relying on a
  // bare fork, which matters if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  seq_.OnConfigUpdate({{"MetadataPort", "not-a-port"}}, {}, {});
  EXPECT_EXIT(seq_.Flush(), ::testing::ExitedWithCode(1), "Failed to parse config update");
}

}  // namespace
}  // namespace nerova::tovak::calc
