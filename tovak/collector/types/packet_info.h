#pragma once
// tovak/collector/types/packet_info.h: what a packet source and a connection-tracking source
// deliver to the collector, and the reader interfaces of those sources.
//
//   PacketInfo, RuleHit                  one packet-level observation and the rules it hit
//   ConntrackInfo, ConntrackCounters     one connection-tracking observation and its totals
//   PacketInfoReader, ConntrackInfoReader   a source's queue and its start

#include "lib/std/chans/channel.h"
#include "lib/std/errors/errors.h"
#include "tovak/calc/lookups/rule_id.h"
#include "tovak/collector/types/tuple.h"
#include "tovak/rules/rules.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nerova::tovak::collector::types {

struct RuleHit {
  std::shared_ptr<const calc::RuleID> RuleID{};
  int64_t Hits = 0;
  int64_t Bytes = 0;
};

struct PacketInfo {
  types::Tuple Tuple{};
  types::Tuple PreDNATTuple{};
  bool IsDNAT = false;
  rules::RuleDir Direction = rules::RuleDir::kIngress;
  std::vector<RuleHit> RuleHits{};

  /// "Tuple: {%s}, PreDNATTuple: {%s}, IsDNAT: %t, Direction: %s, RuleHits: %+v".
  std::string String() const;
};

struct ConntrackCounters {
  int64_t Packets = 0;
  int64_t Bytes = 0;

  /// "Packets: %d, Bytes :%d".
  std::string String() const;
  friend bool operator==(const ConntrackCounters&, const ConntrackCounters&) = default;
};

struct ConntrackInfo {
  types::Tuple Tuple{};
  types::Tuple PreDNATTuple{};
  int NatOutgoingPort = 0;
  bool IsDNAT = false;
  bool Expired = false;
  ConntrackCounters Counters{};
  ConntrackCounters ReplyCounters{};

  /// "Tuple: {%s}, PreDNATTuple: {%s}, IsDNAT: %t, Expired: %t, Counters: {%s}, ReplyCounters {%s}".
  std::string String() const;
};

class PacketInfoReader {
 public:
  virtual ~PacketInfoReader() = default;
  virtual stdx::chans::Channel<PacketInfo> PacketInfoChan() = 0;
  virtual Result<void> Start() = 0;
};

class ConntrackInfoReader {
 public:
  virtual ~ConntrackInfoReader() = default;
  /// One batch per element.
  virtual stdx::chans::Channel<std::vector<ConntrackInfo>> ConntrackInfoChan() = 0;
  virtual Result<void> Start() = 0;
};

}  // namespace nerova::tovak::collector::types
