// MsgStringer: big IP sets are cut below debug level, everything else prints in full, and
// nothing is formatted for a line that is not written.

#include "tovak/proto/msg_stringer.h"

#include "platform/log/faulty_writer.h"
#include "platform/log/log.h"
#include "tovak/proto/messages.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>

namespace nerova::tovak::proto {
namespace {

namespace log = platform::log;

std::shared_ptr<pb::IPSetUpdate> SetOf(int members) {
  auto update = std::make_shared<pb::IPSetUpdate>();
  update->set_id("s:\"x\"");
  for (int i = 0; i < members; ++i) {
    update->add_members("10.0.0." + std::to_string(i) + "/32");
  }
  return update;
}

// The Go list literal of members first..first+n-1.
std::string Literal(int n) {
  std::string out = "[]string{";
  for (int i = 0; i < n; ++i) {
    out += (i > 0 ? ", " : "") + std::string("\"10.0.0.") + std::to_string(i) + "/32\"";
  }
  return out + "}";
}

class MsgStringerText : public ::testing::Test {
 protected:
  ~MsgStringerText() override { log::SetLevel(saved_); }
  const log::Level saved_ = log::GetLevel();
};

// At info an IP set of 10 or more members prints its first 10 and the count; below 10, or at
// debug and trace, the whole message prints in its one-line text form.
TEST_F(MsgStringerText, IPSetUpdateByLevel) {
  struct Case {
    log::Level level;
    int members;
    bool truncated;
  };
  const Case cases[] = {{log::Level::kInfo, 9, false},   {log::Level::kInfo, 10, true},
                        {log::Level::kInfo, 12, true},   {log::Level::kWarning, 12, true},
                        {log::Level::kDebug, 12, false}, {log::Level::kTrace, 12, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(log::LevelName(c.level)) + " " + std::to_string(c.members));
    log::SetLevel(c.level);
    auto set = SetOf(c.members);
    const std::string got = MsgStringer{set}.String();
    if (c.truncated) {
      EXPECT_EQ(got, "id:\"s:\\\"x\\\"\" members(" + std::to_string(c.members) + "):" + Literal(10) + "(truncated)");
    } else {
      EXPECT_EQ(got, set->ShortDebugString());
      EXPECT_NE(got.find("10.0.0." + std::to_string(c.members - 1) + "/32"), std::string::npos);
    }
  }
}

// A delta with 3 added and 12 removed members prints all 3 added and the first 10 removed,
// and marks both lists; a delta with fewer than 10 on each side prints in full.
TEST_F(MsgStringerText, IPSetDeltaUpdate) {
  log::SetLevel(log::Level::kInfo);
  auto delta = std::make_shared<pb::IPSetDeltaUpdate>();
  delta->set_id("n:abc");
  for (int i = 0; i < 3; ++i) {
    delta->add_added_members("10.0.0." + std::to_string(i) + "/32");
  }
  for (int i = 0; i < 12; ++i) {
    delta->add_removed_members("10.0.0." + std::to_string(i) + "/32");
  }
  EXPECT_EQ(MsgStringer{delta}.String(), "id:\"n:abc\" addedMembers(3):" + Literal(3) +
                                             "(truncated) removedMembers(12):" + Literal(10) + "(truncated)");
  delta->clear_removed_members();
  EXPECT_EQ(MsgStringer{delta}.String(), delta->ShortDebugString());
  log::SetLevel(log::Level::kDebug);
  for (int i = 0; i < 12; ++i) {
    delta->add_removed_members("x");
  }
  EXPECT_EQ(MsgStringer{delta}.String(), delta->ShortDebugString());
}

// Other messages print their text form; no message prints "<nil>".
TEST_F(MsgStringerText, OtherMessagesAndNil) {
  log::SetLevel(log::Level::kInfo);
  auto remove = std::make_shared<pb::IPSetRemove>();
  remove->set_id("s:a");
  EXPECT_EQ(MsgStringer{remove}.String(), "id: \"s:a\"");
  EXPECT_EQ(MsgStringer{}.String(), "<nil>");
}

// As a log field it is rendered only for a written line, with the level of that moment.
TEST_F(MsgStringerText, LogFieldIsDeferred) {
  const log::FieldValue field(MsgStringer{SetOf(12)});
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<const log::DeferredText>>(field.Value()))
      << "the text is built by the formatter of a written line, not here";
  log::LogCapture capture;
  log::SetLevel(log::Level::kInfo);
  log::WithField("msg", MsgStringer{SetOf(12)}).Debug("not written");
  log::WithField("msg", MsgStringer{SetOf(12)}).Info("Received");
  const std::string lines = capture.Lines();
  EXPECT_EQ(lines.find("not written"), std::string::npos);
  EXPECT_NE(lines.find("msg=id:\"s:\\\"x\\\"\" members(12):" + Literal(10) + "(truncated)"), std::string::npos)
      << lines;
}

}  // namespace
}  // namespace nerova::tovak::proto
