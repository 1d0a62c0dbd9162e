#include "platform/cni/ip.h"

#include "lib/std/hash/encoding.h"

#include <algorithm>

namespace nerova::platform::cni {
namespace {

constexpr std::array<uint8_t, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};


// Four dotted decimal octets, each without leading zeros; writes them to out.
bool ParseV4(std::string_view text, uint8_t* out) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (text.empty() || text.front() != '.') {
        return false;
      }
      text.remove_prefix(1);
    }
    size_t digits = 0;
    int value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      if (digits > 0 && text[0] == '0') {
        return false;
      }
      value = value * 10 + (text[digits] - '0');
      if (value > 255) {
        return false;
      }
      ++digits;
    }
    if (digits == 0) {
      return false;
    }
    out[i] = static_cast<uint8_t>(value);
    text.remove_prefix(digits);
  }
  return text.empty();
}

bool ParseV6(std::string_view text, std::array<uint8_t, 16>& out) {
  int ellipsis = -1;
  size_t at = 0;
  if (text.size() >= 2 && text[0] == ':' && text[1] == ':') {
    ellipsis = 0;
    text.remove_prefix(2);
    if (text.empty()) {
      out.fill(0);
      return true;
    }
  }
  while (at < 16) {
    size_t n = 0;
    unsigned value = 0;
    // Any number of digits (leading zeros included) as long as the group fits 16 bits.
    while (n < text.size() && stdx::hash::HexDigitValue(text[n]) >= 0) {
      value = value * 16 + static_cast<unsigned>(stdx::hash::HexDigitValue(text[n]));
      ++n;
      if (value > 0xffff) {
        return false;
      }
    }
    if (n == 0) {
      return false;
    }
    if (n < text.size() && text[n] == '.') {
      // An IPv4 tail takes the last four bytes.
      if (ellipsis < 0 && at != 12) {
        return false;
      }
      if (at + 4 > 16 || !ParseV4(text, out.data() + at)) {
        return false;
      }
      at += 4;
      text = {};
      break;
    }
    out[at] = static_cast<uint8_t>(value >> 8);
    out[at + 1] = static_cast<uint8_t>(value);
    at += 2;
    text.remove_prefix(n);
    if (text.empty()) {
      break;
    }
    if (text.front() != ':' || text.size() == 1) {
      return false;
    }
    text.remove_prefix(1);
    if (text.front() == ':') {
      if (ellipsis >= 0) {
        return false;
      }
      ellipsis = static_cast<int>(at);
      text.remove_prefix(1);
      if (text.empty()) {
        break;
      }
    }
  }
  if (!text.empty()) {
    return false;
  }
  if (at < 16) {
    if (ellipsis < 0) {
      return false;
    }
    const size_t moved = at - static_cast<size_t>(ellipsis);
    std::copy_backward(out.begin() + ellipsis, out.begin() + static_cast<long>(at), out.end());
    std::fill(out.begin() + ellipsis, out.end() - static_cast<long>(moved), 0);
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one group
  }
  return true;
}

}  // namespace

bool Address::IsV4() const { return std::equal(kV4Prefix.begin(), kV4Prefix.end(), bytes.begin()); }

std::string Address::String() const {
  if (IsV4()) {
    return std::to_string(bytes[12]) + "." + std::to_string(bytes[13]) + "." + std::to_string(bytes[14]) + "." +
           std::to_string(bytes[15]);
  }
  // The longest run of two or more zero groups (the first of equal runs) becomes "::".
  int bestStart = -1;
  int bestLength = 0;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && bytes[2 * j] == 0 && bytes[2 * j + 1] == 0) {
      ++j;
    }
    if (j - i >= 2 && j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLength - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') {
      out += ':';
    }
    const unsigned group = (static_cast<unsigned>(bytes[2 * i]) << 8) | bytes[2 * i + 1];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (group >> shift) & 0xf;
      if (digit != 0 || started || shift == 0) {
        out += kHex[digit];
        started = true;
      }
    }
  }
  return out;
}

std::optional<Address> ParseAddress(std::string_view text) {
  Address address;
  if (text.find(':') == std::string_view::npos) {
    std::copy(kV4Prefix.begin(), kV4Prefix.end(), address.bytes.begin());
    if (!ParseV4(text, address.bytes.data() + 12)) {
      return std::nullopt;
    }
    return address;
  }
  if (!ParseV6(text, address.bytes)) {
    return std::nullopt;
  }
  return address;
}

std::string Cidr::String() const { return address.String() + "/" + std::to_string(prefix); }

std::optional<Cidr> ParseCidr(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view addressText = text.substr(0, slash);
  const std::string_view prefixText = text.substr(slash + 1);
  const bool v4Notation = addressText.find(':') == std::string_view::npos;
  auto address = ParseAddress(addressText);
  if (!address || prefixText.empty()) {
    return std::nullopt;
  }
  // Leading zeros are allowed ("/024"), as Go's parser allows them.
  int prefix = 0;
  for (char c : prefixText) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    prefix = std::min(prefix * 10 + (c - '0'), 1000);
  }
  const int bits = v4Notation ? 32 : 128;
  if (prefix > bits) {
    return std::nullopt;
  }
  // An IPv4 address written in IPv6 notation counts only the mask bits over its IPv4 part.
  if (!v4Notation && address->IsV4()) {
    prefix = std::max(0, prefix - 96);
  }
  return Cidr{*address, prefix};
}

}  // namespace nerova::platform::cni
