#pragma once
// lib/std/rand/rand.h: the process-wide pseudo-random source.
//
//   const int64_t jitter = rand::Int63n(maxJitter.count());   // uniform in [0, n)
//   rand::Seed(42);                                           // tests: a repeatable sequence
//
// One std::mt19937_64 behind one mutex, seeded from std::random_device on first use. Every
// draw may be made from any thread; draws from several threads interleave, each one whole.
// It is for spreading timers and reports, never for secrets.

#include <cstdint>

namespace nerova::stdx::rand {

/// A uniform number in [0, n). n must be positive: anything else is a programming error and
/// raises Panic ("invalid argument to Int63n"), as the source's Go counterpart does.
int64_t Int63n(int64_t n);

/// Restarts the source from seed, so the draws that follow repeat from one run to the next.
void Seed(uint64_t seed);

}  // namespace nerova::stdx::rand
