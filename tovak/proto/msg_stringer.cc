#include "tovak/proto/msg_stringer.h"

#include "lib/std/gofmt/format.h"
#include "platform/log/log.h"
#include "tovak/proto/messages.h"

#include <algorithm>
#include <vector>

namespace nerova::tovak::proto {

namespace {

// Sets this big or bigger are cut in log lines below debug level.
constexpr int kLoggedMembers = 10;

// The first kLoggedMembers members, to print as Go's %#v prints a list of texts. A copy rather
// than a view of the repeated field: clang's ranges do not accept the field's iterators.
std::vector<std::string> Head(const google::protobuf::RepeatedPtrField<std::string>& members) {
  return std::vector<std::string>(members.begin(), members.begin() + std::min(members.size(), kLoggedMembers));
}

}  // namespace

std::string MsgStringer::String() const {
  if (msg == nullptr) {
    return "<nil>";
  }
  if (!platform::log::IsLevelEnabled(platform::log::Level::kDebug)) {
    if (const auto* deltaPtr = dynamic_cast<const pb::IPSetDeltaUpdate*>(msg.get()); deltaPtr != nullptr) {
      const pb::IPSetDeltaUpdate& delta = *deltaPtr;
      if (delta.added_members_size() >= kLoggedMembers || delta.removed_members_size() >= kLoggedMembers) {
        return stdx::gofmt::Sprintf("id:%#v addedMembers(%d):%#v(truncated) removedMembers(%d):%#v(truncated)",
                                    delta.id(), delta.added_members_size(), Head(delta.added_members()),
                                    delta.removed_members_size(), Head(delta.removed_members()));
      }
    } else if (const auto* updatePtr = dynamic_cast<const pb::IPSetUpdate*>(msg.get()); updatePtr != nullptr) {
      const pb::IPSetUpdate& update = *updatePtr;
      if (update.members_size() >= kLoggedMembers) {
        return stdx::gofmt::Sprintf("id:%#v members(%d):%#v(truncated)", update.id(), update.members_size(),
                                    Head(update.members()));
      }
    }
  }
  return msg->ShortDebugString();
}

}  // namespace nerova::tovak::proto
