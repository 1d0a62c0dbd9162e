#include "bench/route_resolver_updates.h"

#include "bench/route_resolver_workload.h"
#include "tests/support/calc/graph.h"
#include "tests/support/calc/l3_route_resolver_testing.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace nerova::bench::routeresolver {
namespace {

using namespace tovak::calc::routetesting;  // NOLINT: the fixtures

std::string NodeAddr(int n, int prefix = 24) { return fmt::format("172.16.{}.{}/{}", n / 250, n % 250 + 1, prefix); }
// Block b is the b-th /26 of the pools' 10.0.0.0/11..., 800 per pool.
std::string BlockCIDR(int b) {
  const int pool = b / 800;
  const int inPool = b % 800;
  return fmt::format("10.{}.{}.{}/26", pool, inPool / 4, inPool % 4 * 64);
}
std::string TunnelAddr(int n) {
  const std::string block = BlockCIDR(n * kBlocksPerNode);
  return block.substr(0, block.rfind('.') + 1) + std::to_string(std::stoi(block.substr(block.rfind('.') + 1)) + 1);
}
int NodeOfBlock(int b) { return b / kBlocksPerNode; }

}  // namespace

std::string NodeName(int n) { return fmt::format("node-{:04}", n); }

// Ordinals 1..10 are the block's own node's (the tunnel address among them), 16 and up
// borrowed by the next nodes in turn; extra adds one more borrowed address, at ordinal 63.
backend::api::Update BlockUpdate(int b, bool extra) {
  const int node = NodeOfBlock(b);
  std::vector<std::pair<int, std::string>> allocations;
  for (int o = 1; o <= kOwnPerBlock; ++o) {
    allocations.emplace_back(o, NodeName(node));
  }
  const int borrowed = kBorrowed / kBlocks + (b < kBorrowed % kBlocks ? 1 : 0);
  for (int i = 0; i < borrowed; ++i) {
    // Any node but the block's own.
    allocations.emplace_back(16 + i, NodeName((node + 1 + (i * 7 + b) % (kNodes - 1)) % kNodes));
  }
  if (extra) {
    allocations.emplace_back(63, NodeName((node + 500) % kNodes));
  }
  return BlockPut(BlockCIDR(b), NodeName(node), allocations);
}

backend::api::Update PoolUpdate(int p, bool ipip) {
  PoolSpec spec = PoolAt(fmt::format("10.{}.0.0/16", p));
  (ipip ? spec.ipipMode : spec.vxlanMode) = p % 2 == 0 ? "cross-subnet" : "always";
  spec.nat = p % 2 == 0;
  return PoolPut(std::move(spec));
}

backend::api::Update NodeUpdate(int n, int prefix, std::string address) {
  return NodePut(NodeName(n), Node().BGP(address.empty() ? NodeAddr(n, prefix) : address).VXLAN(TunnelAddr(n)));
}

void WireLocalEndpoints(tovak::dispatcher::Dispatcher& allUpdates, tovak::dispatcher::Dispatcher& localEndpoints,
                        const std::string& hostname) {
  tests::calc::WireLocalEndpoints(allUpdates, localEndpoints, hostname);
}

}  // namespace nerova::bench::routeresolver
