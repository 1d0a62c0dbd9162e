#pragma once
// platform/hns/simulator.h: a simulated host networking service for machines without Windows.
//
//   auto sim = SimulatedHns::Open(dir);        // state shared by every process using dir
//   auto sim = SimulatedHns::OpenFromEnv(env); // dir = SimulationRoot(env) + "/hns"
//   auto sim = SimulatedHns::InMemory();       // state in this object only, for unit tests
//   Hns& hns = sim->GetHns();  Hcn& hcn = sim->GetHcn();  HostInterfaces& host = sim->Host();
//
// With a state folder, every call reads "state.json" under an exclusive lock on "hns.lock",
// applies itself and replaces the file atomically (a temporary file renamed over it), so
// separate processes see one service and a process killed at any moment leaves the previous or
// the next state, never a torn one. The in-memory mode runs the same code on a document held in
// memory.
//
// Every call, failed or not, counts in SimState::counters under its operation name (the kOp*
// constants) and is logged in SimState::calls with the caller's pid, the time, the object and
// the request body as sent. The log keeps the most recent calls (SimState::maxCalls,
// SimState::maxCallBytes) and counts the ones it dropped; the counters are never trimmed. Fault knobs live in the state (SimState::faults) so that a test can
// set them for plugin processes it starts.
//
// What the simulated service does beyond storing objects:
//   - networks get their management address (SimState::managementIp) after
//     Faults::managementIpDelayMs, and a "vEthernet (<network name>)" interface holding it after
//     Faults::interfaceDelayMs (negative: never);
//   - Overlay networks get HCN policies "ProviderAddress" (the management address) and
//     "DrMacAddress" (a generated MAC) unless Faults::noDrMac;
//   - an endpoint attached to host compartment 1 adds a "vEthernet (<endpoint name>)" interface
//     holding its address;
//   - endpoints are "Created" until attached ("Attached", "AttachedSharing" for more than one
//     container, "Detached" once detached from all);
//   - an endpoint has one ACL set, whichever generation gave its rules: ApplyAclPolicies and an
//     HCN "Update" of type "ACL" replace the rules given through the other one too.
// It does not refuse a second endpoint with an address already in use; FailNext plays HNS
// refusing one.

#include "lib/std/clock/clock.h"
#include "lib/std/errors/errors.h"
#include "platform/hns/acl/evaluator.h"
#include "platform/hns/api.h"
#include "platform/hns/sim_state.h"
#include "platform/os/env.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::hns {

// Operation names, as counted and logged.
inline constexpr std::string_view kOpGetNetworkByName = "GetNetworkByName";
inline constexpr std::string_view kOpCreateNetwork = "CreateNetwork";
inline constexpr std::string_view kOpGetNetwork = "GetNetwork";
inline constexpr std::string_view kOpDeleteNetwork = "DeleteNetwork";
inline constexpr std::string_view kOpGetEndpointByName = "GetEndpointByName";
inline constexpr std::string_view kOpGetEndpoint = "GetEndpoint";
inline constexpr std::string_view kOpListEndpoints = "ListEndpoints";
inline constexpr std::string_view kOpCreateEndpoint = "CreateEndpoint";
inline constexpr std::string_view kOpDeleteEndpoint = "DeleteEndpoint";
inline constexpr std::string_view kOpApplyAclPolicies = "ApplyAclPolicies";
inline constexpr std::string_view kOpAddEndpointPolicies = "AddEndpointPolicies";
inline constexpr std::string_view kOpHotAttach = "HotAttachEndpoint";
inline constexpr std::string_view kOpHotDetach = "HotDetachEndpoint";
inline constexpr std::string_view kOpAttachHost = "AttachToHostCompartment";
inline constexpr std::string_view kOpSupportedFeatures = "GetSupportedFeatures";
inline constexpr std::string_view kOpHcnListNetworks = "HcnListNetworks";
inline constexpr std::string_view kOpHcnGetNetworkById = "HcnGetNetworkById";
inline constexpr std::string_view kOpHcnGetNetworkByName = "HcnGetNetworkByName";
inline constexpr std::string_view kOpHcnAddNetworkPolicy = "HcnAddNetworkPolicy";
inline constexpr std::string_view kOpHcnRemoveNetworkPolicy = "HcnRemoveNetworkPolicy";
inline constexpr std::string_view kOpHcnRemoteSubnetSupported = "HcnRemoteSubnetSupported";
inline constexpr std::string_view kOpHcnListEndpoints = "HcnListEndpoints";
inline constexpr std::string_view kOpHcnGetEndpointByName = "HcnGetEndpointByName";
inline constexpr std::string_view kOpHcnCreateEndpoint = "HcnCreateEndpoint";
inline constexpr std::string_view kOpHcnDeleteEndpoint = "HcnDeleteEndpoint";
inline constexpr std::string_view kOpHcnApplyEndpointPolicy = "HcnApplyEndpointPolicy";
inline constexpr std::string_view kOpHcnAddNamespaceEndpoint = "HcnAddNamespaceEndpoint";
inline constexpr std::string_view kOpHcnRemoveNamespaceEndpoint = "HcnRemoveNamespaceEndpoint";
inline constexpr std::string_view kOpListInterfaces = "ListInterfaces";
inline constexpr std::string_view kOpInterfaceAddrs = "InterfaceAddrs";
inline constexpr std::string_view kOpListInterfaceAddrs = "ListInterfaceAddrs";
inline constexpr std::string_view kOpEnableForwarding = "EnableForwarding";

