#include "tovak/labelindex/inherit_index.h"

#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/values.h"
#include "lib/selector/selector.h"
#include "lib/std/errors/panic.h"
#include "lib/std/uniquelabels/map.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace nerova::tovak::labelindex {
namespace {

namespace model = backend::model;
namespace uniquelabels = stdx::uniquelabels;
using backend::api::Update;
using Labels = std::map<std::string, std::string>;
using Pair = std::pair<std::string, std::string>;

selector::SelectorConstPtr Sel(std::string_view text) {
  auto sel = selector::Parse(text);
  EXPECT_TRUE(sel) << sel.error();
  return sel ? *sel : selector::MatchNothing();
}

// An index over text IDs that records what its callbacks report: the current pairs (checked
// never to start twice or stop unstarted) and the events of the last operation.
class Recorded {
 public:
  Recorded()
      : index([this](const std::string& s, const std::string& i) { Started(s, i); },
              [this](const std::string& s, const std::string& i) { Stopped(s, i); }) {}

  /// The events since the last call, "+sel/item" and "-sel/item", sorted.
  std::vector<std::string> Take() {
    std::vector<std::string> out = std::move(events_);
    events_.clear();
    std::sort(out.begin(), out.end());
    return out;
  }
  std::set<Pair> Replayed() const { return pairs_; }
  std::set<Pair> Stored() const {
    std::set<Pair> out;
    index.ForEachMatch([&](const std::string& s, const std::string& i) { out.emplace(s, i); });
    return out;
  }

  InheritIndex<std::string, std::string> index;

 private:
  void Started(const std::string& s, const std::string& i) {
    EXPECT_TRUE(pairs_.emplace(s, i).second) << "started twice: " << s << "/" << i;
    events_.push_back("+" + s + "/" + i);
  }
  void Stopped(const std::string& s, const std::string& i) {
    EXPECT_EQ(pairs_.erase({s, i}), 1u) << "stopped without start: " << s << "/" << i;
    events_.push_back("-" + s + "/" + i);
  }

  std::set<Pair> pairs_;
  std::vector<std::string> events_;
};

using Strings = std::vector<std::string>;

// Admits only warnings and worse while it lives.
class QuietLogs {
 public:
  QuietLogs() : saved_(platform::log::GetLevel()) { platform::log::SetLevel(platform::log::Level::kWarning); }
  ~QuietLogs() { platform::log::SetLevel(saved_); }

