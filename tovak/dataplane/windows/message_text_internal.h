#pragma once
// tovak/dataplane/windows/message_text_internal.h: how the managers log the messages they get.
// Included only by tovak/dataplane/windows/*.cc.

#include "platform/log/log.h"

#include <google/protobuf/message.h>

namespace nerova::tovak::dataplane::windows::internal {

/// m in the protobuf text form on one line, for a log field.
inline platform::log::Stringer Text(const google::protobuf::Message& m) {
  return platform::log::Stringer{m.ShortDebugString()};
}

}  // namespace nerova::tovak::dataplane::windows::internal
