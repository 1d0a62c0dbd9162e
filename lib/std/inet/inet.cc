// lib/std/inet/inet.cc: the address text reader and writer and the prefix-length reader.

#include "lib/std/inet/inet.h"

#include "lib/std/errors/panic.h"
#include "lib/std/hash/encoding.h"

#include <absl/strings/ascii.h>

#include <algorithm>
#include <cstddef>

namespace nerova::stdx::inet {
namespace {

constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Dotted decimal: exactly four fields of 1 to 3 digits, 0 to 255, no leading zeros.
bool ParseIPv4Into(std::string_view text, uint8_t* out) {
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (text.empty() || text.front() != '.') {
        return false;
      }
      text.remove_prefix(1);
    }
    size_t digits = 0;
    int value = 0;
    while (digits < text.size() && absl::ascii_isdigit(text[digits])) {
      if (digits == 3) {
        return false;
      }
      value = value * 10 + (text[digits] - '0');
      ++digits;
    }
    if (digits == 0 || value > 255 || (digits > 1 && text.front() == '0')) {
      return false;
    }
    out[field] = static_cast<uint8_t>(value);
    text.remove_prefix(digits);
  }
  return text.empty();
}

// At most eight groups fit in an address; the reader allocates nothing.
struct Groups {
  std::array<std::string_view, 8> items;
  size_t size = 0;
  bool Empty() const { return size == 0; }
};

// Splits a run of colon-separated groups (no "::" inside) into groups; false when a group
// is empty or there are more than eight.
bool SplitGroups(std::string_view text, Groups& groups) {
  if (text.empty()) {
    return true;
  }
  size_t start = 0;
  while (true) {
    const size_t colon = text.find(':', start);
    const std::string_view group = text.substr(start, colon == std::string_view::npos ? colon : colon - start);
    if (group.empty() || groups.size == groups.items.size()) {
      return false;
    }
    groups.items[groups.size++] = group;
    if (colon == std::string_view::npos) {
      return true;
    }
    start = colon + 1;
  }
}

// One group of hexadecimal digits as a 16-bit value, or -1.
int GroupValue(std::string_view group, GroupDigits digits) {
  if (group.empty() || (digits == GroupDigits::kAtMostFour && group.size() > 4)) {
    return -1;
  }
  int value = 0;
  for (char c : group) {
    const int digit = hash::HexDigitValue(c);
    if (digit < 0) {
      return -1;
    }
    value = value * 16 + digit;
    if (value > 0xffff) {
      return -1;
    }
  }
  return value;
}

// The groups of one side of "::" as bytes; only the text's final group may be a dotted IPv4
// tail (mayEndWithIPv4), taking 32 bits.
bool FillSide(const Groups& groups, bool mayEndWithIPv4, GroupDigits digits, std::array<uint8_t, 16>& bytes,
              size_t& len) {
  for (size_t i = 0; i < groups.size; ++i) {
    const std::string_view group = groups.items[i];
    if (group.find('.') != std::string_view::npos) {
      if (!mayEndWithIPv4 || i + 1 != groups.size || len + 4 > 16 || !ParseIPv4Into(group, bytes.data() + len)) {
        return false;
      }
      len += 4;
      continue;
    }
    const int value = GroupValue(group, digits);
    if (value < 0 || len + 2 > 16) {
      return false;
    }
    bytes[len] = static_cast<uint8_t>(value >> 8);
    bytes[len + 1] = static_cast<uint8_t>(value);
    len += 2;
  }
  return true;
}

