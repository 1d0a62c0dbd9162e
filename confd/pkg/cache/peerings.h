#pragma once
// confd/pkg/cache/peerings.h: one computed BGP peering as the routing templates read it, and the
// peer address parsing the peering computation shares.
//
//   PeerRecord peer{.peerIP = "192.0.2.1", .asNum = 64512};
//   EncodePeerRecord(peer);   // {"ip":"192.0.2.1","as_num":"64512",...,"password":null,...}

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerova::confd::cache {

/// One peering; every field is written, in this order.
struct PeerRecord {
  std::string peerIP;
  uint32_t asNum = 0;
  uint32_t localASNum = 0;
  std::string rrClusterID;
  std::optional<std::string> password;
  std::string sourceAddr;
  std::string restartTime;
  std::string keepaliveTime;
  uint16_t port = 0;
  bool keepNextHop = false;
  bool nerovaNode = false;
  int32_t numAllowLocalAS = 0;
  uint8_t ttlSecurity = 0;
  std::optional<std::vector<std::string>> filters;
  std::string reachableBy;
  bool passiveMode = false;
  bool localBGPPeer = false;
  std::string nextHopMode;
};

/// The record's JSON text, byte for byte as the templates expect it ("null" for no password
/// and no filters).
std::string EncodePeerRecord(const PeerRecord& peer);

/// The record for logs: every field, the password shown as "<redacted>" when there is one.
std::string DescribePeerRecord(const PeerRecord& peer);

/// The address text and port of a peer address ("192.0.2.1", "192.0.2.1:179",
/// "[fd00::1]:179"); the whole text with port 0 when there is no port or it does not parse.
std::pair<std::string, uint16_t> ParseIPPort(std::string_view ipPort);

}  // namespace nerova::confd::cache
