// lib/net/mac.cc: the text and JSON forms of hardware addresses.

#include "lib/net/mac.h"

#include "lib/net/ip.h"
#include "lib/std/errors/panic.h"
#include "lib/std/hash/encoding.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/json/reader.h"

#include <algorithm>

namespace nerova::net {
namespace {

// Converts hardware addresses between raw bytes, text and JSON, with MAC as the inline value in
// the middle. ParseMAC looks at where the first separator stands to choose a group width;
// ParseGroups then checks the layout, decodes the digits and builds the value through FromBytes.
// JSON decoding goes through ParseMAC, while JSON encoding and Go-style printing both use
// String(), so output is in the lower-case colon form whichever form was read.
bool ValidLength(size_t bytes) { return bytes == 6 || bytes == 8 || bytes == 20; }

// Groups of groupDigits hex digits, each followed by separator except the last.
bool ParseGroups(std::string_view text, size_t groupDigits, char separator, MAC& out) {
  const size_t stride = groupDigits + 1;
  // A text of n groups has n * stride - 1 characters, so adding one must give a multiple of the
  // stride. For "00:1a:2b:3c:4d:5e", 17 + 1 = 18 gives 6 groups and 6 bytes; a trailing separator
  // makes it 19, which is refused.
  if ((text.size() + 1) % stride != 0) {
    return false;
  }
  const size_t groups = (text.size() + 1) / stride;
  const size_t bytes = groups * groupDigits / 2;
  if (!ValidLength(bytes)) {
    return false;
  }
  std::array<uint8_t, kMaxMACLen> buffer{};
  size_t n = 0;
  for (size_t g = 0; g < groups; ++g) {
    const size_t start = g * stride;
    // The last group has no separator after it, so testing g first keeps the index inside the
    // text.
    if (g + 1 < groups && text[start + groupDigits] != separator) {
      return false;
    }
    for (size_t d = 0; d < groupDigits; d += 2) {
      const int high = stdx::hash::HexDigitValue(text[start + d]);
      const int low = stdx::hash::HexDigitValue(text[start + d + 1]);
      if (high < 0 || low < 0) {
        return false;
      }
      buffer[n++] = static_cast<uint8_t>(high * 16 + low);
    }
  }
  out = MAC::FromBytes(std::span(buffer.data(), n));
  return true;
}

}  // namespace

MAC MAC::FromBytes(std::span<const uint8_t> bytes) {
  // Must come before the copy: bytes_ has room for kMaxMACLen bytes and std::copy does not check.
  if (bytes.size() > kMaxMACLen) {
    throw Panic("net.MAC: " + std::to_string(bytes.size()) + " bytes do not fit in a hardware address");
  }
  MAC mac;
  std::copy(bytes.begin(), bytes.end(), mac.bytes_.begin());
  mac.size_ = static_cast<uint8_t>(bytes.size());
  return mac;
}

std::string MAC::String() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size_; ++i) {
    if (i > 0) {
      out.push_back(':');
    }
    out.push_back(kDigits[bytes_[i] >> 4]);
    out.push_back(kDigits[bytes_[i] & 0x0f]);
  }
  return out;
}

Result<MAC> ParseMAC(std::string_view text) {
  MAC mac;
  bool ok = false;
  if (text.size() >= 3 && (text[2] == ':' || text[2] == '-')) {
    ok = ParseGroups(text, 2, text[2], mac);
  } else if (text.size() >= 5 && text[4] == '.') {
    ok = ParseGroups(text, 4, '.', mac);
  }
  if (!ok) {
    return Error::Make<AddrError>("invalid MAC address", std::string(text));
  }
  return mac;
}

void JsonEncode(stdx::json::Writer& w, const MAC& mac) { w.String(mac.String()); }

Result<void> JsonDecode(const stdx::json::Value& node, MAC& mac) {
  std::string text;
  if (!node.IsNull()) {
    NEROVA_CHECK(stdx::json::DecodeValue(node, text));
  }
  NEROVA_TRY(mac, ParseMAC(text));
  return Ok();
}

void FormatGo(stdx::gofmt::Printer& p, const MAC& mac) { p.String(mac.String()); }

}  // namespace nerova::net
