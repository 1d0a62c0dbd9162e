#pragma once
// bench/route_resolver_workload.h: the cluster the route resolver benchmark builds (see
// route_resolver_bench.cc), behind a small interface so that the benchmark's own file compiles
// without the resolver's headers. The resolver and its sequencer stand in
// route_resolver_cluster.cc, the updates that describe the cluster in route_resolver_updates.cc.
//
//   Cluster cluster;
//   cluster.Feed();                 // every pool, node and block
//   cluster.Flush();
//   cluster.SendBlock(3, true);     // one borrowed address more
//   cluster.Flush();

#include <cstddef>
#include <memory>
#include <string>

namespace nerova::bench::routeresolver {

inline constexpr int kNodes = 1000;
inline constexpr int kPools = 20;
inline constexpr int kBlocksPerNode = 16;
inline constexpr int kBlocks = kNodes * kBlocksPerNode;
inline constexpr int kBorrowed = 50000;
inline constexpr int kOwnPerBlock = 10;

/// A resolver holding the whole cluster, with its output counted; the fake clock advances
/// 1 ms per update.
class Cluster {
 public:
  Cluster();
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  /// Every pool, node and block, in that order.
  void Feed();
  /// Flushes the sequencer.
  void Flush();
  /// Pool p, VXLAN or (ipip) IP-in-IP, cross-subnet for even p and always for odd.
  void SendPool(int p, bool ipip);
  /// Node n at its own address with the given prefix length, or at address when given.
  void SendNode(int n, int prefix = 24, std::string address = "");
  /// Block b with its own and borrowed addresses, and one more borrowed when extra.
  void SendBlock(int b, bool extra);

  size_t Messages() const;
  size_t AliveCalls() const;
  /// Heap bytes a copy of the resolver's two tries takes, per stored route.
  double TrieBytesPerRoute() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace nerova::bench::routeresolver
