/*
 * Int63n and Seed share one engine, built on first use, and take its mutex before touching it, so
 * a reseed falls between two draws and never inside one.
 */
#include "lib/std/rand/rand.h"

#include "lib/std/errors/panic.h"

#include <mutex>
#include <random>

namespace nerova::stdx::rand {
namespace {

struct Source {
  std::mutex mu;
  std::mt19937_64 engine{std::random_device{}()};  // guarded by mu
};

Source& TheSource() {
  static Source* source = new Source();  // never destroyed: tasks may draw during exit
  return *source;
}

}  // namespace

int64_t Int63n(int64_t n) {
  if (n <= 0) {
    throw Panic("invalid argument to Int63n");
  }
  // Both ends are inclusive, hence n - 1: with n = 1 the range is [0, 0] and the draw is 0.
  std::uniform_int_distribution<int64_t> below(0, n - 1);
  Source& source = TheSource();
  std::lock_guard lock(source.mu);
  return below(source.engine);
}

void Seed(uint64_t seed) {
  Source& source = TheSource();
  std::lock_guard lock(source.mu);
  source.engine.seed(seed);
}

}  // namespace nerova::stdx::rand
