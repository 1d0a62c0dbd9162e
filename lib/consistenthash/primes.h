#pragma once
// lib/consistenthash/primes.h: the primes that fit in 16 bits, for sizing hash lookup tables
// (a lookup table of prime size spreads a permutation over every slot).
//
//   Primes16().front();  // 2
//   Primes16().back();   // 65521
//
// The table is computed once, at first use; it may be read from any thread.

#include <cstddef>
#include <cstdint>
#include <span>

namespace nerova::consistenthash {

/// How many primes lie below 65536.
inline constexpr size_t kPrimes16Count = 6542;

/// Every prime below 65536, ascending.
std::span<const uint16_t, kPrimes16Count> Primes16();

}  // namespace nerova::consistenthash
