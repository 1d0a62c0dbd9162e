#pragma once
// platform/snappy/crc32c.h: CRC-32C (Castagnoli), as Go's hash/crc32 computes it with the
// Castagnoli table, and the masked form the Snappy framing format stores.

#include <cstdint>
#include <string_view>

namespace nerova::platform::snappy {

/// The CRC-32C of data, continuing from crc (the CRC of the bytes before data).
uint32_t Crc32c(std::string_view data, uint32_t crc = 0);

/// The checksum a framed chunk carries: the CRC-32C of its uncompressed data, rotated right
/// by 15 bits plus 0xa282ead8.
uint32_t MaskedCrc32c(std::string_view data);

}  // namespace nerova::platform::snappy
