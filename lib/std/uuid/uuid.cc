#include "lib/std/uuid/uuid.h"

#include "lib/std/gofmt/excerpt.h"
#include "lib/std/gofmt/quote.h"
#include "lib/std/hash/encoding.h"

#include <uuid/uuid.h>

#include <cstring>

namespace nerova::stdx::uuid {
namespace {

// Offsets of the dashes in the 36-character form.
constexpr size_t kDashes[] = {8, 13, 18, 23};
Error Invalid(std::string_view text, std::string_view reason) {
  return Error::New("parsing UUID " + gofmt::QuoteExcerpt(text) + ": " + std::string(reason));
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

// 32 hex digits into 16 bytes; false on any other character.
bool ReadDigits(std::string_view digits, std::array<uint8_t, 16>& out) {
  auto bytes = hash::HexDecode(digits);
  if (!bytes || bytes->size() != out.size()) {
    return false;
  }
  std::memcpy(out.data(), bytes->data(), out.size());
  return true;
}

}  // namespace

std::string UUID::String() const {
  std::string out = hash::HexEncode(std::span<const uint8_t>(bytes_));
  for (const size_t dash : kDashes) {
    out.insert(dash, 1, '-');
  }
  return out;
}

uuid::Variant UUID::Variant() const {
  const uint8_t b = bytes_[8];
  if ((b & 0x80) == 0) {
    return Variant::kReservedNcs;
  }
  if ((b & 0xc0) == 0x80) {
    return Variant::kRfc4122;
  }
  if ((b & 0xe0) == 0xc0) {
    return Variant::kReservedMicrosoft;
  }
  return Variant::kReservedFuture;
}

UUID New() {
  ::uuid_t raw;
  ::uuid_generate_random(raw);
  std::array<uint8_t, 16> bytes;
  std::memcpy(bytes.data(), raw, bytes.size());
  // libuuid marks them already; setting them again keeps the promise whatever it does.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
  return UUID(bytes);
}

Result<UUID> Parse(std::string_view text) {
  std::array<uint8_t, 16> bytes;
  std::string_view body = text;
  switch (text.size()) {
    case 32:
      if (!ReadDigits(text, bytes)) {
        return Invalid(text, "invalid UUID format");
      }
      return UUID(bytes);
    case 36:
      break;
    case 38:
      if (text.front() != '{' || text.back() != '}') {
        return Invalid(text, "invalid prefix: braces");
      }
      body = text.substr(1, 36);
      break;
    case 45:
      if (!EqualsIgnoringCase(text.substr(0, 9), "urn:uuid:")) {
        return Invalid(text, "invalid urn prefix: " + gofmt::Quote(text.substr(0, 9)));
      }
      body = text.substr(9);
      break;
    default:
      return Invalid(text, "invalid UUID length: " + std::to_string(text.size()));
  }
  std::string digits;
  digits.reserve(32);
  size_t nextDash = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    if (nextDash < std::size(kDashes) && i == kDashes[nextDash]) {
      if (body[i] != '-') {
        return Invalid(text, "invalid UUID format");
      }
      ++nextDash;
      continue;
    }
    digits += body[i];
  }
  if (!ReadDigits(digits, bytes)) {
    return Invalid(text, "invalid UUID format");
  }
  return UUID(bytes);
}

}  // namespace nerova::stdx::uuid

size_t std::hash<nerova::stdx::uuid::UUID>::operator()(const nerova::stdx::uuid::UUID& id) const noexcept {
  uint64_t high = 0;
  uint64_t low = 0;
  std::memcpy(&high, id.Bytes().data(), sizeof high);
  std::memcpy(&low, id.Bytes().data() + sizeof high, sizeof low);
  // Mixes both halves so that UUIDs differing in either half land apart.
  return static_cast<size_t>(high ^ (low * 0x9e3779b97f4a7c15u + (high << 6) + (high >> 2)));
}
