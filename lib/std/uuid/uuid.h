#pragma once
// lib/std/uuid/uuid.h: RFC 4122 UUIDs: random generation, parsing and the canonical text.
//
//   uuid::UUID uid = uuid::New();                       // random, version 4
//   std::string text = uid.String();                    // "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b"
//   NEROVA_TRY(uuid::UUID parsed, uuid::Parse(text));   // also {...}, urn:uuid:..., 32 digits

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/std/errors/errors.h"

namespace nerova::stdx::uuid {

/// The layout family of a UUID, from the high bits of byte 8.
enum class Variant {
  kReservedNcs,        // 0xxx: the old NCS layout
  kRfc4122,            // 10xx: the layout of RFC 4122 (every UUID New makes)
  kReservedMicrosoft,  // 110x: old Microsoft GUIDs
  kReservedFuture,     // 111x: reserved for a future definition
};

/// A 16-byte UUID, a plain value. The default is the nil UUID (all zeros). Compares and orders
/// by its bytes, as text of the canonical form would.
class UUID {
 public:
  constexpr UUID() = default;
  explicit constexpr UUID(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  const std::array<uint8_t, 16>& Bytes() const { return bytes_; }
  /// The canonical text: 36 characters, lower-case, dashes after hex digits 8, 12, 16 and 20.
  std::string String() const;
  /// The version number from the high four bits of byte 6 (4 for a random UUID; 0 for nil).
  int Version() const { return bytes_[6] >> 4; }
  uuid::Variant Variant() const;

  friend auto operator<=>(const UUID&, const UUID&) = default;
  friend bool operator==(const UUID&, const UUID&) = default;

  template <class H>
  friend H AbslHashValue(H h, const UUID& id) {
    return H::combine(std::move(h), id.bytes_);
  }

 private:
  std::array<uint8_t, 16> bytes_{};
};

/// A new random UUID: version 4, RFC 4122 variant, 122 random bits from the system's
/// random source.
UUID New();

/// Reads a UUID written as 36 characters (8-4-4-4-12 hex digits with dashes), the same in
/// braces ("{...}"), with the prefix "urn:uuid:", or as 32 hex digits without dashes. Hex
/// digits and the prefix may be in any letter case. Anything else is an error naming the
/// input, e.g. `parsing UUID "abc": invalid UUID length: 3`.
Result<UUID> Parse(std::string_view text);

}  // namespace nerova::stdx::uuid

template <> struct std::hash<nerova::stdx::uuid::UUID> {
  size_t operator()(const nerova::stdx::uuid::UUID& id) const noexcept;
};
