#pragma once
// platform/k8s/client/rate_limiter.h: the client-side token bucket that paces API requests.
//
//   RateLimiter  Wait(ctx) before each request; TryAccept for callers that must not wait
//
//   auto limiter = RateLimiter::New(5, 10);          // 5 requests a second, bursts of 10
//   NEROVA_CHECK(limiter->Wait(ctx));                 // the context's error when it ends first
//
// The bucket holds up to burst tokens and gains qps tokens a second; each request takes one.
// Waiters reserve their token at once, in arrival order, and sleep until it is due, so a
// steady stream settles at qps requests a second. A qps of 0 or less means no limit.

#include "lib/std/clock/clock.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"

#include <memory>
#include <mutex>

namespace nerova::platform::k8s::client {

/// Safe from several threads; must outlive no one (callers share it through shared_ptr).
class RateLimiter {
 public:
  /// clock must outlive the limiter; burst below 1 counts as 1.
  RateLimiter(double qps, int burst, stdx::clock::Clock& clock = stdx::clock::RealClock());
  static std::shared_ptr<RateLimiter> New(double qps, int burst,
                                          stdx::clock::Clock& clock = stdx::clock::RealClock()) {
    return std::make_shared<RateLimiter>(qps, burst, clock);
  }

  /// Takes a token if one is there now.
  bool TryAccept();
  /// Takes a token, waiting until one is due. When ctx ends first the reserved token is given
  /// back and the error wraps ctx's own; a wait that cannot end before ctx's deadline fails at
  /// once.
  Result<void> Wait(const Context& ctx);

  double QPS() const { return qps_; }
  int Burst() const { return burst_; }

 private:
  // Adds the tokens earned since last_; needs mu_.
  void RefillLocked(stdx::clock::MonoTime now);

  const double qps_;
  const int burst_;
  stdx::clock::Clock& clock_;
  std::mutex mu_;
  double tokens_;                // may go below 0: tokens reserved by waiters
  stdx::clock::MonoTime last_;   // when tokens_ was last brought up to date
};

}  // namespace nerova::platform::k8s::client
