// IP-set messages cut at 82,200 members: full updates and deltas, by the Part's table.

#include "tovak/policysync/split.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace nerova::tovak::policysync {
namespace {

// Numbered texts such as "m0" and "m1" are all distinct, so comparing whole lists reveals a member
// that was lost, doubled or moved.
std::vector<std::string> Members(const std::string& prefix, size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(prefix + std::to_string(i));
  }
  return out;
}

// A full update gives an IPSetUpdate of the first piece, then deltas adding the rest, in order.
TEST(SplitIPSetUpdate, CutsAtTheBound) {
  struct Row {
    size_t members;
    std::vector<size_t> pieces;
  };
  // The rows cover an empty list, a single member, the exact bound, one member over it, and three
  // pieces: 200000 - 2 * 82200 leaves 35600.
  const Row rows[] = {{0, {0}}, {1, {1}}, {82200, {82200}}, {82201, {82200, 1}}, {200000, {82200, 82200, 35600}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.members);
    pb::IPSetUpdate update;
    update.set_id("s:a");
    update.set_type(pb::IPSetUpdate::IP_AND_PORT);
    const std::vector<std::string> members = Members("m", row.members);
    update.mutable_members()->Assign(members.begin(), members.end());
    // update is passed as an lvalue, so the splitter empties its own copy. The expected texts are
    // in members either way.
    const std::vector<ToDataplanePtr> out = SplitIPSetUpdate(update);
    // A fatal check, because row.pieces[i] below would be read out of range if there were more
    // messages than expected.
    ASSERT_EQ(out.size(), row.pieces.size());
    std::vector<std::string> joined;
    for (size_t i = 0; i < out.size(); ++i) {
      if (i == 0) {
        // Reading a oneof member that is not set gives a default instance, so the kind is checked
        // before its fields.
        ASSERT_TRUE(out[i]->has_ipset_update());
        EXPECT_EQ(out[i]->ipset_update().id(), "s:a");
        EXPECT_EQ(out[i]->ipset_update().type(), pb::IPSetUpdate::IP_AND_PORT);
        EXPECT_EQ(out[i]->ipset_update().members_size(), row.pieces[i]);
        joined.insert(joined.end(), out[i]->ipset_update().members().begin(), out[i]->ipset_update().members().end());
      } else {
        ASSERT_TRUE(out[i]->has_ipset_delta_update());
        EXPECT_EQ(out[i]->ipset_delta_update().id(), "s:a");
        EXPECT_EQ(out[i]->ipset_delta_update().added_members_size(), row.pieces[i]);
        EXPECT_EQ(out[i]->ipset_delta_update().removed_members_size(), 0);
        joined.insert(joined.end(), out[i]->ipset_delta_update().added_members().begin(),
                      out[i]->ipset_delta_update().added_members().end());
      }
      // Splitting leaves the envelope's sequence number at its default.
      EXPECT_EQ(out[i]->sequence_number(), 0u);
    }
    EXPECT_EQ(joined, members) << "the pieces keep the members in order";
  }
}

// A delta: additions first piece first, removals last piece first, a removal piece sharing a
// message when the two fit together.
TEST(SplitIPSetDeltaUpdate, FollowsTheTable) {
  struct Row {
    // Input sizes first; each pair in messages is then the added and removed count of one
    // envelope, in sending order.
    size_t added, removed;
    std::vector<std::pair<size_t, size_t>> messages;
  };
  // The close cases turn on the sum: 40000 + 42200 is exactly 82200 and shares a message, while
  // 42201 removals make it one too many. A full piece of 82200 additions leaves no room for even
  // one removal. For 100000 removals the short rest of 17800 comes out first, since removal pieces
  // are taken from the back.
  const Row rows[] = {
      {0, 0, {{0, 0}}},
      {10, 0, {{10, 0}}},
      {82200, 1, {{82200, 0}, {0, 1}}},
      {50000, 50000, {{50000, 0}, {0, 50000}}},
      {100000, 0, {{82200, 0}, {17800, 0}}},
      {0, 100000, {{0, 17800}, {0, 82200}}},
      {90000, 10000, {{82200, 0}, {7800, 10000}}},
      {40000, 42200, {{40000, 42200}}},
      {40000, 42201, {{40000, 0}, {0, 42201}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.added << "," << row.removed);
    pb::IPSetDeltaUpdate delta;
    delta.set_id("s:b");
    // Different prefixes make a removal that ended up among the additions show in the final
    // comparison.
    const std::vector<std::string> added = Members("a", row.added);
    const std::vector<std::string> removed = Members("r", row.removed);
    delta.mutable_added_members()->Assign(added.begin(), added.end());
    delta.mutable_removed_members()->Assign(removed.begin(), removed.end());
    const std::vector<ToDataplanePtr> out = SplitIPSetDeltaUpdate(delta);
    ASSERT_EQ(out.size(), row.messages.size());
    std::vector<std::string> allAdded;
    for (size_t i = 0; i < out.size(); ++i) {
      // Unlike a full update, a delta has no special first envelope: the first one is a delta too.
      ASSERT_TRUE(out[i]->has_ipset_delta_update());
      const pb::IPSetDeltaUpdate& piece = out[i]->ipset_delta_update();
      EXPECT_EQ(piece.id(), "s:b");
      EXPECT_EQ(static_cast<size_t>(piece.added_members_size()), row.messages[i].first) << "message " << i;
      EXPECT_EQ(static_cast<size_t>(piece.removed_members_size()), row.messages[i].second) << "message " << i;
      allAdded.insert(allAdded.end(), piece.added_members().begin(), piece.added_members().end());
    }
    // Only the additions are compared by text. Removal pieces arrive last first, so joining them
    // as sent would not give back the input order; their counts are checked above.
    EXPECT_EQ(allAdded, added);
  }
}

}  // namespace
}  // namespace nerova::tovak::policysync
