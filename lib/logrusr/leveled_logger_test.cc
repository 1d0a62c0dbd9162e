#include "lib/logrusr/leveled_logger.h"

#include <gtest/gtest.h>

namespace nerova::logrusr {

namespace log = platform::log;

namespace {

// The process-wide leveled logger starts as the no-op one: every level disabled, With
// returns the same logger; a replacement is seen by later loads.
TEST(LeveledLogger, DefaultIsNoOp) {
  LoggerPtr def = DefaultLeveledLogger();
  ASSERT_NE(def, nullptr);
  const auto ctx = stdx::context::Context::Background();
  for (log::Level level : log::kAllLevels) {
    EXPECT_FALSE(def->Enabled(ctx, level));
  }
  const log::FieldValue kv[] = {"key", 1};
  def->Info("ignored", kv);
  EXPECT_EQ(def->With(kv), def);
  auto other = std::make_shared<NoOpLogger>();
  SetDefaultLeveledLogger(other);
  EXPECT_EQ(DefaultLeveledLogger(), other);
  SetDefaultLeveledLogger(def);
}

}  // namespace
}  // namespace nerova::logrusr
