#pragma once
// tovak/policysync/policysync_testing.h: the graph's messages and a client's view of its stream,
// for the policy-sync tests.
//
//   calc::Event e = testing::Wep("a", {{.ingress = {"p1"}, .egress = {"p2"}}}, {"prof"});
//   testing::Client client = testing::Client::Unbounded();
//   processor->HandleJoinUpdate(client.Join("a", 1));
//   client.Take();   // {"Wep a", ...} and "closed" once the processor closed the queue
//
// Endpoints are named by their workload ID alone (orchestrator "k8s", endpoint "eth0"), policies
// by name (kind "NetworkPolicy", namespace "default"), IP sets by ID ("hash:net" members).

#include "lib/std/chans/channel.h"
#include "tovak/calc/pipeline/event.h"
#include "tovak/policysync/processor.h"
#include "tovak/policysync/split.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace nerova::tovak::policysync::testing {

struct Tier {
  std::vector<std::string> ingress;
  std::vector<std::string> egress;
};

types::WorkloadEndpointID EndpointID(const std::string& workload);
pb::PolicyID PolicyProto(const std::string& name);

calc::Event IPSet(const std::string& id, const std::vector<std::string>& members);
calc::Event Delta(const std::string& id, const std::vector<std::string>& added,
                  const std::vector<std::string>& removed);
calc::Event IPSetRemove(const std::string& id);
/// A policy whose one inbound rule names the sets as sources.
calc::Event Policy(const std::string& name, const std::vector<std::string>& sets);
calc::Event PolicyRemove(const std::string& name);
/// A profile whose one outbound rule names the sets as destinations.
calc::Event Profile(const std::string& name, const std::vector<std::string>& sets);
calc::Event ProfileRemove(const std::string& name);
calc::Event Wep(const std::string& workload, const std::vector<Tier>& tiers, const std::vector<std::string>& profiles);
calc::Event WepRemove(const std::string& workload);
calc::Event ServiceAccount(const std::string& name);
calc::Event ServiceAccountRemove(const std::string& name);
calc::Event Namespace(const std::string& name);
calc::Event NamespaceRemove(const std::string& name);
calc::Event InSync();

/// Short text of an envelope: "IPSet s1 a,b" (members sorted), "Delta s1 +a -b", "IPSetRemove s1",
/// "Policy p1", "PolicyRemove p1", "Profile pr", "ProfileRemove pr", "Wep a", "WepRemove a",
/// "SA n", "SARemove n", "NS n", "NSRemove n", "InSync".
std::string Describe(const pb::ToDataplane& msg);
/// The event of an envelope's payload, for a tests::calc::DataplaneModel.
calc::Event ToEvent(const pb::ToDataplane& msg);

/// One client stream's queue and what it has received.
class Client {
 public:
  /// A queue of capacity 100, as the server makes them.
  static Client Bounded();
  /// A queue that never fills, for tests that drain only at the end.
  static Client Unbounded();

  /// A join of the endpoint of workload under uid, on this client's queue; its cancel counts.
  JoinRequest Join(const std::string& workload, uint64_t uid) const;
  /// Every envelope queued since the last call, described, then "closed" the first time the
  /// queue is found closed.
  std::vector<std::string> Take();
  /// Every envelope queued so far.
  std::vector<ToDataplanePtr> TakeMessages();
  bool Closed() const { return closed_; }
  int Cancels() const { return cancels_->load(); }
  const Channel<ToDataplanePtr>& Queue() const { return queue_; }

 private:
  explicit Client(Channel<ToDataplanePtr> queue) : queue_(std::move(queue)) {}
  Channel<ToDataplanePtr> queue_;
  std::shared_ptr<std::atomic<int>> cancels_ = std::make_shared<std::atomic<int>>(0);
  bool closed_ = false;
  bool reportedClosed_ = false;
};

}  // namespace nerova::tovak::policysync::testing
