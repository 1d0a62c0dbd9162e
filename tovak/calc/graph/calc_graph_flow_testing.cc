/*
 * Runs the assembled graph against a recording sequencer and filters the recorded event texts by
 * type.
 */
#include "tovak/calc/graph/calc_graph_flow_testing.h"

#include "tovak/calc/graph/calc_graph.h"

namespace nerova::tovak::calc::graphtesting {

Strings Only(const Strings& events, const Strings& types) {
  Strings out;
  for (const std::string& e : events) {
    for (const std::string& t : types) {
      // The added space stops "IPSet" from matching "IPSetUpdate ..."; equality admits an event
      // with no text after its type.
      if (e.rfind(t + " ", 0) == 0 || e == t) {
        out.push_back(e);
      }
    }
  }
  return out;
}

Harness::Harness(std::function<void(config::Config&)> configure, bool lookups)
    : conf(BaseConfig()), caches_(NewDefaultLookupsCache()), endpoints(*caches_) {
  if (configure) {
    configure(conf);
  }
  seq_ = std::make_unique<RecordedSequencer>(&conf);
  graph = NewCalculationGraph(seq_->Callbacks(), lookups ? caches_.get() : nullptr, conf, [] {});
}

Harness::~Harness() = default;

void Harness::Send(const std::vector<Update>& updates) { graph->OnUpdates(updates); }

Strings Harness::Flush() {
  // The graph goes first, so what its resolver reports is in the sequencer before that flushes.
  graph->Flush();
  return seq_->Flush();
}

}  // namespace nerova::tovak::calc::graphtesting
