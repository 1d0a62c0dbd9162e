/*
 * Turns one UUID into another through a table, built at compile time, that maps each byte to its
 * bit-reversed value. Text goes through the parser, then ReverseUID, then back to text; a parse
 * failure returns before any byte is mapped.
 */
#include "lib/backend/k8s/conversion/uid.h"

#include <cstddef>

namespace nerova::backend::k8s::conversion {
namespace {

// kReversed[b] is b with its eight bits in reverse order.
constexpr std::array<uint8_t, 256> kReversed = [] {
  std::array<uint8_t, 256> table{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned reversed = 0;
    for (int bit = 0; bit < 8; ++bit) {
      if ((b & (1u << bit)) != 0) {
        // For 0x0a, bits 1 and 3 are set and give 0x40 | 0x10 = 0x50.
        reversed |= 0x80u >> bit;
      }
    }
    table[b] = static_cast<uint8_t>(reversed);
  }
  return table;
}();

static_assert(kReversed[0x01] == 0x80 && kReversed[0x0a] == 0x50 && kReversed[0xff] == 0xff);

}  // namespace

stdx::uuid::UUID ReverseUID(const std::array<uint8_t, 16>& bytes) {
  std::array<uint8_t, 16> reversed{};
  for (size_t i = 0; i < bytes.size(); ++i) {
    reversed[i] = (i == 6 || i == 8) ? bytes[i] : kReversed[bytes[i]];
  }
  return stdx::uuid::UUID(reversed);
}

Result<std::string> ConvertUID(std::string_view uid) {
  auto parsed = stdx::uuid::Parse(uid);
  if (!parsed) {
    // Taken in its own statement because the call below moves the error out of parsed, and its
    // arguments have no fixed order of evaluation.
    const std::string cause = parsed.error().Message();
    return Error::WithCause("failed to parse UID for resource: " + cause, std::move(parsed).error());
  }
  return ReverseUID(parsed->Bytes()).String();
}

Result<std::string> ConvertUIDIfSet(std::string_view uid) {
  if (uid.empty()) {
    return std::string();
  }
  return ConvertUID(uid);
}

}  // namespace nerova::backend::k8s::conversion
