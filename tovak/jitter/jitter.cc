#include "tovak/jitter/jitter.h"

#include "lib/std/chans/select.h"
#include "lib/std/rand/rand.h"
#include "platform/log/log.h"

#include <optional>

namespace nerova::tovak::jitter {

namespace log = platform::log;
using stdx::clock::MonoTime;

std::unique_ptr<Ticker> NewTicker(Duration minDuration, Duration maxJitter, stdx::clock::Clock& clock) {
  if (minDuration < Duration::zero()) {
    log::WithField("duration", minDuration).Panic("Negative duration");
  }
  if (maxJitter < Duration::zero()) {
    log::WithField("jitter", maxJitter).Panic("Negative jitter");
  }
  return std::make_unique<Ticker>(minDuration, maxJitter, clock);
}

Ticker::Ticker(Duration minDuration, Duration maxJitter, stdx::clock::Clock& clock)
    : C(TickChannel::Make(1)), MinDuration(minDuration), MaxJitter(maxJitter), clock_(clock) {
  // Armed here, so the first period runs from the construction.
  stdx::clock::TimerPtr timer = clock_.NewTimer(NextDelay());
  task_ = std::jthread([this, timer = std::move(timer)]() mutable { Run(std::move(timer)); });
}

Ticker::~Ticker() {
  Stop();
  task_ = std::jthread();  // joins the task, which has seen the stop
}

void Ticker::Stop() { stop_.Close(); }  // a channel closes once; later calls find it closed

Duration Ticker::NextDelay() const {
  if (MaxJitter <= Duration::zero()) {
    return MinDuration;
  }
  const Duration jitter(stdx::rand::Int63n(MaxJitter.count()));
  return MinDuration > Duration::max() - jitter ? Duration::max() : MinDuration + jitter;
}

void Ticker::Run(stdx::clock::TimerPtr timer) {
  std::optional<MonoTime> pending;
  for (bool stopped = false; !stopped;) {
    stdx::chans::Select select;
    select.Recv(timer->C(), [&](std::optional<MonoTime> fired) {
      if (!fired) {
        return;
      }
      // Offered at once, so a consumer that keeps up finds the tick in C by the time the
      // timer is armed again.
      if (pending || !C.TrySend(*fired)) {
        pending = *fired;  // the most recent replaces one not yet delivered
      }
      // The next period runs from this firing, however late the task got to it.
      timer->ResetAt(stdx::clock::AddSaturated(*fired, NextDelay()));
    });
    if (pending) {
      select.Send(C, *pending, [&](bool) { pending.reset(); });
    }
    select.Recv(stop_, [&](std::optional<bool>) { stopped = true; });
    select.Wait();
  }
  log::Debug("Stopping jitter.Ticker");
  timer->Stop();
  C.Close();
}

}  // namespace nerova::tovak::jitter
