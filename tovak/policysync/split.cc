/*
 * Cuts IP-set messages that may be too long into envelopes within the member bound. Both entry
 * points own their message: Pieces moves the member texts out of it, and Fill moves them on into
 * new protobuf messages. The id and type are untouched by that, so they can still be read for the
 * envelopes afterwards. Callers must keep the order of the returned vector for a full update,
 * since the later deltas only add to the set that the first envelope starts.
 */
#include "tovak/policysync/split.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

namespace nerova::tovak::policysync {

namespace {

using Members = google::protobuf::RepeatedPtrField<std::string>;
using Piece = std::vector<std::string>;

// members cut into consecutive pieces of kMaxMembersPerMessage, the last holding the rest; an
// empty list gives one empty piece. The texts are moved out of members.
std::vector<Piece> Pieces(Members& members) {
  std::vector<Piece> pieces;
  const size_t n = static_cast<size_t>(members.size());
  // The pieces.empty() test lets an empty list through once, giving its single empty piece. With n
  // = 82200 the loop stops after one piece, as start then equals n; with 82201 a second piece
  // covers just index 82200.
  for (size_t start = 0; start < n || pieces.empty(); start += kMaxMembersPerMessage) {
    const size_t end = std::min(n, start + kMaxMembersPerMessage);
    Piece piece;
    piece.reserve(end - start);
    for (size_t i = start; i < end; ++i) {
      piece.push_back(std::move(*members.Mutable(static_cast<int>(i))));
    }
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

void Fill(Members& out, Piece&& piece) {
  out.Reserve(static_cast<int>(piece.size()));
  for (std::string& member : piece) {
    out.Add(std::move(member));
  }
}

}  // namespace

std::vector<ToDataplanePtr> SplitIPSetUpdate(pb::IPSetUpdate update) {
  std::vector<Piece> pieces = Pieces(*update.mutable_members());
  std::vector<ToDataplanePtr> out;
  out.reserve(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    auto msg = std::make_shared<pb::ToDataplane>();
    if (i == 0) {
      pb::IPSetUpdate* first = msg->mutable_ipset_update();
      first->set_id(update.id());
      first->set_type(update.type());
      Fill(*first->mutable_members(), std::move(pieces[i]));
    } else {
      pb::IPSetDeltaUpdate* more = msg->mutable_ipset_delta_update();
      more->set_id(update.id());
      Fill(*more->mutable_added_members(), std::move(pieces[i]));
    }
    out.push_back(std::move(msg));
  }
  return out;
}

std::vector<ToDataplanePtr> SplitIPSetDeltaUpdate(pb::IPSetDeltaUpdate delta) {
  std::vector<Piece> added = Pieces(*delta.mutable_added_members());
  std::vector<Piece> removed = Pieces(*delta.mutable_removed_members());
  std::vector<ToDataplanePtr> out;
  size_t nextAdded = 0;  // additions go first piece first, removals from the back
  // Pieces never returns an empty vector, so even an empty delta gets one message. The loop ends
  // because each round uses up an addition piece while any remain, and after that a removal piece
  // always fits.
  while (nextAdded < added.size() || !removed.empty()) {
    auto msg = std::make_shared<pb::ToDataplane>();
    pb::IPSetDeltaUpdate* piece = msg->mutable_ipset_delta_update();
    piece->set_id(delta.id());
    if (nextAdded < added.size()) {
      Fill(*piece->mutable_added_members(), std::move(added[nextAdded++]));
    }
    // This has to follow the Fill above, as it counts the additions already in the message. For
    // (90000, 10000), 82200 + 10000 is too many, so the removals wait for the next round, where
    // 7800 + 10000 fits.
    if (!removed.empty() &&
        static_cast<size_t>(piece->added_members_size()) + removed.back().size() <= kMaxMembersPerMessage) {
      Fill(*piece->mutable_removed_members(), std::move(removed.back()));
      removed.pop_back();
    }
    out.push_back(std::move(msg));
  }
  return out;
}

}  // namespace nerova::tovak::policysync
