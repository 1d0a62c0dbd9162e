/*
 * Checks the exact events the index emits for small, hand-written cases, calling it directly with
 * no dispatcher between. An Events recorder hooks the index's callbacks, and each Take drains what
 * was recorded, so an expectation covers just the calls since the previous Take. The cases cover
 * members shared between endpoints, named ports, redefining and deleting sets, overlap suppression
 * and the rate of liveness reports. Steps build on the state left by earlier ones, so their order
 * matters.
 */
#include "tovak/labelindex/selector_index.h"

#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/values.h"
#include "lib/std/clock/fake_clock.h"
#include "lib/std/uniquelabels/map.h"
#include "tests/support/log_capture.h"
#include "tovak/ip/addr.h"
#include "tovak/labelindex/selector_index_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace nerova::tovak::labelindex {
namespace {

namespace model = backend::model;
using namespace testing;  // the fixtures of selector_index_testing.h
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// ---------------------------------------------------------------------------------------
// Members of single sets.

TEST(SelectorAndNamedPortIndex, SharedMembersAreReportedOnceAndNamedPortsByProtocol) {
  SelectorAndNamedPortIndex index;
  Events events(index);
  const auto web = stdx::uniquelabels::Make(Labels{{"app", "web"}});
  index.UpdateIPSet("s:web", Sel("app == 'web'"), Protocol::kNone, "");
  index.UpdateEndpointOrSet(Wep("a"), web, Cidrs({"10.0.0.5", "fd00::5"}), {}, {});
  EXPECT_THAT(events.Take(), UnorderedElementsAre("+s:web 10.0.0.5/32", "+s:web fd00::5/128"));
  // Endpoint b brings an address that a already contributes, so the set's membership does not
  // change and no event is due.
  index.UpdateEndpointOrSet(Wep("b"), web, Cidrs({"10.0.0.5"}), {}, {});
  EXPECT_THAT(events.Take(), IsEmpty());
  // An unrelated label change keeps every member in place.
  index.UpdateEndpointOrSet(Wep("b"), stdx::uniquelabels::Make(Labels{{"app", "web"}, {"x", "1"}}), Cidrs({"10.0.0.5"}), {}, {});
  EXPECT_THAT(events.Take(), IsEmpty());
  index.DeleteEndpoint(Wep("a"));
  EXPECT_THAT(events.Take(), ElementsAre("-s:web fd00::5/128"));
  index.DeleteEndpoint(Wep("b"));
  EXPECT_THAT(events.Take(), ElementsAre("-s:web 10.0.0.5/32"));

  const std::vector<model::EndpointPort> ports = {Port("web", kTCP, 8080), Port("web", kUDP, 8080),
                                                  Port("metrics", kTCP, 9090)};
  index.UpdateEndpointOrSet(Wep("c"), web, Cidrs({"10.0.0.5", "10.0.0.6"}), ports, {});
  // Discards the additions to s:web, so that the next expectation sees the new set's members
  // alone.
  events.Take();
  // A set defined after its endpoints is filled from those already known. Two addresses times one
  // fitting port gives two members: metrics fails on the name and the UDP port on the protocol.
  index.UpdateIPSet("n:tcp", Sel("app == 'web'"), Protocol::kTCP, "web");
  EXPECT_THAT(events.Take(), UnorderedElementsAre("+n:tcp 10.0.0.5,tcp:8080", "+n:tcp 10.0.0.6,tcp:8080"));
  // kAny accepts both web ports, so two addresses times two ports give four members, each reported
  // with the port's own protocol.
  index.UpdateIPSet("n:any", Sel("app == 'web'"), Protocol::kAny, "web");
  EXPECT_THAT(events.Take(), UnorderedElementsAre("+n:any 10.0.0.5,tcp:8080", "+n:any 10.0.0.6,tcp:8080",
                                                  "+n:any 10.0.0.5,udp:8080", "+n:any 10.0.0.6,udp:8080"));
  // The same definition again does nothing; a new one withdraws every member first; deleting
  // a set emits nothing.
  index.UpdateIPSet("n:tcp", Sel("app == 'web'"), Protocol::kTCP, "web");
  EXPECT_THAT(events.Take(), IsEmpty());
  {
    // The block ends this capture before the next one begins further down.
    tests::LogCapture logs;
    // No endpoint has app=db, so the withdrawals are the only events and nothing is added after
    // them.
    index.UpdateIPSet("n:tcp", Sel("app == 'db'"), Protocol::kTCP, "web");
    EXPECT_TRUE(logs.Logged(platform::log::Level::kWarning, "IP set selector or named port changed for existing ID."));
  }
  EXPECT_THAT(events.Take(), UnorderedElementsAre("-n:tcp 10.0.0.5,tcp:8080", "-n:tcp 10.0.0.6,tcp:8080"));
  index.DeleteIPSet("n:any");
  EXPECT_THAT(events.Take(), IsEmpty());
  tests::LogCapture logs;
  // The id is already gone after the first delete, so this one is ignored apart from the warning.
  index.DeleteIPSet("n:any");
  EXPECT_TRUE(logs.Logged(platform::log::Level::kWarning, "Delete of unknown IP set, ignoring"));
}

// With suppression on, a network hides the addresses inside it for as long as it is there.
TEST(SelectorAndNamedPortIndex, OverlapSuppression) {
  // Runs the same steps in both modes, so the differing expectations show exactly what suppression
  // changes.
  for (bool suppress : {true, false}) {
    SCOPED_TRACE(suppress ? "suppression on" : "suppression off");
    SelectorAndNamedPortIndex index({.suppressOverlaps = suppress});
    Events events(index);
    index.UpdateIPSet("s", Sel("all()"), Protocol::kNone, "");
    const EndpointOrSetKey set(model::NetworkSetKey{"ns"});
    index.UpdateEndpointOrSet(set, {}, Cidrs({"10.0.0.0/16"}), {}, {});
    index.UpdateEndpointOrSet(Wep("a"), {}, Cidrs({"10.0.1.5"}), {}, {});
    if (suppress) {
      EXPECT_THAT(events.Take(), ElementsAre("+s 10.0.0.0/16"));
    } else {
      EXPECT_THAT(events.Take(), ElementsAre("+s 10.0.0.0/16", "+s 10.0.1.5/32"));
    }
    index.DeleteEndpoint(set);
    if (suppress) {
      // ElementsAre fixes the order: the network is withdrawn before the address it was hiding is
      // reported.
      EXPECT_THAT(events.Take(), ElementsAre("-s 10.0.0.0/16", "+s 10.0.1.5/32"));
    } else {
      EXPECT_THAT(events.Take(), ElementsAre("-s 10.0.0.0/16"));
    }
    // A wider network arriving withdraws what it covers; a redefinition withdraws only the
    // visible members, and the set starts again from nothing.
    index.UpdateEndpointOrSet(set, {}, Cidrs({"10.0.0.0/8"}), {}, {});
    if (suppress) {
      // Here the order is the other way round: the wider network is announced before the address
      // it covers is withdrawn.
      EXPECT_THAT(events.Take(), ElementsAre("+s 10.0.0.0/8", "-s 10.0.1.5/32"));
    } else {
      EXPECT_THAT(events.Take(), ElementsAre("+s 10.0.0.0/8"));
    }
    index.UpdateIPSet("s", Sel("has(x)"), Protocol::kNone, "");
    if (suppress) {
      EXPECT_THAT(events.Take(), ElementsAre("-s 10.0.0.0/8"));
    } else {
      EXPECT_THAT(events.Take(), UnorderedElementsAre("-s 10.0.0.0/8", "-s 10.0.1.5/32"));
    }
    index.UpdateIPSet("s", Sel("all()"), Protocol::kNone, "");
    // The refill may meet the address before the network, giving an add that is soon withdrawn, so
    // the events are replayed into a final set instead of being compared as a list. The replay
    // still rejects double adds and removals of absent members.
    std::set<std::string> visible;
    for (const std::string& e : events.Take()) {
      if (e[0] == '+') {
        EXPECT_TRUE(visible.insert(e.substr(1)).second) << e;
      } else {
        EXPECT_EQ(visible.erase(e.substr(1)), 1u) << e;
      }
    }
    if (suppress) {
      EXPECT_THAT(visible, ElementsAre("s 10.0.0.0/8"));
    } else {
      EXPECT_THAT(visible, ElementsAre("s 10.0.0.0/8", "s 10.0.1.5/32"));
    }
  }
}

// The liveness report during scans: the first candidate reports, then at most once per 100 ms.
TEST(SelectorAndNamedPortIndex, ReportsLivenessAtMostEvery100ms) {
  // Time moves only through Advance, so the edges of the 100 ms interval can be tested exactly.
  stdx::clock::FakeClock clock;
  SelectorAndNamedPortIndex index({.clock = &clock});
  int alive = 0;
  index.OnAlive = [&] { ++alive; };
  for (int i = 0; i < 5; ++i) {
    index.UpdateEndpointOrSet(Wep("w" + std::to_string(i)), {}, Cidrs({"10.0.0.1"}), {}, {});
  }
  EXPECT_EQ(alive, 0) << "no set to scan against";
  index.UpdateIPSet("a", Sel("all()"), Protocol::kNone, "");
  EXPECT_EQ(alive, 1) << "five candidates, one report";
  // At 99 ms after the report, defining a set, updating an endpoint and deleting a set all stay
  // silent.
  clock.Advance(std::chrono::milliseconds(99));
  index.UpdateIPSet("b", Sel("all()"), Protocol::kNone, "");
  index.UpdateEndpointOrSet(Wep("w0"), {}, Cidrs({"10.0.0.2"}), {}, {});
  index.DeleteIPSet("b");
  EXPECT_EQ(alive, 1);
  // This makes exactly 100 ms since the last report, which is enough: the limit is inclusive.
  clock.Advance(std::chrono::milliseconds(1));
  index.UpdateEndpointOrSet(Wep("w0"), {}, Cidrs({"10.0.0.3"}), {}, {});
  EXPECT_EQ(alive, 2);
  clock.Advance(std::chrono::milliseconds(100));
  // Deleting a set also visits candidates, so it reports once another full interval has passed.
  index.DeleteIPSet("a");
  EXPECT_EQ(alive, 3);
}

}  // namespace
}  // namespace nerova::tovak::labelindex
