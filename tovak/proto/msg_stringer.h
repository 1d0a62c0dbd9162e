#pragma once
// tovak/proto/msg_stringer.h: a log field that prints a dataplane message, and only when the
// line holding it is written.
//
//   log::WithField("msg", proto::MsgStringer{msg}).Info("Received message");
//
// Below debug level a big IP set is cut to its first ten members: an IPSetUpdate with ten
// or more members prints as
//   id:"s:abc" members(12):[]string{"10.0.0.1/32", ...}(truncated)
// and an IPSetDeltaUpdate with ten or more added or removed members as
//   id:"s:abc" addedMembers(3):[]string{...}(truncated) removedMembers(12):[]string{...}(truncated)
// (both lists marked, the short one too). Every other message, and every message at debug
// or trace, prints its one-line text form; no message prints "<nil>".
//
// The level is read when the text is built. Safe from any thread: the message is shared
// read-only.

#include <google/protobuf/message.h>

#include <memory>
#include <string>

namespace nerova::tovak::proto {

struct MsgStringer {
  /// platform/log renders the field only for lines that are written.
  static constexpr bool kFormatWhenWritten = true;

  std::shared_ptr<const google::protobuf::Message> msg;

  std::string String() const;
};

}  // namespace nerova::tovak::proto
