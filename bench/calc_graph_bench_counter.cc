/*
 * Drains the graph's output queue on one thread, publishing counts and arrival times that the
 * benchmark's thread polls.
 */
#include "bench/calc_graph_bench_counter.h"

#include <optional>
#include <utility>

namespace nerova::bench::calcgraph {

using tovak::calc::Event;

Counter::Counter(Channel<Event> queue) : queue_(std::move(queue)) {
  task_ = std::jthread([this] { Run(); });
}

// Closing ends Run's loop; task_, declared last, is then joined before the members it uses go
// away.
Counter::~Counter() { queue_.Close(); }

void Counter::Run() {
  while (std::optional<Event> event = queue_.Recv()) {
    const auto now = Clock::now();
    if (const auto* m = tovak::calc::EventMessage(*event)) {
      bytes_.fetch_add(m->ByteSizeLong());
    }
    std::lock_guard lock(mu_);
    lastAt_ = now;
    if (tovak::calc::EventTypeName(*event) == "InSync") {
      inSyncAt_ = now;
      // Set after inSyncAt_, so whoever sees true reads a valid time.
      inSync_.store(true);
    }
    // Counted after lastAt_ is set, so a reader that sees the new count also finds its time.
    messages_.fetch_add(1);
  }
}

}  // namespace nerova::bench::calcgraph
