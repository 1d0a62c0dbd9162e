/*
 * Tests the scoring of restrictions, the choice of label, and the index built on them. Selectors
 * are parsed from text, filed in an index, and then probed with items made from plain label maps;
 * the IDs offered show where each selector was filed. Gauges that record their last value check
 * the optimised and unoptimised counts. Fixed cases cover filing, replacement, deletion, early
 * stopping and logging, and a random run compares the index with a simple map of the selectors it
 * should hold.
 */
#include "tovak/labelindex/labelrestrictionindex/labelrestrictionindex.h"

#include "lib/selector/selector.h"
#include "lib/std/uniquestr/uniquestr.h"
#include "tests/support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace nerova::tovak::labelindex::labelrestrictionindex {
namespace {

namespace uniquestr = stdx::uniquestr;
using Labels = std::map<std::string, std::string>;

// A parse failure is recorded without ending the test, so a selector is still returned; callers
// can then dereference the result at once.
selector::SelectorConstPtr Sel(std::string_view text) {
  auto sel = selector::Parse(text);
  EXPECT_TRUE(sel) << text << ": " << sel.error();
  return sel ? *sel : selector::MatchNothing();
}

// An item whose labels are a plain map.
struct Item {
  // Map keys are unique, which meets the index's rule that an item reports each label name once.
  Labels labels;
  void AllOwnAndParentLabelHandles(const std::function<bool(Handle, Handle)>& fn) const {
    for (const auto& [name, value] : labels) {
      if (!fn(uniquestr::Make(name), uniquestr::Make(value))) {
        return;
      }
    }
  }
};

// The value starts empty, so a test can tell a gauge that was never set from one set to 0.
struct RecordingGauge final : Gauge {
  std::optional<double> value;
  void Set(double v) override { value = v; }
};

// Collects the IDs in the order offered and always returns true, so the walk runs to its end.
// Repeats are kept in the vector for callers to detect, and the selectors are not evaluated, so an
// ID here need not match the labels.
std::vector<std::string> Candidates(const LabelRestrictionIndex<std::string>& index, const Labels& labels) {
  std::vector<std::string> ids;
  index.AllPotentialMatches(Item{labels}, [&](const std::string& id, const selector::Selector&) {
    ids.push_back(id);
    return true;
  });
  return ids;
}

TEST(LabelRestrictionIndex, ScoresRankRestrictions) {
  struct Case {
    const char* selector;
    const char* label;
    int64_t score;
  };
  // 9900 values is where the score just reaches its floor: 10000 - 9900 = 100, and the presence
  // that a value list implies adds 10, giving 110.
  std::string longList = "a in {";
  for (int i = 0; i < 9900; ++i) {
    longList += (i ? ", '" : "'") + std::to_string(i) + "'";
  }
  longList += "}";
  // An equality counts as a list of one value that must be present: 10000 - 1 + 10 = 10009. Three
  // values give 9997 + 10 = 10007.
  const Case cases[] = {
      {"a == 'x'", "a", 10009},
      {"a in {'x', 'y', 'z'}", "a", 10007},
      {"has(a)", "a", 10},
      {"!has(a)", "a", 0},
      {longList.c_str(), "a", 110},
      {"has(a) && !has(a)", "a", kImpossibleScore},
  };
  for (const Case& c : cases) {
    // Held in a variable because r points into these restrictions, while the selector from Sel is
    // gone after this statement.
    auto restrictions = Sel(c.selector)->LabelRestrictions();
    const selector::LabelRestriction* r = restrictions->Get(uniquestr::Make(c.label));
    ASSERT_NE(r, nullptr) << c.selector;
    EXPECT_EQ(ScoreLabelRestriction(*r), c.score) << c.selector;
  }
  // An empty value list cannot be satisfied, whatever else is required (the parser never
  // gives one, so the restrictions are built here).
  for (bool present : {false, true}) {
    selector::LabelRestriction none{.mustBePresent = present, .mustHaveOneOfValues = std::vector<Handle>{}};
    EXPECT_EQ(ScoreLabelRestriction(none), kImpossibleScore);
  }
  // With b present, its empty value list scores kImpossibleScore and wins although c is the
  // greater name, so score goes before name. Once b is erased, a and c tie at 10 and the name
  // decides for c.
  selector::LabelRestrictions::Map map;
  map[uniquestr::Make("a")] = {.mustBePresent = true, .mustHaveOneOfValues = std::nullopt};
  map[uniquestr::Make("b")] = {.mustBePresent = true, .mustHaveOneOfValues = std::vector<Handle>{}};
  map[uniquestr::Make("c")] = {.mustBePresent = true, .mustHaveOneOfValues = std::nullopt};
  EXPECT_EQ(FindMostRestrictedLabel(selector::LabelRestrictions(map)), uniquestr::Make("b"));
  map.erase(uniquestr::Make("b"));
  EXPECT_EQ(FindMostRestrictedLabel(selector::LabelRestrictions(map)), uniquestr::Make("c"));
  EXPECT_EQ(FindMostRestrictedLabel(selector::LabelRestrictions()), std::nullopt);
}

TEST(LabelRestrictionIndex, FilesEachSelectorUnderItsBestLabel) {
  // Each selector alone in an index: the items it is offered for, and whether it is counted
  // as unoptimised.
  struct Case {
    const char* selector;
    std::vector<Labels> offeredFor;
    std::vector<Labels> notOfferedFor;
    double unoptimised;
  };
  // Being offered does not mean matching: the selector filed under a's value x is offered for a=x,
  // b=z, though b fails its condition. An item lacking the chosen label is not offered the
  // selector, even if its other labels fit.
  const std::vector<Case> cases = {
      {"all()", {{}, {{"a", "x"}}}, {}, 1},
      {"!has(x)", {{}, {{"x", "1"}}}, {}, 1},
      {"has(x)", {{{"x", "1"}}, {{"x", "2"}, {"y", "1"}}}, {{}, {{"y", "1"}}}, 0},
      // 10009 beats 10008: filed under a only.
      {"a == 'x' && b in {'p', 'q'}", {{{"a", "x"}}, {{"a", "x"}, {"b", "z"}}}, {{{"b", "p"}}, {{"a", "y"}, {"b", "q"}}}, 0},
      // Equal scores: the greater name.
      {"a == 'x' && b == 'y'", {{{"b", "y"}}}, {{{"a", "x"}}, {{"a", "x"}, {"b", "z"}}}, 0},
      {"has(a) && !has(a)", {}, {{}, {{"a", "x"}}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    RecordingGauge optimised, unoptimised;
    LabelRestrictionIndex<std::string> index({.optimisedGauge = &optimised, .unoptimisedGauge = &unoptimised});
    index.AddSelector("s", Sel(c.selector));
    // With one selector in the index the two gauges add up to 1. The impossible selector is filed
    // nowhere, yet counts as optimised because that gauge is the total less the unoptimised set.
    EXPECT_EQ(unoptimised.value, c.unoptimised);
    EXPECT_EQ(optimised.value, 1 - c.unoptimised);
    for (const Labels& labels : c.offeredFor) {
      EXPECT_THAT(Candidates(index, labels), testing::ElementsAre("s"));
    }
    for (const Labels& labels : c.notOfferedFor) {
      EXPECT_THAT(Candidates(index, labels), testing::IsEmpty());
    }
  }
}

TEST(LabelRestrictionIndex, ReplacingAndDeletingUndoTheFiling) {
  RecordingGauge optimised, unoptimised;
  LabelRestrictionIndex<std::string> index({.optimisedGauge = &optimised, .unoptimisedGauge = &unoptimised});
  index.AddSelector("s", Sel("a == 'x'"));
  index.AddSelector("s", Sel("all()"));  // the a=x filing goes
  EXPECT_EQ(optimised.value, 0);
  EXPECT_EQ(unoptimised.value, 1);
  // Exactly one "s" shows that the old filing is gone: a leftover entry under a=x would offer the
  // ID a second time beside the unoptimised set.
  EXPECT_THAT(Candidates(index, {{"a", "x"}}), testing::ElementsAre("s"));
  index.AddSelector("s", Sel("has(b)"));  // and the unoptimised one
  EXPECT_THAT(Candidates(index, {{"a", "x"}}), testing::IsEmpty());
  EXPECT_EQ(optimised.value, 1);
  EXPECT_EQ(unoptimised.value, 0);

  // Cleared so that the values checked next can only come from the DeleteSelector call below.
  optimised.value.reset();
  unoptimised.value.reset();
  index.DeleteSelector("unknown");  // changes nothing, but sets the gauges again
  EXPECT_EQ(optimised.value, 1);
  EXPECT_EQ(unoptimised.value, 0);
  EXPECT_THAT(Candidates(index, {{"b", "1"}}), testing::ElementsAre("s"));

  index.DeleteSelector("s");
  EXPECT_EQ(optimised.value, 0);
  // Checked as well as the candidates, because an entry left in the ID map with no filing would be
  // offered for no item.
  EXPECT_EQ(index.Len(), 0u);
  EXPECT_THAT(Candidates(index, {{"b", "1"}}), testing::IsEmpty());
}

TEST(LabelRestrictionIndex, FalseFromTheCallbackEndsTheWalk) {
  LabelRestrictionIndex<std::string> index;
  // One selector for each place a walk looks, all reachable from a=x: the wildcard of a, the value
  // x of a, and the unoptimised set. Each set holds a single ID, so the order seen does not depend
  // on hash iteration.
  index.AddSelector("wild", Sel("has(a)"));
  index.AddSelector("value", Sel("a == 'x'"));
  index.AddSelector("unopt", Sel("all()"));
  std::vector<std::string> seen;
  index.AllPotentialMatches(Item{{{"a", "x"}}}, [&](const std::string& id, const selector::Selector&) {
    seen.push_back(id);
    return false;
  });
  // The first false must end the value lookup and also skip the unoptimised set, which is walked
  // separately after the labels.
  EXPECT_THAT(seen, testing::ElementsAre("wild"));
  seen.clear();
  index.AllPotentialMatches(Item{{{"a", "x"}}}, [&](const std::string& id, const selector::Selector&) {
    seen.push_back(id);
    return true;
  });
  // The same item with a callback returning true proves that the other two were reachable and
  // fixes the order of the three stages.
  EXPECT_THAT(seen, testing::ElementsAre("wild", "value", "unopt"));
}

TEST(LabelRestrictionIndex, LogsHowEachSelectorIsFiled) {
  tests::LogCapture logs;
  LabelRestrictionIndex<std::string> index;
  // The four selectors take the four filings in turn: nowhere, values, wildcard and unoptimised,
  // each with its own debug message.
  index.AddSelector("1", Sel("has(a) && !has(a)"));
  index.AddSelector("2", Sel("a == 'x'"));
  index.AddSelector("3", Sel("has(a)"));
  index.AddSelector("4", Sel("all()"));
  EXPECT_TRUE(logs.Logged(platform::log::Level::kDebug, "Selector is not possible to satisfy."));
  EXPECT_TRUE(logs.Logged(platform::log::Level::kDebug, "Optimising selector on must-have values."));
  EXPECT_TRUE(logs.Logged(platform::log::Level::kDebug, "Optimising selector on wildcard."));
  EXPECT_TRUE(logs.Logged(platform::log::Level::kDebug, "Unable to optimise selector: \"all()\""));
}

// Random selectors and items over a small universe: the candidates include every selector
// that matches, never one twice, and the index is left as it would be built afresh.
TEST(LabelRestrictionIndex, CandidatesCoverEveryMatchAfterRandomChanges) {
  const std::vector<std::string> texts = {
      "all()", "!has(a)", "has(a)", "a == 'x'", "a != 'x'", "a in {'x', 'y'}", "b == 'p'",
      "a == 'x' && b == 'p'", "a == 'x' || b == 'p'", "has(a) && !has(b)", "!(a == 'x')",
      "b in {'p', 'q'} && has(a)", "a == 'y' && b not in {'q'}",
  };
  // No selector mentions c, so items carrying it also exercise a label name that has nothing filed
  // under it.
  const std::vector<std::string> names = {"a", "b", "c"};
  const std::vector<std::string> values = {"x", "y", "p", "q"};
  // The seed is fixed and mt19937's sequence is set by the C++ standard. Taking remainders instead
  // of using library distributions keeps the choices the same on every platform.
  std::mt19937 rng(46);
  LabelRestrictionIndex<std::string> index;
  std::map<std::string, selector::SelectorConstPtr> model;
  for (int step = 0; step < 400; ++step) {
    // Only eight IDs over 400 steps, so adds often replace a stored selector and deletes meet both
    // known and unknown IDs.
    const std::string id = "s" + std::to_string(rng() % 8);
    if (rng() % 4 == 0) {
      index.DeleteSelector(id);
      model.erase(id);
    } else {
      auto sel = Sel(texts[rng() % texts.size()]);
      index.AddSelector(id, sel);
      model[id] = sel;
    }
    for (int probe = 0; probe < 5; ++probe) {
      Labels labels;
      // Each name is present about half the time, so items range from no labels to all three.
      for (const std::string& name : names) {
        if (rng() % 2) {
          labels[name] = values[rng() % values.size()];
        }
      }
      std::vector<std::string> candidates = Candidates(index, labels);
      std::set<std::string> unique(candidates.begin(), candidates.end());
      ASSERT_EQ(unique.size(), candidates.size()) << "a selector offered twice";
      for (const auto& [sid, sel] : model) {
        // Only this direction is required: a matching selector must be offered, while one offered
        // without matching is allowed.
        if (sel->Evaluate(labels)) {
          ASSERT_TRUE(unique.contains(sid)) << sel->String() << " matches but was not offered";
        }
      }
      for (const std::string& sid : unique) {
        ASSERT_TRUE(model.contains(sid)) << "offered a deleted selector " << sid;
      }
    }
  }
}

}  // namespace
}  // namespace nerova::tovak::labelindex::labelrestrictionindex
