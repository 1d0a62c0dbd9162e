/*
 * Renders packet and connection-tracking observations as one-line texts, each built from the
 * String methods of the tuples, counters and rule IDs inside.
 */
#include "tovak/collector/types/packet_info.h"

namespace nerova::tovak::collector::types {

namespace {
const char* Bool(bool b) { return b ? "true" : "false"; }
}  // namespace

std::string PacketInfo::String() const {
  std::string hits = "[";
  for (size_t i = 0; i < RuleHits.size(); ++i) {
    const RuleHit& h = RuleHits[i];
    // The std::string around the opening literal is needed because two C string pointers cannot be
    // added. Two hits read "[{RuleID:... Hits:1 Bytes:60} {RuleID:... Hits:2 Bytes:90}]", and a
    // null rule ID prints as "<nil>".
    hits += (i ? " " : "") + std::string("{RuleID:") + (h.RuleID ? h.RuleID->String() : "<nil>") +
            " Hits:" + std::to_string(h.Hits) + " Bytes:" + std::to_string(h.Bytes) + "}";
  }
  hits += "]";
  return "Tuple: {" + Tuple.String() + "}, PreDNATTuple: {" + PreDNATTuple.String() + "}, IsDNAT: " + Bool(IsDNAT) +
         ", Direction: " + std::string(rules::String(Direction)) + ", RuleHits: " + hits;
}

std::string ConntrackCounters::String() const {
  return "Packets: " + std::to_string(Packets) + ", Bytes :" + std::to_string(Bytes);
}

std::string ConntrackInfo::String() const {
  return "Tuple: {" + Tuple.String() + "}, PreDNATTuple: {" + PreDNATTuple.String() + "}, IsDNAT: " + Bool(IsDNAT) +
         ", Expired: " + Bool(Expired) + ", Counters: {" + Counters.String() + "}, ReplyCounters {" +
         ReplyCounters.String() + "}";
}

}  // namespace nerova::tovak::collector::types