 private:
  platform::log::Level saved_;
};

// Inherited labels: own labels win over a profile's, an earlier profile over a later one; a
// profile whose labels arrive late, change or go re-evaluates exactly its items, and only the
// matches that depend on it change.
TEST(InheritIndex, InheritedLabelsAndParentChanges) {
  Recorded r;
  r.index.UpdateSelector("env-prod", Sel("env == 'prod'"));
  r.index.UpdateSelector("team-a", Sel("team == 'a'"));
  r.index.UpdateSelector("all", Sel("all()"));

  // Profile p1 is named before its labels exist: only own labels count.
  r.index.UpdateLabels("ep1", uniquelabels::Make(Labels{{"team", "a"}}), Strings{"p1", "p2"});
  EXPECT_EQ(r.Take(), (Strings{"+all/ep1", "+team-a/ep1"}));
  EXPECT_TRUE(r.index.HasParent("p1"));

  r.index.UpdateParentLabels("p1", Labels{{"env", "prod"}, {"team", "b"}});
  EXPECT_EQ(r.Take(), (Strings{"+env-prod/ep1"})) << "own team=a still wins over p1's team=b";

  r.index.UpdateParentLabels("p2", Labels{{"env", "dev"}});
  EXPECT_EQ(r.Take(), Strings{}) << "p1 is named first, so its env wins";

  // Reordering the profiles changes only what depends on which one wins.
  r.index.UpdateLabels("ep1", uniquelabels::Make(Labels{{"team", "a"}}), Strings{"p2", "p1"});
  EXPECT_EQ(r.Take(), (Strings{"-env-prod/ep1"}));

  // A profile nobody names gets a record and fires nothing.
  r.index.UpdateParentLabels("lonely", Labels{{"env", "prod"}});
  EXPECT_EQ(r.Take(), Strings{});
  EXPECT_TRUE(r.index.HasParent("lonely"));
  r.index.DeleteParentLabels("lonely");
  EXPECT_FALSE(r.index.HasParent("lonely"));

  // Deleting p2's labels re-evaluates ep1; p2's record stays while ep1 names it.
  r.index.DeleteParentLabels("p2");
  EXPECT_EQ(r.Take(), (Strings{"+env-prod/ep1"}));
  EXPECT_TRUE(r.index.HasParent("p2"));
  r.index.UpdateLabels("ep1", uniquelabels::Make(Labels{{"team", "a"}}), Strings{"p1"});
  EXPECT_EQ(r.Take(), Strings{});
  EXPECT_FALSE(r.index.HasParent("p2")) << "dropped with its last item, having no labels";
  EXPECT_TRUE(r.index.HasParent("p1"));

  // Deleting the item stops its matches and nothing else; p1 keeps its record for its labels.
  r.index.DeleteLabels("ep1");
  EXPECT_EQ(r.Take(), (Strings{"-all/ep1", "-env-prod/ep1", "-team-a/ep1"}));
  EXPECT_TRUE(r.index.HasParent("p1"));
  EXPECT_OK(r.index.CheckInvariants());
}

// Re-sent selectors and items fire nothing; a changed selector fires only the differences;
// deleting what is not stored fires nothing; an item with no labels and no parents matches
// what an empty label set matches.
TEST(InheritIndex, ResendsChangesAndDeletes) {
  Recorded r;
  r.index.UpdateLabels("a", uniquelabels::Make(Labels{{"x", "1"}}), {});
  r.index.UpdateLabels("b", uniquelabels::Make(Labels{{"x", "2"}}), {});
  r.index.UpdateLabels("empty", uniquelabels::Make(Labels{}), {});
  r.index.UpdateSelector("s", Sel("x == '1'"));
  r.index.UpdateSelector("none-x", Sel("!has(x)"));
  EXPECT_EQ(r.Take(), (Strings{"+none-x/empty", "+s/a"}));

  r.index.UpdateSelector("s", Sel("x=='1'"));  // same canonical text, same unique ID
  r.index.UpdateLabels("a", uniquelabels::Make(Labels{{"x", "1"}}), {});
  r.index.UpdateLabels("empty", uniquelabels::Map(), {});  // nil and empty are the same labels
  EXPECT_EQ(r.Take(), Strings{});

  r.index.UpdateSelector("s", Sel("has(x)"));
  EXPECT_EQ(r.Take(), (Strings{"+s/b"})) << "a still matches, without a callback";
  r.index.UpdateSelector("s", Sel("x == '2'"));
  EXPECT_EQ(r.Take(), (Strings{"-s/a"}));

  r.index.DeleteSelector("unknown");
  r.index.DeleteLabels("unknown");
  r.index.DeleteParentLabels("unknown");
  EXPECT_EQ(r.Take(), Strings{});
  EXPECT_FALSE(r.index.HasParent("unknown"));

  r.index.DeleteSelector("s");
  EXPECT_EQ(r.Take(), (Strings{"-s/b"}));
  EXPECT_EQ(r.index.NumSelectors(), 1u);
  EXPECT_OK(r.index.CheckInvariants());
}

// A parent named twice counts once: the item is matched as with the first occurrence, and
// dropping or deleting it releases the parent record once, with nothing left behind.
TEST(InheritIndex, RepeatedParentIsReleasedOnce) {
  Recorded r;
  r.index.UpdateSelector("s", Sel("env == 'prod'"));
  r.index.UpdateParentLabels("p", Labels{{"env", "prod"}});
  r.index.UpdateLabels("i", uniquelabels::Map(), Strings{"p", "q", "p"});
  EXPECT_EQ(r.Take(), (Strings{"+s/i"}));
  r.index.UpdateLabels("i", uniquelabels::Map(), Strings{"p", "q"});
  EXPECT_EQ(r.Take(), Strings{}) << "the same parents once the repeat is dropped";
  r.index.UpdateLabels("i", uniquelabels::Map(), Strings{"q", "q"});
  EXPECT_EQ(r.Take(), (Strings{"-s/i"}));
  r.index.DeleteParentLabels("p");
  EXPECT_FALSE(r.index.HasParent("p"));
  r.index.DeleteLabels("i");
  EXPECT_EQ(r.index.NumParents(), 0u);
  EXPECT_OK(r.index.CheckInvariants());
  EXPECT_EQ(DedupeParentIDs(Strings{"b", "a", "b", "c", "a"}), (Strings{"b", "a", "c"}));
}

// A null selector is a programming error.
TEST(InheritIndex, NullSelectorPanics) {
  Recorded r;
  EXPECT_THROW(r.index.UpdateSelector("s", nullptr), Panic);
}

// The update handler turns endpoint and profile updates into items and parents; the key is
// the item ID. A value of the wrong type under one of its keys is a programming error.
TEST(InheritIndex, OnUpdateOfEndpointsAndProfiles) {
  absl::flat_hash_set<std::pair<std::string, model::Key>> matches;
  InheritIndex<std::string, model::Key> index(
      [&](const std::string& s, const model::Key& k) { matches.emplace(s, k); },
      [&](const std::string& s, const model::Key& k) { matches.erase({s, k}); });
  index.UpdateSelector("prod-web", Sel("app == 'web' && pnns.env == 'prod'"));

  model::WorkloadEndpointKey wepKey{.hostname = "n", .orchestratorID = "k8s", .workloadID = "prod/w", .endpointID = "eth0"};
  model::HostEndpointKey hepKey{.hostname = "n", .endpointID = "eth1"};
  model::ResourceKey profileKey{.name = "kns.prod", .namespaceName = "", .kind = "Profile"};
  auto update = [](model::Key key, model::Value value) {
    Update u;
    u.key = std::move(key);
    u.value = std::move(value);
    return u;
  };
  model::WorkloadEndpoint wep;
  wep.labels = uniquelabels::Make(Labels{{"app", "web"}});
  wep.profileIDs = Strings{"kns.prod"};
  model::HostEndpoint hep;
  hep.labels = uniquelabels::Make(Labels{{"app", "web"}, {"pnns.env", "prod"}});
  api::Profile profile;
  profile.spec.labelsToApply = Labels{{"pnns.env", "prod"}};

  EXPECT_FALSE(index.OnUpdate(update(wepKey, model::Value::Make(wep))));
  EXPECT_FALSE(index.OnUpdate(update(hepKey, model::Value::Make(hep))));
  EXPECT_EQ(matches.size(), 1u) << "the workload endpoint waits for its profile";
  EXPECT_FALSE(index.OnUpdate(update(profileKey, model::Value::Make(profile))));
  EXPECT_EQ(matches.size(), 2u);
  EXPECT_TRUE(matches.contains({"prod-web", model::Key(wepKey)}));

  EXPECT_FALSE(index.OnUpdate(update(profileKey, model::Value())));
  EXPECT_EQ(matches.size(), 1u);
  EXPECT_FALSE(index.OnUpdate(update(hepKey, model::Value())));
  EXPECT_TRUE(matches.empty());
  EXPECT_FALSE(index.OnUpdate(update(model::TierKey{.name = "t"}, model::Value::Make(model::Tier{}))));
  EXPECT_FALSE(index.OnUpdate(update(model::ResourceKey{.name = "t", .namespaceName = "", .kind = "Tier"},
                                     model::Value::Make(model::Tier{}))));

  EXPECT_THROW(index.OnUpdate(update(wepKey, model::Value::Make(hep))), Panic);
  EXPECT_THROW(index.OnUpdate(update(profileKey, model::Value::Make(wep))), Panic);
  EXPECT_OK(index.CheckInvariants());
}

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
