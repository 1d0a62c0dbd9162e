#pragma once
// tovak/policysync/split.h: IP-set messages cut into pieces a policy-sync client can take.
//
//   ToDataplanePtr          one envelope, shared read-only by every client queue it is put on
//   kMaxMembersPerMessage   82200: no piece carries more members than this, in all
//   SplitIPSetUpdate        a full update: an IPSetUpdate with the first piece, then one
//                           IPSetDeltaUpdate adding each further piece (Go: splitIPSetUpdate)
//   SplitIPSetDeltaUpdate   a delta: additions first piece first, removals last piece first,
//                           a removal piece joining an addition piece when both fit
//                           (Go: splitIPSetDeltaUpdate)
//
//   SplitIPSetUpdate(update with 82201 members);   // IPSetUpdate of 82200, delta adding 1
//   SplitIPSetDeltaUpdate(delta of (90000, 10000)); // (82200, 0), (7800, 10000)
//
// Each piece keeps the members in the order of the given list; an empty list gives one empty
// message. Everything here may be called from any thread.

#include "tovak/proto/messages.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace nerova::tovak::policysync {

using ToDataplanePtr = std::shared_ptr<const pb::ToDataplane>;

inline constexpr size_t kMaxMembersPerMessage = 82200;

/// The envelopes of a full update (taken by value: pass an rvalue to move the members out).
std::vector<ToDataplanePtr> SplitIPSetUpdate(pb::IPSetUpdate update);
/// The envelopes of a delta (taken by value, as SplitIPSetUpdate).
std::vector<ToDataplanePtr> SplitIPSetDeltaUpdate(pb::IPSetDeltaUpdate delta);

}  // namespace nerova::tovak::policysync
