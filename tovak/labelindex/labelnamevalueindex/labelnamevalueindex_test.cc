/*
 * Checks which scan strategy the index picks for a label restriction, and that its estimate and
 * the IDs it visits agree with the indexed items. Restrictions come from parsed selector text, and
 * scans are collected into multisets so that a repeated visit shows up. Fixed tables and small
 * scenarios cover strategy choice, removal, duplicate IDs and early stopping; a randomized run
 * then compares the index with a plain map. Strategies point into the index, so the tests request
 * new ones after each change.
 */
#include "tovak/labelindex/labelnamevalueindex/labelnamevalueindex.h"

#include "lib/selector/selector.h"
#include "lib/std/errors/panic.h"
#include "lib/std/uniquestr/uniquestr.h"
#include "tests/support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace nerova::tovak::labelindex::labelnamevalueindex {
namespace {

namespace uniquestr = stdx::uniquestr;
using Labels = std::map<std::string, std::string>;

// The map's unique keys satisfy the index's need to see each name once. Add and Remove both walk
// these labels, so they must not change while the item is indexed, or Remove would look under the
// wrong values.
struct Item {
  Labels labels;
  void OwnLabelHandles(const std::function<bool(Handle, Handle)>& fn) const {
    for (const auto& [name, value] : labels) {
      if (!fn(uniquestr::Make(name), uniquestr::Make(value))) {
        return;
      }
    }
  }
};

// Items held by pointer, as the owner of the index keeps its records.
using Index = LabelNameValueIndex<std::string, std::shared_ptr<Item>>;

// Returns a copy, so the result does not depend on the parsed selector staying alive. A label
// without a restriction of its own gives a default-constructed one. text must be a valid selector.
selector::LabelRestriction Restriction(std::string_view text, std::string_view label) {
  auto sel = selector::Parse(text);
  EXPECT_TRUE(sel) << text;
  const selector::LabelRestriction* r = (*sel)->LabelRestrictions()->Get(uniquestr::Make(label));
  return r ? *r : selector::LabelRestriction{};
}

// A multiset, because a set would hide an ID that the scan visits twice.
std::multiset<std::string> Scanned(const Index::Strategy& strategy) {
  std::multiset<std::string> ids;
  strategy.Scan([&](const std::string& id) {
    ids.insert(id);
    return true;
  });
  return ids;
}

void Add(Index& index, const std::string& id, Labels labels) {
  index.Add(id, std::make_shared<Item>(Item{std::move(labels)}));
}

TEST(LabelNameValueIndex, StrategiesForRestrictions) {
  Index index("endpoints");
  Add(index, "1", {{"env", "prod"}, {"app", "web"}});
  Add(index, "2", {{"env", "dev"}, {"app", "web"}});
  Add(index, "3", {{"env", "prod"}});
  Add(index, "4", {});
  struct Case {
    const char* selector;
    const char* label;
    const char* name;
    int64_t estimate;
    std::multiset<std::string> scanned;
    const char* text;
  };
  // Values no item carries are dropped before the strategy is chosen: of 'test' and 'prod' only
  // prod has a set, so the scan is single-value, and with 'test' and 'qa' nothing is left. For
  // prod and dev the estimate is 2 + 1 = 3. Item 4 has no labels and turns up only in full scans,
  // which "!has(env)" and "env != 'prod'" need because an item without env can satisfy them.
  const Case cases[] = {
      {"env in {'test', 'qa'}", "env", "no-match", 0, {}, "no match"},
      {"env in {'test', 'prod'}", "env", "single-value", 2, {"1", "3"}, "scan single label env=prod"},
      {"env in {'prod', 'dev'}", "env", "multi-value", 3, {"1", "2", "3"}, "scan multi label env=[dev prod]"},
      {"env == 'dev'", "env", "single-value", 1, {"2"}, "scan single label env=dev"},
      {"!has(env)", "env", "full-scan", 4, {"1", "2", "3", "4"}, "full-scan"},
      {"env != 'prod'", "env", "full-scan", 4, {"1", "2", "3", "4"}, "full-scan"},
      {"has(zone)", "zone", "no-match", 0, {}, "no match"},
      {"has(env)", "env", "label-name", 3, {"1", "2", "3"}, "scan all values of label env"},
      {"has(app)", "app", "label-name", 2, {"1", "2"}, "scan all values of label app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    Index::Strategy s = index.StrategyFor(uniquestr::Make(c.label), Restriction(c.selector, c.label));
    EXPECT_EQ(s.Name(), c.name);
    EXPECT_EQ(s.EstimatedItemsToScan(), c.estimate);
    EXPECT_EQ(Scanned(s), c.scanned);
    EXPECT_EQ(s.String(), c.text);
  }
  // An empty value list matches nothing.
  selector::LabelRestriction none{.mustBePresent = true, .mustHaveOneOfValues = std::vector<Handle>{}};
  EXPECT_EQ(index.StrategyFor(uniquestr::Make("env"), none).Name(), "no-match");
  // The same value lists without the presence requirement scans everything.
  selector::LabelRestriction values = Restriction("env in {'prod'}", "env");
  // StrategyFor tests presence first and then ignores the value list, since items lacking the
  // label might still qualify.
  values.mustBePresent = false;
  EXPECT_EQ(index.StrategyFor(uniquestr::Make("env"), values).Name(), "full-scan");
  // Replaces the list with an empty one, which would give no-match if presence were required.
  values.mustHaveOneOfValues.emplace();
  EXPECT_EQ(index.StrategyFor(uniquestr::Make("env"), values).Name(), "full-scan");
}

// Removing "a" empties the set for value 1 but leaves the label with one carrier. Removing "b"
// empties the last set, so the whole label entry goes and has(zone) yields no-match, not a
// label-name scan over nothing.
TEST(LabelNameValueIndex, RemovingTheLastCarrierDropsTheLabel) {
  Index index("parents");
  Add(index, "a", {{"zone", "1"}});
  Add(index, "b", {{"zone", "2"}});
  const Handle zone = uniquestr::Make("zone");
  const selector::LabelRestriction has = Restriction("has(zone)", "zone");
  index.Remove("a");
  EXPECT_EQ(index.StrategyFor(zone, has).EstimatedItemsToScan(), 1);
  EXPECT_EQ(index.Get("a"), nullptr);
  ASSERT_NE(index.Get("b"), nullptr);
  EXPECT_EQ((*index.Get("b"))->labels.at("zone"), "2");
  index.Remove("b");
  EXPECT_EQ(index.StrategyFor(zone, has).Name(), "no-match");
  EXPECT_EQ(index.Len(), 0u);
  EXPECT_EQ(index.FullScanStrategy().EstimatedItemsToScan(), 0);
}

TEST(LabelNameValueIndex, AddingAPresentIDIsAnImpossibleState) {
  tests::LogCapture logs;
  Index index("endpoints");
  Add(index, "a", {});
  // The insertion is tried before any label is recorded, so the duplicate is caught even for an
  // item with no labels.
  EXPECT_THROW(Add(index, "a", {}), Panic);
  EXPECT_TRUE(logs.Logged(platform::log::Level::kPanic, "Add called for ID that is already in the index."));
}

TEST(LabelNameValueIndex, EveryScanStopsWhenTheCallbackSaysSo) {
  Index index("endpoints");
  for (int i = 0; i < 40; ++i) {  // beyond the small sets' array form
    Add(index, std::to_string(i), {{"env", i % 2 ? "prod" : "dev"}});
  }
  const Handle env = uniquestr::Make("env");
  // These give, in order, the label-name, single-value, multi-value and full-scan strategies;
  // no-match has nothing to visit.
  for (const char* text : {"has(env)", "env == 'prod'", "env in {'prod', 'dev'}", "!has(env)"}) {
    Index::Strategy s = index.StrategyFor(env, Restriction(text, "env"));
    int visited = 0;
    s.Scan([&](const std::string&) {
      ++visited;
      return false;
    });
    // With two values of 20 items each, a label-name scan has to leave both the current set and
    // the loop over values. Leaving only the set would make this 2.
    EXPECT_EQ(visited, 1) << text;
  }
}

// Random adds and removes: every strategy's scan visits exactly the items whose own labels
// can satisfy the restriction, each once, and its estimate is what it visits (for a union,
// the sum of its sets).
TEST(LabelNameValueIndex, ScansMatchABruteForceAfterRandomChanges) {
  const std::vector<std::string> names = {"a", "b"};
  const std::vector<std::string> values = {"x", "y", "z"};
  // No item is ever given the value 'w', so the restriction naming it can find at most the set for
  // 'z'. The others range from one value to all three, plus presence and absence.
  const std::vector<std::pair<std::string, std::string>> restrictions = {
      {"has(a)", "a"}, {"a == 'x'", "a"}, {"a in {'x', 'y'}", "a"}, {"a in {'x', 'y', 'z'}", "a"},
      {"b in {'z', 'w'}", "b"}, {"!has(b)", "b"}, {"has(b)", "b"},
  };
  // The fixed seed makes every run replay the same sequence, so a failing step can be reproduced.
  std::mt19937 rng(4646);
  Index index("endpoints");
  std::map<std::string, Labels> model;
  for (int step = 0; step < 600; ++step) {
    // Only 30 IDs over 600 steps, so IDs recur often and removals hit items that are really there.
    const std::string id = std::to_string(rng() % 30);
    // The old entry has to go first, because Add panics on a present ID. Together with the add
    // below, a step can relabel an item, delete it, insert it or do nothing.
    if (model.contains(id)) {
      index.Remove(id);
      model.erase(id);
    }
    if (rng() % 3) {
      Labels labels;
      for (const std::string& name : names) {
        // Each label is left out about one time in three, so some items carry one label or none.
        if (rng() % 3) {
          labels[name] = values[rng() % values.size()];
        }
      }
      Add(index, id, labels);
      model[id] = labels;
    }
    ASSERT_EQ(index.Len(), model.size());
    for (const auto& [text, label] : restrictions) {
      const selector::LabelRestriction r = Restriction(text, label);
      Index::Strategy s = index.StrategyFor(uniquestr::Make(label), r);
      std::multiset<std::string> want;
      int64_t carriers = 0;
      for (const auto& [mid, labels] : model) {
        auto it = labels.find(label);
        // The expected answer is worked out from the labels alone: without a presence requirement
        // every item counts, otherwise the label must exist and its value be in the list, if there
        // is one.
        const bool satisfies =
            !r.mustBePresent ||
            (it != labels.end() &&
             (!r.mustHaveOneOfValues || std::ranges::find(*r.mustHaveOneOfValues, uniquestr::Make(it->second)) !=
                                            r.mustHaveOneOfValues->end()));
        carriers += satisfies;
        if (satisfies) {
          want.insert(mid);
        }
      }
      const std::multiset<std::string> got = Scanned(s);
      ASSERT_EQ(got, want) << text << " with " << s.String();
      // Equality holds for unions too: an item has one value per label, so the sets being summed
      // do not overlap.
      ASSERT_EQ(s.EstimatedItemsToScan(), carriers) << text;
      // The presence condition matters when the index is empty: "!has(b)" then still gives a full
      // scan, with an estimate of 0.
      ASSERT_EQ(s.Name() == "no-match", carriers == 0 && r.mustBePresent) << text;
    }
  }
}

}  // namespace
}  // namespace nerova::tovak::labelindex::labelnamevalueindex
