// The node label manager: what counts as a change, and selectors over the known nodes.

#include "confd/pkg/cache/node_labels.h"

#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace nerova::confd::cache {
namespace {

namespace log = platform::log;

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// New nodes and different labels are changes; the same labels again are not; a missing map
// differs from an empty one.
TEST(NodeLabelManager, SetLabelsReportsChanges) {
  NodeLabelManager m;
  struct Step {
    std::string node;
    Labels labels;
    bool changed;
  };
  const std::vector<Step> steps = {
      {"n1", Labels{{{"zone", "a"}}}, true},
      {"n1", Labels{{{"zone", "a"}}}, false},
      {"n1", Labels{{{"zone", "b"}}}, true},
      {"n1", Labels{std::map<std::string, std::string>{}}, true},
      {"n1", std::nullopt, true},
      {"n1", std::nullopt, false},
      {"n2", std::nullopt, true},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(m.SetLabels(steps[i].node, steps[i].labels), steps[i].changed);
  }
  EXPECT_EQ(Sorted(m.ListNodes()), (std::vector<std::string>{"n1", "n2"}));
  auto [labels, known] = m.LabelsForNode("n1");
  EXPECT_TRUE(known);
  EXPECT_FALSE(labels.has_value());
  m.DeleteNode("n1");
  EXPECT_FALSE(m.NodeExists("n1"));
  EXPECT_FALSE(m.LabelsForNode("n1").second);
}

// Selectors match the known nodes' labels; one that does not parse matches nothing and logs
// once per call.
TEST(NodeLabelManager, NodesMatching) {
  NodeLabelManager m;
  m.SetLabels("a", Labels{{{"rack", "1"}, {"role", "rr"}}});
  m.SetLabels("b", Labels{{{"rack", "2"}}});
  m.SetLabels("c", std::nullopt);
  EXPECT_EQ(Sorted(m.NodesMatching("rack == '1'")), (std::vector<std::string>{"a"}));
  EXPECT_EQ(Sorted(m.NodesMatching("has(rack)")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Sorted(m.NodesMatching("all()")), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Sorted(m.NodesMatching("!has(role)")), (std::vector<std::string>{"b", "c"}));
  tests::LogCapture logs;
  EXPECT_TRUE(m.NodesMatching("rack ==").empty());
  const auto errors = logs.LinesAt(log::Level::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "Couldn't parse selector: rack ==");
}

}  // namespace
}  // namespace nerova::confd::cache
