#pragma once
// lib/std/hash/fnv.h: the Fowler-Noll-Vo hashes FNV-1 and FNV-1a, 32 and 64 bits.
//
//   uint32_t h = Fnv32(name);                 // FNV-1
//   uint64_t h = Fnv64a(value, Fnv64a(key));  // FNV-1a of key followed by value
//
// Not cryptographic: for hash tables and stable short identifiers. Every function takes the
// state to continue from (the offset basis by default), so hashing a text in pieces gives the
// same value as hashing it whole.

#include <cstdint>
#include <string_view>

namespace nerova::stdx::hash {

inline constexpr uint32_t kFnv32Offset = 2166136261u;
inline constexpr uint32_t kFnv32Prime = 16777619u;
inline constexpr uint64_t kFnv64Offset = 14695981039346656037u;
inline constexpr uint64_t kFnv64Prime = 1099511628211u;

/// FNV-1, 32 bits: for each byte, multiply by the prime, then XOR the byte in.
constexpr uint32_t Fnv32(std::string_view data, uint32_t hash = kFnv32Offset) {
  for (const char c : data) {
    hash *= kFnv32Prime;
    hash ^= static_cast<uint8_t>(c);
  }
  return hash;
}

/// FNV-1a, 32 bits: for each byte, XOR the byte in, then multiply by the prime.
constexpr uint32_t Fnv32a(std::string_view data, uint32_t hash = kFnv32Offset) {
  for (const char c : data) {
    hash ^= static_cast<uint8_t>(c);
    hash *= kFnv32Prime;
  }
  return hash;
}

/// FNV-1, 64 bits.
constexpr uint64_t Fnv64(std::string_view data, uint64_t hash = kFnv64Offset) {
  for (const char c : data) {
    hash *= kFnv64Prime;
    hash ^= static_cast<uint8_t>(c);
  }
  return hash;
}

/// FNV-1a, 64 bits.
constexpr uint64_t Fnv64a(std::string_view data, uint64_t hash = kFnv64Offset) {
  for (const char c : data) {
    hash ^= static_cast<uint8_t>(c);
    hash *= kFnv64Prime;
  }
  return hash;
}

}  // namespace nerova::stdx::hash
