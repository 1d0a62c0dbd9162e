#pragma once
// tovak/dataplane/windows/win_dataplane_k8s_testing.h: the Kubernetes fixture's NetworkPolicy
// table checked against the HNS verdicts of a simulated node, the hand-over from a test-drained
// graph output to a driver, and a pod relabelled, for the driver's cluster test.

#include "lib/backend/api/syncer.h"
#include "lib/std/chans/channel.h"
#include "platform/hns/simulator.h"
#include "tests/support/calc/k8s_fixture.h"
#include "tests/support/calc/network_policy_verdicts.h"
#include "tovak/calc/pipeline/event_fwd.h"
#include "tovak/dataplane/windows/win_dataplane.h"

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nerova::tovak::dataplane::windows::testing {

using tests::calc::Json;
using tests::calc::K8sFixture;
using tests::calc::NetworkPolicyVerdicts;

/// What a check of the table found.
struct Table {
  size_t rows = 0;
  size_t allowed = 0;  // rows HNS allows
  size_t relaxed = 0;  // rows where HNS may block what Kubernetes allows
};

/// Every first packet (each pod or the host, to each other pod, over a set of ports and TCP,
/// UDP, SCTP and ICMP) at a local destination (In) and a local source (Out), each HNS verdict
/// against the rules; a mismatch is a test failure naming the row. endpointOf maps each local
/// pod to its HNS endpoint.
Table ExpectTable(const K8sFixture& f, NetworkPolicyVerdicts& rules, platform::hns::SimulatedHns& sim,
                  const std::map<std::string, std::string>& endpointOf);

/// The fixture with one label of a pod set.
K8sFixture WithLabel(const K8sFixture& f, const std::string& pod, const std::string& name, const std::string& value);
/// The v1 update of the pod's workload endpoint with its labels as in changed.
Result<backend::api::Update> EndpointUpdate(const K8sFixture& f, const K8sFixture& changed, const std::string& pod);

// Hands every event of a test-drained graph output to the driver, keeping a copy.
class Forwarder {
 public:
  Forwarder(Channel<calc::Event> queue, WindowsDataplane& driver);
  // The queue is closed first, so the task ends whatever the graph still holds.
  ~Forwarder() { queue_.Close(); }

  std::vector<calc::Event> Events() const;
  size_t Count() const;

 private:
  Channel<calc::Event> queue_;
  mutable std::mutex mu_;
  std::vector<calc::Event> events_;  // guarded by mu_
  std::jthread task_;
};

}  // namespace nerova::tovak::dataplane::windows::testing
