#include "lib/std/chans/select.h"

#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <functional>
#include <numeric>

namespace nerova::stdx::chans {

namespace internal {

namespace {

uint64_t SplitMix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

uint64_t NewSeed() {
  static std::atomic<uint64_t> threads{0};
  const auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return SplitMix64(now ^ SplitMix64(threads.fetch_add(1, std::memory_order_relaxed)));
}

}  // namespace

std::size_t RandomBelow(std::size_t n) {
  thread_local uint64_t state = NewSeed() | 1;
  // xorshift64*: plenty for spreading choices among ready cases.
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  const uint64_t r = state * 0x2545F4914F6CDD1DULL;
  return static_cast<std::size_t>((static_cast<unsigned __int128>(r) * n) >> 64);
}

}  // namespace internal

namespace {

using Locks = absl::InlinedVector<std::mutex*, 8>;

// Channels are always locked in address order, so two Selects over the same channels
// cannot deadlock.
void LockAll(const Locks& locks) {
  for (std::mutex* mu : locks) {
    mu->lock();
  }
}

void UnlockAll(const Locks& locks) {
  for (auto it = locks.rbegin(); it != locks.rend(); ++it) {
    (*it)->unlock();
  }
}

// Wins the Select for one context or stop-token case when it fires.
struct SignalWaker {
  internal::WaitSync* sync;
  int index;
  void operator()() const {
    if (sync->TryWin(index)) {
      sync->Wake();
    }
  }
};

}  // namespace

void Select::AddChannel(std::unique_ptr<internal::ChannelCase> c) {
  Case& added = cases_.emplace_back();
  added.kind = Kind::kChannel;
  added.channel = std::move(c);
}

Select& Select::Done(const Context& ctx, std::function<void()> fn) {
  Case& added = cases_.emplace_back();
  added.kind = Kind::kContext;
  added.ctx = ctx;
  added.fn = std::move(fn);
  return *this;
}

Select& Select::Stopped(std::stop_token token, std::function<void()> fn) {
  Case& added = cases_.emplace_back();
  added.kind = Kind::kStop;
  added.token = std::move(token);
  added.fn = std::move(fn);
  return *this;
}

Select& Select::Default(std::function<void()> fn) {
  Case& added = cases_.emplace_back();
  added.kind = Kind::kDefault;
  added.fn = std::move(fn);
  return *this;
}

std::size_t Select::Finish(int index) {
  Case& c = cases_[static_cast<std::size_t>(index)];
  if (c.kind == Kind::kChannel) {
    c.channel->Run();
  } else if (c.fn) {
    c.fn();
  }
  return static_cast<std::size_t>(index);
}

std::size_t Select::Wait() {
  assert(!waited_ && "a Select is waited on once");
  waited_ = true;
  const int n = static_cast<int>(cases_.size());

  // Cases are polled in a random order, so any ready case may be taken.
  absl::InlinedVector<int, 8> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  for (int i = n - 1; i > 0; --i) {
    std::swap(order[static_cast<std::size_t>(i)],
              order[internal::RandomBelow(static_cast<std::size_t>(i) + 1)]);
  }

  Locks locks;
  for (const Case& c : cases_) {
    if (c.kind == Kind::kChannel && c.channel->Mutex() != nullptr) {
      locks.push_back(c.channel->Mutex());
    }
  }
  std::sort(locks.begin(), locks.end(), std::less<std::mutex*>());
  locks.erase(std::unique(locks.begin(), locks.end()), locks.end());

  // With every channel locked, a case cannot become ready between the poll and the
  // queueing below, so no wake-up is lost.
  LockAll(locks);
  internal::WaitSync* wake = nullptr;
  int chosen = internal::WaitSync::kNone;
  int fallback = internal::WaitSync::kNone;
  for (int i : order) {
    const Case& c = cases_[static_cast<std::size_t>(i)];
    bool ready = false;
    switch (c.kind) {
      case Kind::kChannel:
        ready = c.channel->Mutex() != nullptr && c.channel->Poll(wake);
        break;
      case Kind::kContext:
        ready = c.ctx->Done();
        break;
      case Kind::kStop:
        ready = c.token.stop_requested();
        break;
      case Kind::kDefault:
        fallback = i;
        break;
    }
    if (ready) {
      chosen = i;
      break;
    }
  }
  if (chosen == internal::WaitSync::kNone) {
    chosen = fallback;
  }
  if (chosen != internal::WaitSync::kNone) {
    UnlockAll(locks);
    if (wake != nullptr) {
      wake->Wake();
    }
    return Finish(chosen);
  }

  internal::WaitSync sync;
  for (int i = 0; i < n; ++i) {
    Case& c = cases_[static_cast<std::size_t>(i)];
    if (c.kind == Kind::kChannel && c.channel->Mutex() != nullptr) {
      c.channel->Enqueue(&sync, i);
    }
  }
  UnlockAll(locks);

  {
    // A context or token that ended since the poll fires its callback right here.
    absl::InlinedVector<context::Registration, 2> onDone;
    std::vector<std::unique_ptr<std::stop_callback<SignalWaker>>> onStop;
    for (int i = 0; i < n; ++i) {
      Case& c = cases_[static_cast<std::size_t>(i)];
      if (c.kind == Kind::kContext) {
        onDone.push_back(c.ctx->OnDone(SignalWaker{&sync, i}));
      } else if (c.kind == Kind::kStop && c.token.stop_possible()) {
        onStop.push_back(std::make_unique<std::stop_callback<SignalWaker>>(c.token, SignalWaker{&sync, i}));
      }
    }
    sync.Wait();
    // Leaving the scope deregisters the callbacks, waiting for any that is running.
  }

  LockAll(locks);
  for (Case& c : cases_) {
    if (c.kind == Kind::kChannel && c.channel->Mutex() != nullptr) {
      c.channel->Dequeue();
    }
  }
  UnlockAll(locks);
  return Finish(sync.Winner());
}

}  // namespace nerova::stdx::chans
