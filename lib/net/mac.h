#pragma once
// lib/net/mac.h: hardware addresses as small inline values.
//
//   MAC        6 bytes (MAC-48, EUI-48), 8 bytes (EUI-64) or 20 bytes (IP over InfiniBand),
//              or empty
//   ParseMAC   "00:1a:2b:3c:4d:5e", "00-1A-2B-3C-4D-5E" or "001a.2b3c.4d5e"
//
// JSON: a string holding String() ("" when empty); reading takes a string (null reads as the
// empty text) and parses it, so the empty text fails like any other invalid one.

#include "lib/std/errors/errors.h"
#include "lib/std/json/document.h"
#include "lib/std/json/writer.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace nerova::stdx::gofmt {
class Printer;
}  // namespace nerova::stdx::gofmt

namespace nerova::net {

inline constexpr size_t kMaxMACLen = 20;

/// A hardware address held inline (no allocation).
class MAC {
 public:
  /// The empty address.
  constexpr MAC() = default;
  /// The address of the given bytes, unchecked; more than 20 bytes is a Panic.
  static MAC FromBytes(std::span<const uint8_t> bytes);
  static MAC FromBytes(std::initializer_list<uint8_t> bytes) { return FromBytes(std::span(bytes.begin(), bytes.size())); }

  std::span<const uint8_t> Bytes() const { return {bytes_.data(), size_}; }
  size_t Size() const { return size_; }
  bool IsEmpty() const { return size_ == 0; }
  /// Two lower-case hexadecimal digits a byte joined by ":"; "" when empty.
  std::string String() const;

  friend bool operator==(const MAC& a, const MAC& b) = default;

 private:
  std::array<uint8_t, kMaxMACLen> bytes_{};  // bytes past size_ stay zero
  uint8_t size_ = 0;
};

/// Groups of two hexadecimal digits joined by ":" or by "-" (one separator throughout), or
/// groups of four joined by ".", giving 6, 8 or 20 bytes. Otherwise an AddrError: "address
/// <text>: invalid MAC address" ("invalid MAC address" for the empty text).
Result<MAC> ParseMAC(std::string_view text);

// JSON hooks (lib/std/json).
void JsonEncode(stdx::json::Writer& w, const MAC& mac);
Result<void> JsonDecode(const stdx::json::Value& node, MAC& mac);

// Go-style formatting hook (lib/std/gofmt): %v and %s print String().
void FormatGo(stdx::gofmt::Printer& p, const MAC& mac);

}  // namespace nerova::net
