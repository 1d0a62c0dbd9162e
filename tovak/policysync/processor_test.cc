// The processor's joins, leaves and fan-outs, driven one input at a time: a table of the cases
// that catch faults in what each client receives and in what order, then a client that stops
// reading, cut off after the send bound on a fake clock while another keeps receiving.

#include "tovak/policysync/processor.h"

#include "lib/std/clock/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tovak/policysync/policysync_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::tovak::policysync {
namespace {

using namespace testing;  // NOLINT: the message builders
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// One input for the processor. The kind decides which fields count: kEvent reads only event, kJoin
// reads client, workload and uid, and kLeave reads workload and uid, because a leave names its
// stream by endpoint and UID, not by client.
struct Action {
  enum Kind { kEvent, kJoin, kLeave } kind = kEvent;
  calc::Event event;
  int client = 0;
  std::string workload;
  uint64_t uid = 0;
};
Action Ev(calc::Event e) { return {.kind = Action::kEvent, .event = std::move(e)}; }
Action J(int client, std::string workload, uint64_t uid) {
  return {.kind = Action::kJoin, .client = client, .workload = std::move(workload), .uid = uid};
}
Action L(std::string workload, uint64_t uid) {
  return {.kind = Action::kLeave, .workload = std::move(workload), .uid = uid};
}

// What the actions send to clients 0 and 1 (since the phase before); "closed" ends a queue.
struct Phase {
  std::vector<Action> actions;
  std::vector<std::string> client0;
  // Defaults to empty, which still asserts something: a phase that leaves it out requires that
  // client 1 got nothing.
  std::vector<std::string> client1 = {};
};

struct Row {
  const char* name;
  std::vector<Phase> phases;
};

std::vector<Row> Rows() {
  return {
      {"join before the endpoint and before in-sync",
       {{{Ev(ServiceAccount("sa")), Ev(Namespace("ns")), J(0, "a", 1)}, {"SA sa", "NS ns"}},
        {{Ev(IPSet("s1", {"10.0.0.1/32"})), Ev(Policy("p1", {"s1"})), Ev(Profile("pr", {})),
          Ev(Wep("a", {{.ingress = {"p1"}}}, {"pr"}))},
         {"IPSet s1 10.0.0.1/32", "Policy p1", "Profile pr", "Wep a"}},
        {{Ev(InSync())}, {"InSync"}}}},
      {"join after in-sync ends with InSync",
       {{{Ev(IPSet("s1", {"10.0.0.1/32"})), Ev(Policy("p1", {"s1"})), Ev(Profile("pr", {})),
          Ev(Wep("a", {{.ingress = {"p1"}}}, {"pr"})), Ev(ServiceAccount("sa")), Ev(Namespace("ns")), Ev(InSync()),
          J(0, "a", 1)},
         {"IPSet s1 10.0.0.1/32", "Policy p1", "Profile pr", "Wep a", "SA sa", "NS ns", "InSync"}}}},
      {"a second join closes the first stream; the first's late leave changes nothing",
       {{{Ev(Wep("a", {}, {})), J(0, "a", 1)}, {"Wep a"}},
        {{J(1, "a", 2)}, {"closed"}, {"Wep a"}},
        {{L("a", 1), Ev(ServiceAccount("sa"))}, {}, {"SA sa"}}}},
      {"a leave of a join-only endpoint forgets it; of an announced one keeps it",
       {{{J(0, "b", 1), L("b", 1)}, {"closed"}},
        {{Ev(Wep("b", {}, {})), Ev(Wep("a", {}, {})), J(1, "a", 2), L("a", 2)}, {}, {"Wep a", "closed"}}}},
      {"a rejoin after a leave resyncs in full",
       {{{Ev(IPSet("s1", {"10.0.0.1/32"})), Ev(Policy("p1", {"s1"})), Ev(Wep("a", {{.ingress = {"p1"}}}, {})),
          J(0, "a", 1), L("a", 1), J(1, "a", 2)},
         {"IPSet s1 10.0.0.1/32", "Policy p1", "Wep a", "closed"},
         {"IPSet s1 10.0.0.1/32", "Policy p1", "Wep a"}}}},
      {"the endpoint's removal is the client's last message",
       {{{Ev(IPSet("s1", {})), Ev(Policy("p1", {"s1"})), Ev(Wep("a", {{.ingress = {"p1"}}}, {})), J(0, "a", 1),
          Ev(WepRemove("a")), Ev(PolicyRemove("p1")), Ev(IPSetRemove("s1"))},
         {"IPSet s1 ", "Policy p1", "Wep a", "WepRemove a", "closed"}}}},
      {"an endpoint update adds a policy with a new set, then drops both",
       {{{Ev(Wep("a", {}, {})), J(0, "a", 1)}, {"Wep a"}},
        {{Ev(IPSet("s1", {"10.0.0.1/32"}))}, {}},
        {{Ev(Policy("p1", {"s1"})), Ev(Wep("a", {{.ingress = {"p1"}}}, {}))},
         {"IPSet s1 10.0.0.1/32", "Policy p1", "Wep a"}},
        {{Ev(Wep("a", {}, {}))}, {"Wep a", "PolicyRemove p1", "IPSetRemove s1"}},
        {{Ev(PolicyRemove("p1")), Ev(IPSetRemove("s1"))}, {}}}},
      {"policy and profile removals from the graph reach nobody",
       {{{Ev(Policy("p1", {})), Ev(Profile("pr", {})), Ev(Wep("a", {{.ingress = {"p1"}}}, {"pr"})), J(0, "a", 1),
          Ev(Wep("a", {}, {}))},
         {"Policy p1", "Profile pr", "Wep a", "Wep a", "PolicyRemove p1", "ProfileRemove pr"}},
        {{Ev(PolicyRemove("p1")), Ev(ProfileRemove("pr"))}, {}}}},
      {"a new set goes to nobody until a policy uses it, then whole",
       {{{Ev(Policy("p1", {})), Ev(Wep("a", {{.ingress = {"p1"}}}, {})), J(0, "a", 1)}, {"Policy p1", "Wep a"}},
        {{Ev(IPSet("s2", {"10.0.0.2/32", "10.0.0.3/32"}))}, {}},
        {{Ev(Policy("p1", {"s2"}))}, {"IPSet s2 10.0.0.2/32,10.0.0.3/32", "Policy p1"}}}},
      {"a known set's update goes whole to each client that uses it, deltas only to them",
       {{{Ev(IPSet("s1", {"10.0.0.1/32"})), Ev(IPSet("s9", {})), Ev(Policy("p1", {"s1"})),
          Ev(Wep("a", {{.ingress = {"p1"}}}, {})), Ev(Wep("b", {}, {})), J(0, "a", 1), J(1, "b", 2)},
         {"IPSet s1 10.0.0.1/32", "Policy p1", "Wep a"},
         {"Wep b"}},
        {{Ev(IPSet("s1", {"10.0.0.1/32", "10.0.0.4/32"})), Ev(Delta("s1", {"10.0.0.5/32"}, {"10.0.0.1/32"})),
          Ev(Delta("s9", {"10.0.0.6/32"}, {}))},
         {"IPSet s1 10.0.0.1/32,10.0.0.4/32", "Delta s1 +10.0.0.5/32 -10.0.0.1/32"},
         {}}}},
      {"a join after deltas gets the set's current members, whole",
       {{{Ev(IPSet("s1", {"10.0.0.1/32"})), Ev(Policy("p1", {"s1"})), Ev(Wep("a", {{.ingress = {"p1"}}}, {})),
          Ev(Delta("s1", {"10.0.0.5", "10.0.0.4/32"}, {"10.0.0.1/32"})), J(0, "a", 1)},
         {"IPSet s1 10.0.0.4/32,10.0.0.5/32", "Policy p1", "Wep a"}}}},
      {"an egress-only policy is visited; a policy listed twice once, at its first place",
       {{{Ev(Policy("p1", {})), Ev(Policy("p2", {})), Ev(Policy("p3", {})),
          Ev(Wep("a", {{.ingress = {"p1"}, .egress = {"p2", "p1"}}, {.ingress = {"p1"}, .egress = {"p3"}}}, {})),
          J(0, "a", 1)},
         {"Policy p1", "Policy p2", "Policy p3", "Wep a"}}}},
      {"a profile's update reaches the clients whose endpoints name it, once each",
       {{{Ev(IPSet("s1", {})), Ev(Profile("pr", {})), Ev(Wep("a", {}, {"pr", "pr"})), J(0, "a", 1)},
         {"Profile pr", "Wep a"}},
        {{Ev(Profile("pr", {"s1"}))}, {"IPSet s1 ", "Profile pr"}},
        {{Ev(Profile("pr", {}))}, {"Profile pr", "IPSetRemove s1"}}}},
      {"service accounts and namespaces reach every client",
       {{{Ev(Wep("a", {}, {})), J(0, "a", 1), J(1, "b", 2), Ev(ServiceAccount("sa")), Ev(Namespace("ns"))},
         {"Wep a", "SA sa", "NS ns"},
         {"SA sa", "NS ns"}},
        {{Ev(ServiceAccountRemove("sa")), Ev(NamespaceRemove("ns")), Ev(ServiceAccountRemove("gone"))},
         {"SARemove sa", "NSRemove ns"},
         {"SARemove sa", "NSRemove ns"}}}},
      {"a second InSync sends nothing", {{{J(0, "a", 1), Ev(InSync()), Ev(InSync())}, {"InSync"}}}},
      {"input out of the graph's order is skipped and heals when the object comes",
       {{{Ev(WepRemove("x")), Ev(IPSetRemove("x")), Ev(Delta("x", {"10.0.0.1/32"}, {})), Ev(PolicyRemove("x")),
          Ev(ProfileRemove("x")), Ev(NamespaceRemove("x")), J(0, "a", 1), Ev(WepRemove("a")),
          Ev(Wep("a", {{.ingress = {"p9"}}}, {"pr9"}))},
         {"Wep a"}},
        {{Ev(Policy("p9", {"s9"}))}, {"Policy p9"}},
        {{Ev(IPSet("s9", {"10.0.0.9/32"})), Ev(Profile("pr9", {}))}, {"IPSet s9 10.0.0.9/32", "Profile pr9"}},
        {{Ev(Wep("a", {}, {}))}, {"Wep a", "PolicyRemove p9", "ProfileRemove pr9", "IPSetRemove s9"}}}},
      {"kinds without a handler are dropped",
       {{{J(0, "a", 1), Ev(calc::MakeEvent(pb::RouteUpdate())), Ev(calc::Event())}, {}}}},
  };
}

// Each row's phases, each phase's messages per client, in order.
TEST(Processor, SendsEachClientItsShareInOrder) {
  // Declared outside the loop so that it still holds the warning caused by the last row's
  // unhandled events when the check after the loop looks for it.
  tests::LogCapture logs;
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    // The processor is not started here: its handlers are called directly on the test's thread, so
    // each input is handled before the next one and the results need no waiting.
    auto processor = NewProcessor(Channel<calc::Event>::Make(0));
    // Unbounded because nothing reads the queues until the phase ends; with a full bounded queue a
    // handler would wait inside the call.
    Client clients[2] = {Client::Unbounded(), Client::Unbounded()};
    for (size_t p = 0; p < row.phases.size(); ++p) {
      SCOPED_TRACE(::testing::Message() << "phase " << p);
      const Phase& phase = row.phases[p];
      for (const Action& a : phase.actions) {
        switch (a.kind) {
          case Action::kEvent:
            processor->HandleDataplane(a.event);
            break;
          case Action::kJoin:
            processor->HandleJoinUpdate(clients[a.client].Join(a.workload, a.uid));
            break;
          case Action::kLeave:
            // Built from the endpoint and UID alone, so a row can send the leave of a stream that
            // was already replaced, such as L("a", 1) after J(1, "a", 2), which must not close the
            // newer stream.
            processor->HandleJoinUpdate(LeaveRequest{.meta = {.endpointID = EndpointID(a.workload), .joinUID = a.uid}});
            break;
        }
      }
      // Taking empties the queues, so each phase compares only its own messages. Both clients are
      // checked even in rows where one never joins.
      EXPECT_THAT(clients[0].Take(), ElementsAreArray(phase.client0));
      EXPECT_THAT(clients[1].Take(), ElementsAreArray(phase.client1));
    }
  }
  // A dropped event leaves the queues empty, so the warning is what shows that it reached the
  // handling of unknown kinds.
  EXPECT_TRUE(logs.Logged(platform::log::Level::kWarning, "Unhandled update"));
}

