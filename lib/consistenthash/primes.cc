#include "lib/consistenthash/primes.h"

#include <array>
#include <cstdlib>
#include <vector>

namespace nerova::consistenthash {
namespace {

constexpr size_t kLimit = 65536;

// The sieve of Eratosthenes over [0, 65536). (Run once at first use: the compilers' limits on
// constant evaluation differ, and clang's is below what the sieve needs.)
std::array<uint16_t, kPrimes16Count> SievePrimes() {
  std::vector<bool> composite(kLimit);
  std::array<uint16_t, kPrimes16Count> primes{};
  size_t n = 0;
  for (size_t i = 2; i < kLimit; ++i) {
    if (composite[i]) {
      continue;
    }
    if (n == primes.size()) {
      std::abort();  // more primes than there are: the sieve is broken
    }
    primes[n++] = static_cast<uint16_t>(i);
    for (size_t j = i * i; j < kLimit; j += i) {
      composite[j] = true;
    }
  }
  if (n != primes.size() || primes.back() != 65521) {
    std::abort();
  }
  return primes;
}

}  // namespace

std::span<const uint16_t, kPrimes16Count> Primes16() {
  static const std::array<uint16_t, kPrimes16Count> primes = SievePrimes();
  return primes;
}

}  // namespace nerova::consistenthash
