/*
 * Runs an L3 route resolver for a test. Send puts an update into the allUpdates dispatcher, the
 * resolver reports to the sequencer, and Flush or FlushEvents reads what the sequencer emitted.
 * Send itself returns nothing, so route messages are seen through a flush.
 */
#include "tovak/calc/routes/l3_route_resolver_wiring_testing.h"

#include "tests/support/calc/graph.h"
#include "tests/support/calc/l3_route_resolver_testing.h"
#include "tovak/calc/routes/l3_route_resolver.h"
#include "tovak/calc/routes/recording_sequencer_testing.h"
#include "tovak/dispatcher/dispatcher.h"

#include <utility>

namespace nerova::tovak::calc::routetesting {

// The resolver on dispatchers wired as the graph wires them, reporting to a sequencer (which
// compiles in recording_sequencer_testing.cc).
struct Routes::Wiring {
  Wiring(std::string source, stdx::clock::FakeClock& clock)
      : resolver(kThisHost, seq.Routes(), std::move(source), clock) {}

  // Declared before the resolver, whose initialiser calls seq.Routes(); members are destroyed in
  // reverse order, so the resolver also goes before the sequencer and dispatchers it was given.
  eventtesting::RecordingSequencer seq;
  tovak::dispatcher::Dispatcher allUpdates;
  tovak::dispatcher::Dispatcher localEndpoints;
  L3RouteResolver resolver;
};

Routes::Routes(std::string source) : wiring_(std::make_unique<Wiring>(std::move(source), clock_)) {
  tests::calc::WireLocalEndpoints(wiring_->allUpdates, wiring_->localEndpoints, kThisHost);
  wiring_->resolver.OnAlive = [this] { ++aliveCalls; };
  wiring_->resolver.RegisterWith({.allUpdates = &wiring_->allUpdates, .localEndpoints = &wiring_->localEndpoints});
}

// Defaulted here, where Wiring is complete, as deleting through the unique_ptr needs.
Routes::~Routes() = default;

void Routes::Send(const backend::api::Update& u) { wiring_->allUpdates.OnUpdate(u); }

std::vector<std::string> Routes::Flush() { return wiring_->seq.Flush(); }

std::vector<Event> Routes::FlushEvents() { return wiring_->seq.FlushEvents(); }

L3RouteResolver& Routes::Resolver() { return wiring_->resolver; }

}  // namespace nerova::tovak::calc::routetesting