/// Which calls a fault knob of SimulatedHns makes fail, and how; the texts are only read
/// during the call that arms the knob.
struct HnsFault {
  /// The operation ("*": any).
  std::string_view operation = "*";
  /// Only calls about this object (an endpoint or network ID, a name); empty: any.
  std::string_view object{};
  /// Only calls whose body contains this text (one destination prefix, say); empty: any.
  std::string_view bodyContains{};
  /// The failure's text; an HnsError with code when code != 0, else a plain error.
  std::string_view message{};
  uint32_t code = 0;
};

/// The simulated service. Safe from several threads and, with a state folder, from several
/// processes. The three views it hands out live as long as it does.
class SimulatedHns {
 public:
  /// A service whose state is kept in stateDir (created when missing). clock gives call times,
  /// the management-address delays and slow calls; it must outlive the service.
  static Result<std::unique_ptr<SimulatedHns>> Open(std::string stateDir,
                                                    stdx::clock::Clock& clock = stdx::clock::RealClock());
  /// Open(SimulationRoot(env) + "/hns").
  static Result<std::unique_ptr<SimulatedHns>> OpenFromEnv(const os::Env& env,
                                                           stdx::clock::Clock& clock = stdx::clock::RealClock());
  /// A service whose state lives in this object only.
  static std::unique_ptr<SimulatedHns> InMemory(stdx::clock::Clock& clock = stdx::clock::RealClock());

  ~SimulatedHns();
  SimulatedHns(const SimulatedHns&) = delete;
  SimulatedHns& operator=(const SimulatedHns&) = delete;

  /// The service as HNS version 1, as HCN version 2, and the host's interfaces.
  Hns& GetHns();
  Hcn& GetHcn();
  HostInterfaces& Host();

  /// The state folder; empty in memory.
  const std::string& StateDir() const { return stateDir_; }

  /// The whole state as it is now.
  Result<SimState> Snapshot();
  /// Changes the state under the lock, as one step (seeding stale objects, knobs...).
  Result<void> Mutate(const std::function<void(SimState&)>& change);

  /// The ACL policies (documents, in order) of the endpoint of that ID, or NotFoundError.
  Result<std::vector<std::string>> AclsOf(std::string_view endpointId);
  /// What the endpoint's ACL policies (version 1 documents or HCN "ACL" settings) do with
  /// packet; NotFoundError for an unknown endpoint, an error for policies that cannot be read.
  Result<acl::Verdict> Verdict(std::string_view endpointId, const acl::Packet& packet);
  /// Calls of operation so far (0 when the state cannot be read).
  int64_t Count(std::string_view operation);

  // Fault knobs, shortcuts for Mutate.
  /// The next n calls that fault matches fail (none when n < 1).
  Result<void> FailNext(const HnsFault& fault, int64_t n = 1);
  /// The n-th call that fault matches from now on (1: the next one) fails, once; the calls
  /// before it succeed. n < 1 is an error.
  Result<void> FailNth(const HnsFault& fault, int64_t n);
  /// Every call that fault matches fails from now on.
  Result<void> FailAlways(const HnsFault& fault);
  /// Each call of operation ("*": any) takes ms longer, waited on the service's clock.
  Result<void> SetDelay(std::string_view operation, int64_t ms);

  /// Called with the operation name before each call, outside every lock (blocking hooks).
  void SetCallHookForTest(std::function<void(std::string_view operation)> hook);

 private:
  class V1Impl;
  class V2Impl;
  class HostImpl;
  struct Call;

  SimulatedHns(std::string stateDir, stdx::clock::Clock& clock);
  static std::unique_ptr<Hns> NewV1(SimulatedHns& sim);
  static std::unique_ptr<Hcn> NewV2(SimulatedHns& sim);
  static std::unique_ptr<HostInterfaces> NewHost(SimulatedHns& sim);

  /// Runs one call: hook, delay, then under the lock the fault check and body(state).
  Result<void> Run(Call& call, const std::function<Result<void>(SimState&)>& body);
  Result<void> Transact(const std::function<Result<void>(SimState&)>& body);
  Result<SimState> LoadLocked();
  Result<void> SaveLocked(const SimState& state);
  Result<void> DeleteEndpoint(std::string_view operation, std::string_view id);
  int64_t NowNs() const;

  std::string stateDir_;
  stdx::clock::Clock& clock_;
  std::mutex mu_;
  SimState memory_;                             // guarded by mu_; the state when stateDir_ is empty
  std::function<void(std::string_view)> hook_;  // guarded by hookMu_
  std::mutex hookMu_;
  std::unique_ptr<Hns> v1_;
  std::unique_ptr<Hcn> v2_;
  std::unique_ptr<HostInterfaces> host_;
};

/// The interfaces the host shows in state at time nowNs, by index: the given ones, a vEthernet
/// one per network whose interface delay has passed, and one per endpoint in host compartment 1.
std::vector<SimInterface> VisibleInterfaces(const SimState& state, int64_t nowNs);

}  // namespace nerova::platform::hns
