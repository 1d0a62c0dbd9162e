#pragma once
// lib/std/hash/digest.h: cryptographic digests of byte strings (computed by OpenSSL).
//
//   Sha256Digest sum = Sha256(body);
//   std::string label = Base32RawEncode(Sha3_256(hostname));   // encodings in encoding.h
//   std::string etag = HexEncode(Md5(text));
//
// Each function returns the raw digest bytes. Inputs are byte strings given either as text
// (std::string_view) or as bytes (std::span<const uint8_t>, e.g. another digest).

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace nerova::stdx::hash {

using Sha1Digest = std::array<uint8_t, 20>;
using Sha224Digest = std::array<uint8_t, 28>;
using Sha256Digest = std::array<uint8_t, 32>;
using Sha3_256Digest = std::array<uint8_t, 32>;
using Md5Digest = std::array<uint8_t, 16>;

/// SHA-1 (FIPS 180-4). For identifiers and checksums only; it is broken for signatures.
Sha1Digest Sha1(std::string_view data);
Sha1Digest Sha1(std::span<const uint8_t> data);
/// SHA-224 (FIPS 180-4).
Sha224Digest Sha224(std::string_view data);
Sha224Digest Sha224(std::span<const uint8_t> data);
/// SHA-256 (FIPS 180-4).
Sha256Digest Sha256(std::string_view data);
Sha256Digest Sha256(std::span<const uint8_t> data);
/// SHA3-256 (FIPS 202).
Sha3_256Digest Sha3_256(std::string_view data);
Sha3_256Digest Sha3_256(std::span<const uint8_t> data);
/// MD5 (RFC 1321). For identifiers and checksums only.
Md5Digest Md5(std::string_view data);
Md5Digest Md5(std::span<const uint8_t> data);

}  // namespace nerova::stdx::hash
