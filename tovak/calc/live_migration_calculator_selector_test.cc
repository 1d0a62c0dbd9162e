#include "tovak/calc/live_migration_calculator.h"

#include "tests/support/calc/mini_graph.h"
#include "tovak/calc/active_rules_calculator.h"
#include "tovak/calc/live_migration_calculator_testing.h"

#include <gtest/gtest.h>

namespace nerova::tovak::calc {
namespace {

using namespace livemigrationtesting;  // NOLINT: the fixtures of this test
using tests::calc::MiniGraph;

// A shared target selector is registered with the active rules calculator once, and removed
// with its last user.
TEST(LiveMigrationCalculator, SharedSelectorRegisteredOnce) {
  MiniGraph g;
  const size_t base = g.arc.LabelIndex().NumSelectors();
  g.Send({LM("s1", {.uid = "1", .targetSelector = "vm == 'x'"}), LM("s2", {.uid = "2", .targetSelector = "vm == 'x'"})});
  EXPECT_EQ(g.arc.LabelIndex().NumSelectors(), base + 1);
  g.Send(NoLM("s1"));
  EXPECT_EQ(g.arc.LabelIndex().NumSelectors(), base + 1);
  g.Send(NoLM("s2"));
  EXPECT_EQ(g.arc.LabelIndex().NumSelectors(), base);
}

}  // namespace
}  // namespace nerova::tovak::calc
