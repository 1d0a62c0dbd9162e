#include "api/bgp_peer.h"

#include "lib/std/inet/inet.h"
#include "lib/std/json/json.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace nerova::api {
namespace {

// Dotted IPv4 text, and IPv6 text (IPv4-mapped text included), as two separate families.
bool ParsesAs(bool ipv4, std::string_view text) {
  const std::optional<stdx::inet::Address> address = stdx::inet::ParseAddress(text);
  return address && address->writtenAsIPv4 == ipv4;
}

bool IsIPv4(std::string_view text) { return ParsesAs(true, text); }
bool IsIPv6(std::string_view text) { return ParsesAs(false, text); }

// 1 to 5 ASCII digits with a value from 1 to 65535.
bool IsPort(std::string_view text) {
  if (text.empty() || text.size() > 5) {
    return false;
  }
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

bool IsDigitsAndDots(std::string_view text) {
  for (char c : text) {
    if ((c < '0' || c > '9') && c != '.') {
      return false;
    }
  }
  return true;
}

}  // namespace

bool IsValidBGPPeerIP(std::string_view text) {
  if (text.empty() || IsIPv4(text) || IsIPv6(text)) {
    return true;
  }
  if (text.front() == '[') {
    const size_t close = text.find("]:");
    return close != std::string_view::npos && IsIPv6(text.substr(1, close - 1)) && IsPort(text.substr(close + 2));
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return false;
  }
  const std::string_view host = text.substr(0, colon);
  return IsDigitsAndDots(host) && IsIPv4(host) && IsPort(text.substr(colon + 1));
}

}  // namespace nerova::api

// Each record's codec, compiled here once for every file that reads or writes the record.
NEROVA_JSON_CODEC_DEFINE(nerova::api::BGPPeerSpec);
NEROVA_JSON_CODEC_DEFINE(nerova::api::BGPPeer);
NEROVA_JSON_CODEC_DEFINE(nerova::api::BGPPeerList);
