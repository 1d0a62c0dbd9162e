#pragma once
// tests/support/calc/graph_harness_internal.h: the parts of the graph harness compiled apart
// from it (to keep each compilation small): the task that drains one output queue into its
// model, and the lookups cache with its gauges.

#include "lib/std/chans/channel.h"
#include "tests/support/calc/dataplane_model.h"
#include "tovak/calc/pipeline/event.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace nerova::prometheus {
class Registry;
}  // namespace nerova::prometheus
namespace nerova::stdx::clock {
class Clock;
}  // namespace nerova::stdx::clock

namespace nerova::tests::calc::internal {

/// Takes every event off one queue into its model, on a task of its own, until the queue is
/// closed (by the destructor).
class Consumer {
 public:
  explicit Consumer(Channel<tovak::calc::Event> queue);
  ~Consumer();
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  uint64_t Applied() const { return applied_.load(); }
  const DataplaneModel& Model() const { return model_; }

 private:
  void Run();

  Channel<tovak::calc::Event> queue_;
  DataplaneModel model_;
  std::atomic<uint64_t> applied_{0};
  std::jthread task_;  // last
};

/// A lookups cache with its gauges registered in registry and its delayed removals on clock.
std::shared_ptr<tovak::calc::LookupsCache> NewHarnessCaches(prometheus::Registry& registry, stdx::clock::Clock& clock);

}  // namespace nerova::tests::calc::internal
