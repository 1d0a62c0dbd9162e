#pragma once
// bench/calc_graph_bench_counter.h: the whole-graph benchmark's reader of the graph's output
// queue, and its lookups cache, each compiled apart from the graph (see
// calc_graph_bench_workload.h).

#include "bench/calc_graph_bench_workload.h"
#include "lib/std/chans/channel.h"
#include "tovak/calc/pipeline/event.h"

#include <atomic>
#include <memory>
#include <cstdint>
#include <mutex>
#include <thread>

namespace nerova::tovak::calc {
class LookupsCache;
}  // namespace nerova::tovak::calc

namespace nerova::bench::calcgraph {

/// A new lookups cache (calc_graph_bench_caches.cc).
std::shared_ptr<tovak::calc::LookupsCache> NewCaches();

/// Takes every event off the queue on a thread of its own, counting messages and bytes and
/// noting when the last came and when InSync came; closes the queue when destroyed.
class Counter {
 public:
  explicit Counter(Channel<tovak::calc::Event> queue);
  ~Counter();
  uint64_t Messages() const { return messages_.load(); }
  uint64_t Bytes() const { return bytes_.load(); }
  bool InSync() const { return inSync_.load(); }
  Clock::time_point InSyncAt() const {
    std::lock_guard lock(mu_);
    return inSyncAt_;
  }
  Clock::time_point LastAt() const {
    std::lock_guard lock(mu_);
    return lastAt_;
  }

 private:
  void Run();

  Channel<tovak::calc::Event> queue_;
  mutable std::mutex mu_;
  Clock::time_point inSyncAt_{};
  Clock::time_point lastAt_{};
  std::atomic<uint64_t> messages_{0};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<bool> inSync_{false};
  std::jthread task_;
};

}  // namespace nerova::bench::calcgraph
