/*
 * Implements the fixture's methods by passing them on to one heap-allocated object that holds the
 * config, sequencer, recorder, dispatchers and resolver. Updates enter at its main dispatcher, and
 * the resolver's messages come back through the recorder on a flush.
 */
#include "tovak/calc/l3_route_resolver_testing.h"

#include "tests/support/calc/graph.h"
#include "tovak/calc/event_sequencer.h"
#include "tovak/calc/event_testing.h"
#include "tovak/calc/l3_route_resolver.h"
#include "tovak/config/config.h"
#include "tovak/dispatcher/dispatcher.h"

#include <utility>

namespace nerova::tovak::calc::routetesting {

// The resolver on dispatchers wired as the graph wires them, reporting to a sequencer.
struct Routes::Wiring {
  // The clock belongs to the fixture and is only referred to here, so it must be constructed
  // before this object.
  Wiring(std::string source, stdx::clock::FakeClock& clock)
      : config(config::New()), seq(&config), resolver(kThisHost, seq, std::move(source), clock) {}

  // Config, then sequencer, then resolver: each is used in building the next.
  config::Config config;
  EventSequencer seq;
  eventtesting::Recorder recorder;
  tovak::dispatcher::Dispatcher allUpdates;
  tovak::dispatcher::Dispatcher localEndpoints;
  L3RouteResolver resolver;
};

Routes::Routes(std::string source) : wiring_(std::make_unique<Wiring>(std::move(source), clock_)) {
  tests::calc::WireLocalEndpoints(wiring_->allUpdates, wiring_->localEndpoints, kThisHost);
  wiring_->resolver.OnAlive = [this] { ++aliveCalls; };
  wiring_->resolver.RegisterWith(wiring_->allUpdates, wiring_->localEndpoints);
  wiring_->seq.SetCallback(wiring_->recorder.Handler());
}

// Defined here, where Wiring is a complete type and can be destroyed.
Routes::~Routes() = default;

void Routes::Send(const backend::api::Update& u) { wiring_->allUpdates.OnUpdate(u); }

std::vector<std::string> Routes::Flush() {
  wiring_->seq.Flush();
  return eventtesting::Canonical(wiring_->recorder.Take());
}

std::vector<Event> Routes::FlushEvents() {
  wiring_->seq.Flush();
  return std::exchange(wiring_->recorder.events, {});
}

L3RouteResolver& Routes::resolver() { return wiring_->resolver; }

}  // namespace nerova::tovak::calc::routetesting
