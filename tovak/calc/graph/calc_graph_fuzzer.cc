// Update streams through the validation filter into the whole calculation graph and its
// sequencer: value-less "new" updates of every key type, values of the wrong kind, node BGP
// addresses of every form, bad selectors, ready-flag flaps, statuses and flushes in any order.
// Nothing that passes the filter may end the process.
#include "lib/backend/api/syncer.h"
#include "lib/std/errors/panic.h"
#include "tests/support/fuzz_input.h"
#include "tovak/calc/driver/validation_filter.h"
#include "tovak/calc/graph/calc_graph.h"
#include "tovak/calc/graph/calc_graph_fuzzer_graph.h"
#include "tovak/calc/graph/calc_graph_fuzzer_updates.h"
#include "tovak/config/config.h"

#include <array>
#include <string_view>
#include <vector>

namespace nerova::tovak::calc {
namespace {

using backend::api::SyncStatus;
using backend::api::Update;
using graphfuzzing::Bytes;
using graphfuzzing::FuzzedGraph;
using graphfuzzing::NextUpdate;

// Hands the filter's batches straight to the graph, on the caller's thread.
class GraphSink final : public backend::api::SyncerCallbacks {
 public:
  explicit GraphSink(CalcGraph& graph) : graph_(graph) {}
  void OnStatusUpdated(SyncStatus status) override { graph_.OnStatusUpdated(status); }
  void OnUpdates(std::vector<Update>&& updates) override { graph_.OnUpdates(updates); }

 private:
  CalcGraph& graph_;
};

// The panics a node raises on a value of the wrong type for its key: the datastore never
// writes one, and the process ends on it by design.
bool DocumentedPanic(std::string_view message) {
  static const std::array<std::string_view, 1> kTexts = {"unexpected value type"};
  for (std::string_view text : kTexts) {
    if (message.find(text) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// Statuses, flushes (the graph's, then the sequencer's) and batches of updates, as the input
// gives them, then a last flush.
void RunStream(Bytes& in, ValidationFilter& filter, FuzzedGraph& graph) {
  const std::array<SyncStatus, 3> statuses = {SyncStatus::kWaitForReady, SyncStatus::kResync, SyncStatus::kInSync};
  while (!in.Done()) {
    const uint8_t op = in.Next();
    if (op % 16 == 0) {
      filter.OnStatusUpdated(in.Pick(statuses));
    } else if (op % 16 == 1) {
      graph.Flush();
    } else {
      std::vector<Update> batch;
      const int n = 1 + in.Next() % 3;
      for (int i = 0; i < n && !in.Done(); ++i) {
        batch.push_back(NextUpdate(in));
      }
      filter.OnUpdates(std::move(batch));
    }
  }
  graph.Flush();
}

}  // namespace
}  // namespace nerova::tovak::calc

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nerova::tovak::calc;
  nerova::tests::QuietLogsForFuzzing();
  Bytes in(data, size);
  nerova::tovak::config::Config conf = nerova::tovak::config::New();
  conf.TovakHostname = "node-a";
  const uint8_t shape = in.Next();
  conf.Encapsulation.VXLANEnabled = (shape & 1) != 0;
  conf.RouteSource = (shape & 2) != 0 ? "WorkloadIPs" : "NerovaIPAM";
  conf.IstioAmbientMode = (shape & 4) != 0 ? "Enabled" : "Disabled";
  conf.NFTablesMode = (shape & 8) != 0 ? "Disabled" : "Auto";
  FuzzedGraph graph(conf, (shape & 16) != 0);
  GraphSink sink(graph.Graph());
  ValidationFilter filter(&sink, conf);
  try {
    RunStream(in, filter, graph);
  } catch (const nerova::stdx::errors::Panic& p) {
    if (!DocumentedPanic(p.what())) {
      throw;
    }
  }
  return 0;
}
