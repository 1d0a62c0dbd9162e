#include "lib/consistenthash/primes.h"

#include <array>

namespace nerova::consistenthash {
namespace {

constexpr size_t kLimit = 65536;

// The sieve of Eratosthenes over [0, 65536), run by the compiler.
constexpr std::array<uint16_t, kPrimes16Count> SievePrimes() {
  std::array<bool, kLimit> composite{};
  std::array<uint16_t, kPrimes16Count> primes{};
  size_t n = 0;
  for (size_t i = 2; i < kLimit; ++i) {
    if (composite[i]) {
      continue;
    }
    primes[n++] = static_cast<uint16_t>(i);  // more primes than kPrimes16Count fail to compile
    for (size_t j = i * i; j < kLimit; j += i) {
      composite[j] = true;
    }
  }
  return n == kPrimes16Count ? primes : throw "the count of 16-bit primes is wrong";
}

constexpr std::array<uint16_t, kPrimes16Count> kPrimes = SievePrimes();
static_assert(kPrimes.front() == 2 && kPrimes.back() == 65521);

}  // namespace

std::span<const uint16_t, kPrimes16Count> Primes16() { return kPrimes; }

}  // namespace nerova::consistenthash
