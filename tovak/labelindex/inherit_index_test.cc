#include "tovak/labelindex/inherit_index.h"

#include "lib/std/errors/panic.h"
#include "lib/std/uniquelabels/map.h"
#include "tests/support/results.h"
#include "tovak/labelindex/inherit_index_testing.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace nerova::tovak::labelindex {
namespace {

namespace uniquelabels = stdx::uniquelabels;
using Labels = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;
using testing::Recorded;
using testing::Sel;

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

}  // namespace
}  // namespace nerova::tovak::labelindex