// RFC 4291 section 2.2 text: groups of hex digits, "::" at most once standing for one or more
// zero groups, an optional dotted IPv4 tail as the last 32 bits; nothing else (no zone).
bool ParseIPv6Into(std::string_view text, GroupDigits digits, std::array<uint8_t, 16>& out) {
  Groups head;
  Groups tail;
  const size_t ellipsis = text.find("::");
  if (ellipsis == std::string_view::npos) {
    if (!SplitGroups(text, head)) {
      return false;
    }
  } else {
    const std::string_view after = text.substr(ellipsis + 2);
    if (after.find("::") != std::string_view::npos) {
      return false;
    }
    if (!SplitGroups(text.substr(0, ellipsis), head) || !SplitGroups(after, tail)) {
      return false;
    }
  }
  // "1.2.3.4::" is refused: the tail must end the text.
  const bool headFinal = ellipsis == std::string_view::npos;
  const bool tailFinal = ellipsis != std::string_view::npos && !tail.Empty();

  std::array<uint8_t, 16> headBytes{};
  std::array<uint8_t, 16> tailBytes{};
  size_t headLen = 0;
  size_t tailLen = 0;
  if (!FillSide(head, headFinal, digits, headBytes, headLen) ||
      !FillSide(tail, tailFinal, digits, tailBytes, tailLen)) {
    return false;
  }
  if (ellipsis == std::string_view::npos) {
    if (headLen != 16) {
      return false;
    }
    out = headBytes;
    return true;
  }
  // "::" stands for at least one zero group.
  if (headLen + tailLen > 14) {
    return false;
  }
  out.fill(0);
  std::copy(headBytes.begin(), headBytes.begin() + headLen, out.begin());
  std::copy(tailBytes.begin(), tailBytes.begin() + tailLen, out.end() - tailLen);
  return true;
}

std::string IPv4Text(std::span<const uint8_t> b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

// RFC 5952: the longest run of two or more zero groups (the first on a tie) becomes "::".
std::string IPv6Text(std::span<const uint8_t> b) {
  std::array<unsigned, 8> groups{};
  for (size_t i = 0; i < 8; ++i) {
    groups[i] = (unsigned(b[2 * i]) << 8) | b[2 * i + 1];
  }
  int bestStart = -1;
  int bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) {
      ++j;
    }
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') {
      out.push_back(':');
    }
    const unsigned g = groups[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (g >> shift) & 0xf;
      if (digit != 0 || started || shift == 0) {
        out.push_back(kDigits[digit]);
        started = true;
      }
    }
  }
  return out;
}

}  // namespace

std::optional<Address> ParseAddress(std::string_view text, GroupDigits digits) {
  Address address;
  if (text.find(':') == std::string_view::npos) {
    std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), address.bytes.begin());
    if (!ParseIPv4Into(text, address.bytes.data() + 12)) {
      return std::nullopt;
    }
    address.writtenAsIPv4 = true;
    return address;
  }
  if (!ParseIPv6Into(text, digits, address.bytes)) {
    return std::nullopt;
  }
  return address;
}

std::string AddressText(std::span<const uint8_t> bytes) {
  if (bytes.size() == 4) {
    return IPv4Text(bytes);
  }
  if (bytes.size() != 16) {
    throw errors::Panic("inet::AddressText: " + std::to_string(bytes.size()) + " bytes are not an address");
  }
  if (std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), bytes.begin())) {
    return IPv4Text(bytes.subspan(12));
  }
  return IPv6Text(bytes);
}

std::optional<int> ParsePrefixLength(std::string_view text, int max, LeadingZeros zeros) {
  if (text.empty() || (zeros == LeadingZeros::kRefused && text.size() > 1 && text.front() == '0')) {
    return std::nullopt;
  }
  int64_t value = 0;
  for (char c : text) {
    if (!absl::ascii_isdigit(c)) {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
    if (value > max) {
      return std::nullopt;
    }
  }
  return static_cast<int>(value);
}

std::optional<Prefix> ParsePrefix(std::string_view text, LeadingZeros zeros, GroupDigits digits) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    return std::nullopt;
  }
  std::optional<Address> address = ParseAddress(text.substr(0, slash), digits);
  if (!address) {
    return std::nullopt;
  }
  const std::optional<int> length = ParsePrefixLength(text.substr(slash + 1), address->writtenAsIPv4 ? 32 : 128, zeros);
  if (!length) {
    return std::nullopt;
  }
  return Prefix{*address, *length};
}

}  // namespace nerova::stdx::inet
