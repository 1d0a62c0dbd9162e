#include "tovak/labelindex/inherit_index.h"

#include "lib/selector/selector.h"
#include "lib/std/uniquelabels/map.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"
#include "tovak/labelindex/inherit_index_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace nerova::tovak::labelindex {
namespace {

namespace uniquelabels = stdx::uniquelabels;
using Labels = std::map<std::string, std::string>;
using Pair = std::pair<std::string, std::string>;
using Strings = std::vector<std::string>;
using testing::QuietLogs;
using testing::Recorded;
using testing::Sel;

// The brute-force model of the index: selectors, items with their raw parent lists (repeats
// kept), parents' labels, and which parent records should exist.
struct Model {
  std::map<std::string, selector::SelectorConstPtr> selectors;         // ID -> selector
  std::map<std::string, std::pair<Labels, Strings>> items;             // ID -> (own, parents)
  std::map<std::string, std::optional<Labels>> parentLabels;           // set by UpdateParentLabels
  std::set<std::string> records;

  bool Named(const std::string& parent) const {
    for (const auto& [id, item] : items) {
      if (std::find(item.second.begin(), item.second.end(), parent) != item.second.end()) {
        return true;
      }
    }
    return false;
  }
  bool HasLabels(const std::string& parent) const {
    auto it = parentLabels.find(parent);
    return it != parentLabels.end() && it->second.has_value();
  }
  // Effective labels: own, then each parent in list order, the first value found winning.
  Labels Effective(const std::pair<Labels, Strings>& item) const {
    Labels out = item.first;
    for (const std::string& parent : item.second) {
      auto it = parentLabels.find(parent);
      if (it == parentLabels.end() || !it->second) {
        continue;
      }
      for (const auto& [k, v] : *it->second) {
        out.emplace(k, v);
      }
    }
    return out;
  }
  std::set<Pair> Matches() const {
    std::set<Pair> out;
    for (const auto& [sid, sel] : selectors) {
      for (const auto& [iid, item] : items) {
        if (sel->Evaluate(Effective(item))) {
          out.emplace(sid, iid);
        }
      }
    }
    return out;
  }
  // An item's parents changed from old to now: records named no more go unless labelled.
  void Reparent(const Strings& old, const Strings& now) {
    for (const std::string& p : old) {
      if (!Named(p) && !HasLabels(p)) {
        records.erase(p);
      }
    }
    records.insert(now.begin(), now.end());
  }
};

// Seeded random sequences of selector, item and parent changes, with repeats, deletions of
// what is not stored, parents that never get labels, and reordered and repeated parent lists:
// after every step the index's matches equal a brute-force evaluation of every selector on
// every item's effective labels, the callbacks replayed give exactly that set, and the parent
// records are exactly those named or labelled.
TEST(InheritIndex, IncrementalEqualsRecomputed) {
  const std::vector<std::string> texts = {
      "a == 'x'", "has(b)", "a == 'x' && b == 'y'", "all()", "!has(c)", "c in {'x', 'y'}", "a != 'y'",
      "b == 'x' || c == 'y'", "a == 'x'  ", "!all()"};
  const Strings keys = {"a", "b", "c"};
  const Strings values = {"x", "y"};
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The first seed runs a shorter sequence with every level admitted, so the debug lines are
    // built too; the others run quietly.
    std::optional<tests::LogCapture> everyLevel;
    std::optional<QuietLogs> quiet;
    if (seed == 1) {
      everyLevel.emplace();
    } else {
      quiet.emplace();
    }
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    auto randomLabels = [&] {
      Labels labels;
      for (const std::string& k : keys) {
        if (pick(3) == 0) {
          labels[k] = values[pick(values.size())];
        }
      }
      return labels;
    };
    Recorded r;
    Model m;
    const int steps = seed == 1 ? 300 : 1500;
    for (int step = 0; step < steps; ++step) {
      const std::string sid = "s" + std::to_string(pick(5));
      const std::string iid = "i" + std::to_string(pick(6));
      const std::string pid = "p" + std::to_string(pick(5));
      std::string op;
      switch (pick(7)) {
        case 0: {
          const std::string& text = texts[pick(texts.size())];
          op = "UpdateSelector " + sid + " " + text;
          // A fresh parse each time, so equal texts arrive as distinct but equal selectors.
          r.index.UpdateSelector(sid, Sel(text));
          m.selectors[sid] = Sel(text);
          break;
        }
        case 1:
          op = "DeleteSelector " + sid;
          r.index.DeleteSelector(sid);
          m.selectors.erase(sid);
          break;
        case 2:
        case 3: {
          Labels own = randomLabels();
          Strings parents;
          for (size_t n = pick(5); n > 0; --n) {
            parents.push_back("p" + std::to_string(pick(5)));  // repeats and unlabelled ones included
          }
          op = "UpdateLabels " + iid;
          Strings old = m.items.contains(iid) ? m.items[iid].second : Strings{};
          r.index.UpdateLabels(iid, uniquelabels::Make(own), parents);
          m.items[iid] = {own, parents};
          m.Reparent(old, parents);
          break;
        }
        case 4: {
          op = "DeleteLabels " + iid;
          Strings old = m.items.contains(iid) ? m.items[iid].second : Strings{};
          r.index.DeleteLabels(iid);
          m.items.erase(iid);
          m.Reparent(old, {});
          break;
        }
        case 5: {
          std::optional<Labels> labels;
          if (pick(5) != 0) {
            labels = randomLabels();
          }
          op = "UpdateParentLabels " + pid;
          r.index.UpdateParentLabels(pid, labels);
          m.parentLabels[pid] = labels;
          m.records.insert(pid);
          break;
        }
        default:
          op = "DeleteParentLabels " + pid;
          r.index.DeleteParentLabels(pid);
          m.parentLabels.erase(pid);
          if (!m.Named(pid)) {
            m.records.erase(pid);
          }
          break;
      }
      SCOPED_TRACE("step " + std::to_string(step) + ": " + op);
      r.Take();
      const std::set<Pair> want = m.Matches();
      ASSERT_EQ(r.Stored(), want);
      ASSERT_EQ(r.Replayed(), want);
      ASSERT_OK(r.index.CheckInvariants());
      ASSERT_EQ(r.index.NumParents(), m.records.size());
      for (const std::string& p : m.records) {
        ASSERT_TRUE(r.index.HasParent(p)) << p;
      }
    }
  }
}

}  // namespace
}  // namespace nerova::tovak::labelindex
