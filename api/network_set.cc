#include "api/network_set.h"

#include <cstddef>

namespace nerova::api::internal {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A decimal number without leading zeros, at most max.
bool IsDecimal(std::string_view text, int max) {
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) {
    return false;
  }
  int value = 0;
  for (char c : text) {
    if (!IsDigit(c)) {
      return false;
    }
    value = value * 10 + (c - '0');
  }
  return value <= max;
}

bool IsIPv4(std::string_view text) {
  for (int part = 0; part < 4; ++part) {
    const size_t dot = text.find('.');
    const bool last = part == 3;
    if (last != (dot == std::string_view::npos)) {
      return false;
    }
    if (!IsDecimal(text.substr(0, dot), 255)) {
      return false;
    }
    text = last ? std::string_view() : text.substr(dot + 1);
  }
  return true;
}

// Counts the 16-bit groups of one side of "::" (an IPv4 tail counting as two, allowed only when
// ipv4Tail); false when a group is malformed.
bool CountGroups(std::string_view text, bool ipv4Tail, int& groups) {
  groups = 0;
  if (text.empty()) {
    return true;
  }
  while (true) {
    const size_t colon = text.find(':');
    const std::string_view group = text.substr(0, colon);
    if (colon == std::string_view::npos && ipv4Tail && group.find('.') != std::string_view::npos) {
      groups += 2;
      return IsIPv4(group);
    }
    if (group.empty() || group.size() > 4) {
      return false;
    }
    for (char c : group) {
      if (!IsHex(c)) {
        return false;
      }
    }
    ++groups;
    if (colon == std::string_view::npos) {
      return true;
    }
    text = text.substr(colon + 1);
  }
}

bool IsIPv6(std::string_view text) {
  const size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    int groups = 0;
    return CountGroups(text, true, groups) && groups == 8;
  }
  const std::string_view head = text.substr(0, gap);
  const std::string_view tail = text.substr(gap + 2);
  int headGroups = 0;
  int tailGroups = 0;
  if (!CountGroups(head, false, headGroups) || !CountGroups(tail, true, tailGroups)) {
    return false;
  }
  return headGroups + tailGroups <= 7;
}

}  // namespace

bool IsIPOrCIDRText(std::string_view text) {
  const size_t slash = text.find('/');
  const std::string_view address = text.substr(0, slash);
  const bool v4 = address.find(':') == std::string_view::npos;
  if (v4 ? !IsIPv4(address) : !IsIPv6(address)) {
    return false;
  }
  if (slash == std::string_view::npos) {
    return true;
  }
  return IsDecimal(text.substr(slash + 1), v4 ? 32 : 128);
}

bool AllIPOrCIDR(const std::optional<std::vector<std::string>>& nets) {
  if (!nets) {
    return true;
  }
  for (const std::string& net : *nets) {
    if (!IsIPOrCIDRText(net)) {
      return false;
    }
  }
  return true;
}

}  // namespace nerova::api::internal
