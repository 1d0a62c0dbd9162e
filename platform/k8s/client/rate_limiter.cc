// platform/k8s/client/rate_limiter.cc: the token bucket.

#include "platform/k8s/client/rate_limiter.h"

#include <algorithm>
#include <chrono>

namespace nerova::platform::k8s::client {

// The bucket starts full. The initialisers of tokens_ and last_ read burst_ and clock_, so those
// must stay declared before them.
RateLimiter::RateLimiter(double qps, int burst, stdx::clock::Clock& clock)
    : qps_(qps), burst_(std::max(burst, 1)), clock_(clock), tokens_(burst_), last_(clock.Monotonic()) {}

void RateLimiter::RefillLocked(stdx::clock::MonoTime now) {
  // Setting last_ back to an earlier reading would credit the same span twice.
  if (now <= last_) {
    return;
  }
  const double seconds = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min(static_cast<double>(burst_), tokens_ + seconds * qps_);
  last_ = now;
}

bool RateLimiter::TryAccept() {
  if (qps_ <= 0) {
    return true;
  }
  std::lock_guard lock(mu_);
  RefillLocked(clock_.Monotonic());
  // Fractions do not count: at 10 qps an empty bucket holds 0.99 after 99 ms and still refuses.
  if (tokens_ < 1) {
    return false;
  }
  tokens_ -= 1;
  return true;
}

Result<void> RateLimiter::Wait(const Context& ctx) {
  if (qps_ <= 0) {
    return Ok();
  }
  // Checked before reserving, so an ended context takes no token.
  if (auto err = ctx.Err()) {
    return Error::WithCause("client rate limiter Wait returned an error: " + err->Message(), *err);
  }
  stdx::clock::Duration wait{};
  {
    std::lock_guard lock(mu_);
    const stdx::clock::MonoTime now = clock_.Monotonic();
    RefillLocked(now);
    tokens_ -= 1;
    if (tokens_ >= 0) {
      return Ok();
    }
    // The debt sets the wait: at 2 qps a balance of -1 sleeps 0.5 s, and the next caller, at -2,
    // sleeps 1 s.
    wait = std::chrono::duration_cast<stdx::clock::Duration>(std::chrono::duration<double>(-tokens_ / qps_));
    // The context's deadline is on the steady clock; with a hand-driven clock it is compared
    // on that clock's scale, as the clock's own WithTimeout sets it.
    if (auto deadline = ctx.Deadline(); deadline && now + wait > *deadline) {
      tokens_ += 1;
      return Error::New("client rate limiter Wait returned an error: would exceed context deadline");
    }
  }
  // Sleeps without mu_, so others can reserve meanwhile.
  auto slept = clock_.Sleep(ctx, wait);
  if (!slept) {
    std::lock_guard lock(mu_);
    // Waiters already asleep keep their computed wait; the returned token shortens only later
    // ones.
    tokens_ += 1;
    return Error::WithCause("client rate limiter Wait returned an error: " + slept.error().Message(), slept.error());
  }
  return Ok();
}

}  // namespace nerova::platform::k8s::client
