/*
 * Drives a route resolver with the cluster's updates and counts what comes out. Send passes an
 * update to the allUpdates dispatcher, where the resolver is registered; the resolver reports to
 * the sequencer, whose callback counts messages. Feed sends pools, then nodes, then blocks, and
 * Flush is a separate step so that callers can time it apart.
 */
#include "bench/route_resolver_workload.h"

#include "bench/route_resolver_updates.h"
#include "lib/std/clock/fake_clock.h"
#include "tovak/calc/routes/l3_route_resolver.h"
#include "tovak/calc/sequencer/event_sequencer.h"
#include "tovak/config/config.h"
#include "tovak/dispatcher/dispatcher.h"

#include <chrono>
#include <utility>

namespace nerova::bench::routeresolver {
struct Cluster::State {
  State() : config(tovak::config::New()), seq(&config), resolver(NodeName(0), seq, "NerovaIPAM", clock) {
    WireLocalEndpoints(allUpdates, localEndpoints, hostname);
    resolver.OnAlive = [this] { ++aliveCalls; };
    resolver.RegisterWith({.allUpdates = &allUpdates, .localEndpoints = &localEndpoints});
    seq.SetCallback([this](const tovak::calc::Event&) { ++messages; });
  }

  void Send(const backend::api::Update& u) {
    // Time moves only here, so what the resolver's clock shows depends on the number of updates
    // and not on the machine's speed.
    clock.Advance(std::chrono::milliseconds(1));
    allUpdates.OnUpdate(u);
  }

  size_t messages = 0;
  size_t aliveCalls = 0;
  const std::string hostname = NodeName(0);
  // Members are built in declaration order: seq takes config's address, and resolver takes seq and
  // clock, so those must stay above it.
  stdx::clock::FakeClock clock;
  tovak::config::Config config;
  tovak::calc::EventSequencer seq;
  tovak::dispatcher::Dispatcher allUpdates;
  tovak::dispatcher::Dispatcher localEndpoints;
  tovak::calc::L3RouteResolver resolver;
};

Cluster::Cluster() : state_(std::make_unique<State>()) {}
// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
Cluster::~Cluster() = default;

void Cluster::Feed() {
  for (int p = 0; p < kPools; ++p) {
    state_->Send(PoolUpdate(p));
  }
  for (int n = 0; n < kNodes; ++n) {
    state_->Send(NodeUpdate(n));
  }
  for (int b = 0; b < kBlocks; ++b) {
    state_->Send(BlockUpdate(b));
  }
}

void Cluster::Flush() { state_->seq.Flush(); }
void Cluster::SendPool(int p, bool ipip) { state_->Send(PoolUpdate(p, ipip)); }
void Cluster::SendNode(int n, int prefix, std::string address) { state_->Send(NodeUpdate(n, prefix, std::move(address))); }
void Cluster::SendBlock(int b, bool extra) { state_->Send(BlockUpdate(b, extra)); }
size_t Cluster::Messages() const { return state_->messages; }
size_t Cluster::AliveCalls() const { return state_->aliveCalls; }

double Cluster::TrieBytesPerRoute() const { return routeresolver::TrieBytesPerRoute(state_->resolver); }

}  // namespace nerova::bench::routeresolver
