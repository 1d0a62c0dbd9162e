#pragma once
// tests/support/calc/dataplane_model.h: what a dataplane holds after applying every message of
// one output queue of the calculation graph, and the graph driven whole to fill it.
//
//   DataplaneModel   items by kind and identity (an update stores, a removal deletes), IP sets
//                    with their members (whole updates and deltas), the singular messages
//                    (configuration, encapsulation, global BGP configuration), InSync and the
//                    not-ready marker, and every protocol fault it saw
//   GraphHarness     the real validation filter and driver over NewCalculationGraph on a fake
//                    clock, each output queue drained by a task of its own into its own model;
//                    as in the agent, the statistics collector hangs on the graph, and the
//                    lookups cache (when asked for) keeps its gauges and runs its delayed
//                    removals on the same clock
//
//   tests::calc::GraphHarness h({.config = conf, .outputs = 2});
//   h.Send({Put(policyKey, policy), Put(wepKey, endpoint)});
//   h.Status(SyncStatus::kInSync);
//   h.Settle();                       // flushes until the graph has nothing left to send
//   h.Model(0).Items("wep");          // identity -> the last update's text
//   EXPECT_THAT(h.Model(0).Faults(), IsEmpty());
//
// A message's identity is made of the fields its removal message carries (the IP set's id, a
// route's destination, a node's name...). Faults: a removal, or a delta, of something never
// sent; a member added while present or removed while absent; a second InSync; a policy or
// profile that uses an IP set the model lacks, an endpoint that uses a policy or profile the
// model lacks, and the removal of a set, policy or profile still in use (so the references
// are checked after every message, not only once the graph has settled). The driver's task runs on the fake clock: Settle moves time tick by tick and
// waits for what the task did, never for a time.

#include "lib/backend/api/syncer.h"
#include "lib/std/chans/channel.h"
#include "tovak/calc/pipeline/event_fwd.h"
#include "tovak/config/config.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace nerova::tovak::calc {
class LookupsCache;
struct StatsUpdate;
}  // namespace nerova::tovak::calc

namespace nerova::tests::calc {

class DataplaneModel {
 public:
  /// Applies one message (or the marker). E is tovak::calc::Event, the one type it is built
  /// for (so this header needs none of the message types).
  template <class E>
  void Apply(const E& event);

  /// Identity -> text form of the last update, for one kind ("IPSet" has no payload: see
  /// IPSets). Kinds are the message names without "Update"/"Remove" ("WorkloadEndpoint",
  /// "ActivePolicy", "Route", "VXLANTunnelEndpoint", ...).
  std::map<std::string, std::string> Items(const std::string& kind) const;
  /// Every kind with at least one item.
  const std::map<std::string, std::map<std::string, std::string>>& AllItems() const { return items_; }
  /// Set ID -> members.
  const std::map<std::string, std::set<std::string>>& IPSets() const { return ipSets_; }
  /// The last message of a singular kind ("ConfigUpdate", "Encapsulation",
  /// "GlobalBGPConfigUpdate"), empty when none came.
  std::string Last(const std::string& type) const;
  /// Every message's type name, in order.
  const std::vector<std::string>& Types() const { return types_; }
  /// Every message's description (type and text form, member lists sorted), in order.
  const std::vector<std::string>& Texts() const { return texts_; }
  /// Every message's type name and wire encoding, in order (none for the marker).
  const std::vector<std::pair<std::string, std::string>>& Encoded() const { return encoded_; }
  int InSyncs() const { return inSyncs_; }
  int NotReadys() const { return notReadys_; }
  const std::vector<std::string>& Faults() const { return faults_; }
  /// Whether two models hold the same items, sets and singular messages.
  bool SameState(const DataplaneModel& other) const;
  /// A readable dump of the state, for test output.
  std::string Dump() const;

 private:
  using Ref = std::pair<std::string, std::string>;  // kind ("IPSet" for a set), identity
  // Records what the item uses; a fault for each use the model lacks.
  void Use(const std::string& kind, const std::string& id, std::set<Ref> uses);
  // Forgets what the item used; a fault when another item still uses it.
  void Unuse(const std::string& kind, const std::string& id);

  std::map<std::string, std::map<std::string, std::string>> items_;
  std::map<std::string, std::set<std::string>> ipSets_;
  // Kind -> identity -> what the item uses: a policy's or profile's IP sets, an endpoint's
  // policies ("ActivePolicy" identities) and profiles ("ActiveProfile" identities).
  std::map<std::string, std::map<std::string, std::set<Ref>>> uses_;
  std::map<std::string, std::string> singular_;
  std::vector<std::string> types_;
  std::vector<std::string> texts_;
  std::vector<std::pair<std::string, std::string>> encoded_;
  int inSyncs_ = 0;
  int notReadys_ = 0;
  std::vector<std::string> faults_;
};

struct GraphHarnessOptions {
  /// The agent configuration (TovakHostname included); copied.
  tovak::config::Config config = {};
  /// Output queues (capacity 0), each with its model.
  size_t outputs = 2;
  /// Further output queues (capacity 0), after the modelled ones, that the test drains itself
  /// (a real dataplane driver, policy-sync processor or flow reader in place of a model). The
  /// graph's task waits on each until it is taken, so every one must be drained while the graph
  /// runs; the harness closes them when it goes.
  size_t testOutputs = 0;
  /// Build the graph with a lookups cache.
  bool lookupsCache = false;
};

class GraphHarness {
 public:
  explicit GraphHarness(GraphHarnessOptions options);
  ~GraphHarness();
  GraphHarness(const GraphHarness&) = delete;
  GraphHarness& operator=(const GraphHarness&) = delete;

  /// Through the validation filter; returns once the graph task handled the batch.
  void Send(std::vector<backend::api::Update> updates);
  void Status(backend::api::SyncStatus status);
  /// Moves time one flush tick (10 ms) at a time until the graph has flushed everything it
  /// holds and every model has applied every message sent.
  void Settle();
  /// One flush tick, then waits until every message it caused is applied.
  void Tick();
  /// Moves time forward by at least d, one flush tick at a time (as Tick), so that every
  /// timer due on the way fires in order.
  void Advance(std::chrono::milliseconds d);

  /// The model of output queue i (read only while the graph is settled).
  const DataplaneModel& Model(size_t i) const;
  size_t Outputs() const;
  /// Test-drained output queue i (0 .. testOutputs-1).
  Channel<tovak::calc::Event> TestOutput(size_t i) const;
  /// The lookups cache (null without one).
  tovak::calc::LookupsCache* Caches();
  /// The metrics registry the driver's, the statistics collector's and the lookups cache's
  /// metrics are in (the graph's own gauges are in the process's).
  std::string Scrape() const;
  /// The statistics collector's last report (all zero before the first).
  tovak::calc::StatsUpdate LastStats() const;
  /// The reports the statistics collector made.
  size_t StatsReports() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace nerova::tests::calc
