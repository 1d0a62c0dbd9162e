/*
 * Creates flows with their nested messages in place and turns enumeration numbers into text.
 */
#include "lumivale/proto/messages.h"

namespace nerova::lumivale::proto {

std::unique_ptr<pb::Flow> NewFlow() {
  auto flow = std::make_unique<pb::Flow>();
  // The mutable accessors create what they return, so both messages count as set and are
  // serialized even while empty.
  flow->mutable_key()->mutable_policies();
  return flow;
}

std::string EnumText(const google::protobuf::EnumDescriptor& type, int value) {
  const google::protobuf::EnumValueDescriptor* named = type.FindValueByNumber(value);
  return named != nullptr ? named->name() : std::to_string(value);
}

}  // namespace nerova::lumivale::proto
