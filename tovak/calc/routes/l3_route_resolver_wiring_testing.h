#pragma once
// tovak/calc/routes/l3_route_resolver_wiring_testing.h: the L3 route resolver as the graph wires it,
// for its tests.
//
//   routetesting::Routes r;                       // this host is node1, blocks as the source
//   r.Send(routetesting::PoolPut(routetesting::PoolAt("10.0.0.0/16").VXLAN("always")));
//   r.Send(routetesting::NodePut("node2", routetesting::Node().BGP("192.168.1.2/24")));
//   EXPECT_THAT(r.Flush(), ElementsAre("RouteUpdate ..."));
//
// The resolver sits on real dispatchers wired as the graph wires them and reports to a real
// event sequencer; Flush flushes the sequencer and gives its messages in canonical order. The
// updates come from l3_route_resolver_testing.h.

#include "lib/backend/api/syncer.h"
#include "lib/std/clock/fake_clock.h"
#include "tovak/calc/pipeline/event_fwd.h"

#include <memory>
#include <string>
#include <vector>

namespace nerova::tovak::calc {
class L3RouteResolver;
}  // namespace nerova::tovak::calc

namespace nerova::tovak::calc::routetesting {

class Routes {
 public:
  explicit Routes(std::string source = "NerovaIPAM");
  ~Routes();
  Routes(const Routes&) = delete;
  Routes& operator=(const Routes&) = delete;

  void Send(const backend::api::Update& u);
  /// The messages of one flush of the sequencer, in canonical order.
  std::vector<std::string> Flush();
  /// The messages of one flush of the sequencer, as emitted.
  std::vector<Event> FlushEvents();

  L3RouteResolver& Resolver();

  int aliveCalls = 0;
  stdx::clock::FakeClock clock_;

 private:
  struct Wiring;
  std::unique_ptr<Wiring> wiring_;
};

}  // namespace nerova::tovak::calc::routetesting
