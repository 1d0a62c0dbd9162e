#pragma once
// bench/calc_graph_bench_workload.h: the whole-graph benchmark's graph and snapshot (see
// calc_graph_bench.cc) behind a small interface, so that the benchmark's own file compiles
// without the graph's headers. The graph stands in calc_graph_bench_workload.cc, the snapshot
// in calc_graph_snapshot.cc, calc_graph_snapshot_cluster.cc and calc_graph_snapshot_ipam.cc.
//
//   Workload w(1);                   // scale 1: 100 nodes, 5,000 endpoints
//   Graph g(w);
//   g.StartResync();
//   g.SendSnapshot();
//   g.SendInSync();
//   const Clock::time_point inSyncAt = g.WaitForInSync();

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace nerova::bench::calcgraph {

using Clock = std::chrono::steady_clock;

/// The graph's configuration (VXLAN on) and the cluster snapshot at scale k.
class Workload {
 public:
  explicit Workload(int k);
  ~Workload();
  Workload(const Workload&) = delete;
  Workload& operator=(const Workload&) = delete;

  /// The number of updates in the snapshot.
  size_t Updates() const;

 private:
  friend class Graph;
  struct State;
  std::unique_ptr<State> state_;
};

/// The validation filter before the whole calculation graph with the lookups cache, on the
/// real clock, its output queue drained by a counter of messages and bytes.
class Graph {
 public:
  /// A started graph for the workload's configuration; the workload outlives it.
  explicit Graph(const Workload& workload);
  ~Graph();
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  /// WaitForReady, then Resync.
  void StartResync();
  /// The snapshot, in batches of 500 updates.
  void SendSnapshot();
  /// InSync.
  void SendInSync();
  /// Waits until InSync has come off the output queue; when it came.
  Clock::time_point WaitForInSync();
  /// Waits until nothing has come for 50 ms; the time of the last message.
  Clock::time_point Quiet();
  uint64_t Messages() const;
  uint64_t Bytes() const;

  /// Moves the local workload i to the app label of selector set app (its other labels,
  /// addresses and profiles unchanged).
  void MoveLocalEndpoint(size_t i, size_t app);
  /// Builds pol0 of tier0 with its outbound rule naming the endpoints of app round + 3, to be
  /// sent by SendPolicy.
  void PreparePolicy(int round);
  /// Sends the policy PreparePolicy built.
  void SendPolicy();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// Sets the standard logger to errors only.
void QuietLogs();

}  // namespace nerova::bench::calcgraph
