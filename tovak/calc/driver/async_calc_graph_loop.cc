// tovak/calc/driver/async_calc_graph_loop.cc: the graph task's loop, its flush throttle, the health
// ticks, and the ordered delivery of every event to the output queues.

#include "tovak/calc/driver/async_calc_graph.h"

#include "tovak/calc/driver/async_calc_graph_internal.h"
#include "lib/health/health.h"
#include "lib/prometheus/registry.h"
#include "lib/std/chans/select.h"
#include "lib/std/gofmt/rfc3339.h"
#include "platform/log/log.h"
#include "tovak/calc/pipeline/event.h"
#include "tovak/dispatcher/dispatcher.h"

#include <chrono>
#include <string>
#include <utility>

namespace nerova::tovak::calc {

namespace log = platform::log;
using backend::api::SyncStatus;
using backend::api::Update;
using namespace std::chrono_literals;

namespace {

// Runs the calculation graph on one task that waits on input entries, health ticks, flush ticks
// and an optional hang timer. An input goes into the graph and marks it dirty; after each wake-up
// MaybeFlush may spend a token to push the buffered results out, and OnEvent hands an event to the
// output queues one after another, blocking until each has taken it. Tokens come from the 10 ms
// ticker, so a short burst flushes at once while steady load is held to about one flush per tick.
constexpr int kMaxFlushTokens = 10;
constexpr stdx::clock::Duration kFlushTickPeriod = 10ms;
constexpr stdx::clock::Duration kHealthTickPeriod = 10s;
constexpr stdx::clock::Duration kHangSleep = 1h;
constexpr stdx::clock::Duration kSlowFlush = 1s;

using log::DebugOn;

log::Stringer TimeText(stdx::clock::WallTime t) {
  return log::Stringer{stdx::gofmt::FormatRFC3339Nano(std::chrono::time_point_cast<std::chrono::nanoseconds>(t))};
}

}  // namespace

void AsyncCalcGraph::Start() {
  log::Info("Starting AsyncCalcGraph");
  // Both tickers exist before the task starts, since Loop uses them without a null check.
  flushTicks_ = *clock_.NewTicker(kFlushTickPeriod);
  healthTicks_ = *clock_.NewTicker(kHealthTickPeriod);
  task_ = std::jthread([this](std::stop_token stop) { Loop(std::move(stop)); });
}

void AsyncCalcGraph::Loop(std::stop_token stop) {
  // Kept as a member because OnEvent takes no stop token, yet must give up its wait when the
  // driver stops.
  stop_ = stop;
  log::Info("AsyncCalcGraph running");
  ReportHealth();
  while (!stop.stop_requested()) {
    stdx::chans::Select select;
    bool tookInput = false;
    select.Recv(inputEvents_, [this, &tookInput](std::optional<InputEvent> event) {
      if (event) {
        tookInput = true;
        OnInput(std::move(*event));
      }
    });
    select.Recv(healthTicks_->C(), [this](std::optional<stdx::clock::MonoTime>) { ReportHealth(); });
    bool tookFlushTick = false;
    select.Recv(flushTicks_->C(), [this, &tookFlushTick](std::optional<stdx::clock::MonoTime>) {
      tookFlushTick = true;
      // Ten idle ticks, 100 ms, fill the bucket; an eleventh leaves it at 10, which bounds the
      // burst that may follow.
      if (flushLeakyBucket_ < kMaxFlushTokens) {
        ++flushLeakyBucket_;
      }
    });
    if (debugHangC_) {
      select.Recv(debugHangC_->C(), [this, &stop](std::optional<stdx::clock::MonoTime>) { Hang(stop); });
    }
    select.Stopped(stop);
    select.Wait();
    if (stop.stop_requested()) {
      return;
    }
    // Runs after any wake-up, so a tick that adds a token can spend it in the same pass: with a
    // dirty graph the bucket goes 0, 1, 0.
    MaybeFlush();
    // The counts rise after the flush, so a test that sees one grow also finds the flush done and
    // its token spent.
    ++eventsHandled_;
    if (tookFlushTick) {
      ++flushTicksHandled_;
    }
    if (tookInput) {
      ++inputsHandled_;
    }
  }
}

void AsyncCalcGraph::Hang(std::stop_token stop) {
  log::Warn("Debug hang simulation timer popped, hanging the calculation graph!!");
  bool stopped = false;
  // Waits on the graph task itself, which is what leaves inputs, flushes and health ticks
  // unserved; a stop request is the one way out before the hour ends.
  stdx::chans::Select().Recv(clock_.After(kHangSleep)).Stopped(stop, [&stopped] { stopped = true; }).Wait();
  if (stopped) {
    return;
  }
  log::Panic("Woke up after 1 hour, something's probably wrong with the test.");
}

void AsyncCalcGraph::OnInput(InputEvent event) {
  if (auto* updates = std::get_if<std::vector<Update>>(&event)) {
    OnBatch(std::move(*updates));
  } else {
    OnStatus(std::get<SyncStatus>(event));
  }
}

void AsyncCalcGraph::OnStatus(SyncStatus status) {
  if (DebugOn()) {
    log::WithField("status", log::Stringer{backend::api::ToString(status)}).Debug("Pulled status update off channel");
  }
  // Set before ReportHealth below, which derives readiness from it.
  syncStatusNow_ = status;
  graph_->OnStatusUpdated(status);
  // Later returns to in-sync skip this block, so InSync is requested once; MaybeFlush sends it.
  if (status == SyncStatus::kInSync && !initialSyncCompleted_) {
    log::Info("First time we've been in sync");
    initialSyncCompleted_ = true;
    needToSendInSync_ = true;
    if (flushLeakyBucket_ == 0) {
      // The first flush after the initial sync is never held back.
      flushLeakyBucket_ = 1;
    }
  }
  ReportHealth();
  dirty_ = true;
}

void AsyncCalcGraph::OnBatch(std::vector<Update> updates) {
  if (DebugOn()) {
    log::Debug("Pulled []KVPair off channel");
  }
  for (const Update& update : updates) {
    const stdx::clock::MonoTime start = clock_.Monotonic();
    graph_->OnUpdate(update);
    // A double duration counts seconds, so 5 ms is observed as 0.005.
    const std::chrono::duration<double> took = clock_.Monotonic() - start;
    metrics_.updateTime->Observe(took.count());
    UpdateCounter(update.key.Type()).Increment();
    // Loop serves no health tick during a batch, so reporting after each update keeps a long batch
    // from looking like a hang.
    ReportHealth();
  }
  dirty_ = true;
}

::prometheus::Counter& AsyncCalcGraph::UpdateCounter(std::type_index keyType) {
  // The null placeholder makes one lookup serve both cases: a new key type registers its labelled
  // counter, and later updates of that type reuse the pointer.
  auto [it, added] = updateCounters_->byType.try_emplace(keyType, nullptr);
  if (added) {
    it->second = &metrics_.updatesProcessed->Add({{"type", KeyTypeLabel(keyType)}});
  }
  return *it->second;
}

void AsyncCalcGraph::MaybeFlush() {
  if (!dirty_) {
    return;
  }
  // dirty_ stays set here, so work piles up until a token comes: two batches throttled in a row
  // leave in one flush.
  if (flushLeakyBucket_ <= 0) {
    if (DebugOn()) {
      log::Debug("Throttled: not flushing event buffer");
    }
    return;
  }
  if (DebugOn()) {
    log::Debug("Not throttled: flushing event buffer");
  }
  --flushLeakyBucket_;
  const stdx::clock::MonoTime start = clock_.Monotonic();
  // The graph goes first, so that anything its Flush passes to the sequencer still leaves in this
  // round.
  graph_->Flush();
  internal::FlushSequencer(*sequencer_);
  const stdx::clock::Duration took = clock_.Monotonic() - start;
  if (took > kSlowFlush) {
    log::WithField("time", took).Info("Flush took over 1s.");
  }
  // Sent after the sequencer's flush, so receivers get InSync behind the events of the initial
  // sync.
  if (needToSendInSync_) {
    log::Info("First flush after becoming in sync, sending InSync message.");
    OnEvent(MakeEvent(pb::InSync()));
    needToSendInSync_ = false;
  }
  dirty_ = false;
}

void AsyncCalcGraph::OnEvent(const Event& event) {
  if (stop_.stop_requested()) {
    return;  // the driver is going: the rest of this flush goes nowhere
  }
  if (DebugOn()) {
    log::Debug("Sending output event on channel(s)");
  }
  const stdx::clock::WallTime start = clock_.Now();
  // Counted per event across all queues. One tick may fall just after the wait begins, so only the
  // second is logged as slow.
  int healthTicks = 0;
  for (const Channel<Event>& output : outputChannels_) {
    bool taken = false;
    while (!taken) {
      // A health tick also ends the wait, without delivering, so the select is built again until
      // the queue takes the event.
      stdx::chans::Select()
          .Send(output, event, [&taken](bool) { taken = true; })
          .Recv(healthTicks_->C(),
                [&](std::optional<stdx::clock::MonoTime>) {
                  ReportHealth();
                  if (++healthTicks >= 2) {
                    log::WithField("time", TimeText(start)).Info("Flushing updates to the dataplane is taking a long time");
                  }
                })
          .Stopped(stop_)
          .Wait();
      // An event cut short here is not counted below, even if earlier queues took it.
      if (stop_.stop_requested()) {
        return;
      }
    }
  }
  // Once per event, not per queue: 13 events to two queues add 13.
  metrics_.outputEvents->Increment();
  if (DebugOn()) {
    log::Debug("Sent output event on channel(s)");
  }
}

void AsyncCalcGraph::ReportHealth() {
  if (healthAggregator_ != nullptr) {
    healthAggregator_->Report(kCalcGraphReporterName,
                              {.live = true, .ready = syncStatusNow_ == SyncStatus::kInSync});
  }
  ++healthReports_;  // after the report, so that a test seeing the count sees the report made
}

}  // namespace nerova::tovak::calc
