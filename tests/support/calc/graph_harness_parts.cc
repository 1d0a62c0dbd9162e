/*
 * Drains a channel into a model on one task; closing the channel ends the loop, which lets the
 * task's join return.
 */
#include "tests/support/calc/graph_harness_internal.h"

#include <optional>
#include <utility>

namespace nerova::tests::calc::internal {

Consumer::Consumer(Channel<tovak::calc::Event> queue) : queue_(std::move(queue)) {
  task_ = std::jthread([this] { Run(); });
}

Consumer::~Consumer() { queue_.Close(); }

void Consumer::Run() {
  while (std::optional<tovak::calc::Event> event = queue_.Recv()) {
    model_.Apply(*event);
    // Counted after Apply, so a count that was seen means the model already holds the event.
    applied_.fetch_add(1);
  }
}

}  // namespace nerova::tests::calc::internal
