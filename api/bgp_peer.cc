#include "api/bgp_peer.h"

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nerova::api {
namespace {

// The longest text either address family can hold, with room to spare; longer input is refused
// before it is copied.
constexpr size_t kMaxAddressText = 64;

// inet_pton reads a C string, so a NUL inside the text would end the address early and let
// whatever follows it pass unseen: such text is refused first.
bool ParsesAs(int family, std::string_view text) {
  if (text.empty() || text.size() > kMaxAddressText || text.find('\0') != std::string_view::npos) {
    return false;
  }
  const std::string copy(text);
  unsigned char buffer[16];
  return inet_pton(family, copy.c_str(), buffer) == 1;
}

bool IsIPv4(std::string_view text) { return ParsesAs(AF_INET, text); }
bool IsIPv6(std::string_view text) { return ParsesAs(AF_INET6, text); }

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