// An IP set of 200k members reaches a joining client as three pieces of at most 82,200, in
// canonical form.
TEST(Processor, LargeSetArrivesInPieces) {
  auto processor = NewProcessor(Channel<calc::Event>::Make(0));
  std::vector<std::string> members;
  for (int i = 0; i < 200000; ++i) {
    members.push_back("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                      std::to_string(i % 256));  // no prefix: stored as /32
  }
  // Set, policy and endpoint are all in place before the join, so the pieces come from the resync
  // that a join starts, not from the set's own update.
  processor->HandleDataplane(IPSet("big", members));
  processor->HandleDataplane(Policy("p1", {"big"}));
  processor->HandleDataplane(Wep("a", {{.ingress = {"p1"}}}, {}));
  Client client = Client::Unbounded();
  processor->HandleJoinUpdate(client.Join("a", 1));
  std::vector<ToDataplanePtr> got = client.TakeMessages();
  // Three pieces of the set, then the policy and the endpoint. The check is fatal because the
  // lines below index got up to 4.
  ASSERT_EQ(got.size(), 5u);
  // The first piece is a full update, which establishes the set; the others are deltas that add to
  // it. The last holds the remainder, 200000 - 2 * 82200 = 35600.
  EXPECT_EQ(got[0]->ipset_update().members_size(), 82200);
  EXPECT_EQ(got[1]->ipset_delta_update().added_members_size(), 82200);
  EXPECT_EQ(got[2]->ipset_delta_update().added_members_size(), 35600);
  EXPECT_NE(got[0]->ipset_update().members(0).find("/32"), std::string::npos) << "rebuilt from the canonical members";
  // Follows the last piece, so the client holds the whole set before it sees the policy that
  // refers to it.
  EXPECT_EQ(Describe(*got[3]), "Policy p1");
  EXPECT_EQ(Describe(*got[4]), "Wep a");
}

// A client that takes nothing holds the processor for at most the bound: then its queue is
// closed, its call cancelled and its endpoint left without a client (its late leave is ignored),
// while another client keeps receiving; a rejoin gets everything again.
TEST(Processor, CutsOffAClientThatStopsReading) {
  tests::LogCapture logs;
  stdx::clock::FakeClock clock;
  // Capacity 0 makes each Send wait until the processor takes the event, which lets the test know
  // how far the processor has come.
  auto updates = Channel<calc::Event>::Make(0);
  auto processor = NewProcessor(updates, {.clock = &clock, .sendTimeout = std::chrono::seconds(10)});
  processor->Start();
  Client stalled = Client::Bounded();
  Client reader = Client::Unbounded();
  // Both endpoints are known before their clients join, so the first message in each queue is that
  // client's endpoint update.
  ASSERT_TRUE(updates.Send(Wep("a", {}, {})));
  ASSERT_TRUE(updates.Send(Wep("b", {}, {})));
  ASSERT_TRUE(processor->JoinUpdates().Send(JoinUpdate(stalled.Join("a", 1))));
  ASSERT_TRUE(processor->JoinUpdates().Send(JoinUpdate(reader.Join("b", 2))));
  // 1 endpoint update, then 99 namespaces fill the stalled queue; the 100th waits.
  for (int i = 0; i < 100; ++i) {
    // ns0 to ns98 bring the stalled queue to 100. ns99 is still taken from the channel, so its
    // Send returns, and the processor then blocks on delivering it to the stalled client.
    ASSERT_TRUE(updates.Send(Namespace("ns" + std::to_string(i))));
  }
  // Waits until the blocked send has set its timer. Advancing earlier would spend the ten seconds
  // before the timer exists, and the send would then wait on a clock that nobody moves again.
  clock.WaitForTimers(1);
  EXPECT_EQ(stalled.Queue().Len(), 100u);
  clock.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(updates.Send(Namespace("after")));  // taken once the stalled send gave up
  ASSERT_TRUE(
      processor->JoinUpdates().Send(JoinUpdate(LeaveRequest{.meta = {.endpointID = EndpointID("a"), .joinUID = 1}})));
  Client rejoined = Client::Unbounded();
  ASSERT_TRUE(processor->JoinUpdates().Send(JoinUpdate(rejoined.Join("a", 3))));
  ASSERT_TRUE(updates.Send(InSync()));  // handled after the rejoin: it ends every stream below

  std::vector<std::string> stalledGot = stalled.Take();
  EXPECT_EQ(stalledGot.size(), 101u);
  EXPECT_EQ(stalledGot.back(), "closed");
  EXPECT_EQ(stalled.Cancels(), 1);
  std::vector<std::string> readerGot;
  // The processor still runs on its own thread, so the test reads up to InSync, the last message
  // sent, instead of taking whatever happens to be queued.
  while (readerGot.empty() || readerGot.back() != "InSync") {
    auto more = reader.Queue().Recv();
    ASSERT_TRUE(more.has_value());
    readerGot.push_back(Describe(**more));
  }
  EXPECT_EQ(readerGot.size(), 103u) << "Wep b, 101 namespaces, InSync";
  std::vector<std::string> rejoinedGot;
  while (rejoinedGot.empty() || rejoinedGot.back() != "InSync") {
    auto more = rejoined.Queue().Recv();
    ASSERT_TRUE(more.has_value());
    rejoinedGot.push_back(Describe(**more));
  }
  EXPECT_EQ(rejoinedGot.front(), "Wep a");
  // The count includes ns99 and "after", which the stalled stream never received.
  EXPECT_EQ(rejoinedGot.size(), 103u) << "a full resync: Wep a, 101 namespaces, InSync";
  EXPECT_TRUE(logs.Logged(platform::log::Level::kWarning,
                          "Policy sync client did not take an update in time, closing its stream"));
  // The leave's UID 1 matches no stream: by then the endpoint has no client, or already the one
  // with UID 3.
  EXPECT_TRUE(logs.Logged(platform::log::Level::kInfo, "Leave request doesn't match active connection, ignoring"));
}

}  // namespace
}  // namespace nerova::tovak::policysync
