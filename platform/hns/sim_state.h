#pragma once
// platform/hns/sim_state.h: the state of the simulated host networking service, one JSON
// document (the form written to "<state folder>/state.json").
//
//   SimState     networks, endpoints, host interfaces, fault knobs, counters and the call log
//   SimNetwork   one network with what the host will give it later (management address,
//                vEthernet interface) and when
//   SimEndpoint  one endpoint with its attachments
//   Faults       the fault knobs; FailRule one injected failure
//   CallRecord   one entry of the call log
//
// Tests read it through SimulatedHns::Snapshot and change it through SimulatedHns::Mutate.

#include "lib/std/json/json.h"
#include "platform/hns/types.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nerova::platform::hns {

/// A policy kept with its settings text exactly as it was added.
struct StoredPolicy {
  std::string type;
  std::string settings;

  bool operator==(const StoredPolicy&) const = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("StoredPolicy", json::Field("type", &StoredPolicy::type),
                        json::Field("settings", &StoredPolicy::settings));
  }
};

struct SimNetwork {
  /// The network as HNS version 1 reports it; its managementIp is not used (the member below
  /// holds it).
  HnsNetwork network;
  /// The address the host gives the network (empty: none ever).
  std::string managementIp;
  int32_t managementPrefixLength = 24;
  /// Wall time of creation, in ns since the Unix epoch.
  int64_t createdAtNs = 0;
  /// After how long the management address shows, and after how long the vEthernet interface
  /// holding it appears; negative: never.
  int64_t managementIpDelayNs = 0;
  int64_t interfaceDelayNs = 0;
  /// Index of the network's "vEthernet (...)" interface.
  int32_t interfaceIndex = 0;
  /// The network's HCN policies (DR MAC, provider address, host route, remote-subnet routes...).
  std::vector<StoredPolicy> hcnPolicies;
  /// The create request as sent (empty for seeded networks).
  std::string request;

  bool operator==(const SimNetwork&) const = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("SimNetwork", json::Field("network", &SimNetwork::network),
                        json::Field("managementIp", &SimNetwork::managementIp),
                        json::Field("managementPrefixLength", &SimNetwork::managementPrefixLength),
                        json::Field("createdAtNs", &SimNetwork::createdAtNs),
                        json::Field("managementIpDelayNs", &SimNetwork::managementIpDelayNs),
                        json::Field("interfaceDelayNs", &SimNetwork::interfaceDelayNs),
                        json::Field("interfaceIndex", &SimNetwork::interfaceIndex),
                        json::Field("hcnPolicies", &SimNetwork::hcnPolicies),
                        json::Field("request", &SimNetwork::request));
  }
};

struct SimEndpoint {
  /// The endpoint as HNS version 1 reports it (state and shared containers are kept current).
  HnsEndpoint endpoint;
  /// The version 2 parts of an endpoint created through HCN.
  std::vector<StoredPolicy> hcnPolicies;
  HcnDns dns;
  std::vector<HcnRoute> routes;
  std::string hostComputeNamespace;
  /// Attached to host compartment 1, and the index of the interface that gave the host.
  bool hostCompartment = false;
  int32_t hostInterfaceIndex = 0;
  /// Listings that still leave the endpoint out before it shows, and the wall time (ns since
  /// the Unix epoch) before which listings leave it out.
  int32_t listingsUntilVisible = 0;
  int64_t listedFromNs = 0;
  /// The create request as sent.
  std::string request;

  bool operator==(const SimEndpoint&) const = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("SimEndpoint", json::Field("endpoint", &SimEndpoint::endpoint),
                        json::Field("hcnPolicies", &SimEndpoint::hcnPolicies), json::Field("dns", &SimEndpoint::dns),
                        json::Field("routes", &SimEndpoint::routes),
                        json::Field("hostComputeNamespace", &SimEndpoint::hostComputeNamespace),
                        json::Field("hostCompartment", &SimEndpoint::hostCompartment),
                        json::Field("hostInterfaceIndex", &SimEndpoint::hostInterfaceIndex),
                        json::Field("listingsUntilVisible", &SimEndpoint::listingsUntilVisible),
                        json::Field("listedFromNs", &SimEndpoint::listedFromNs),
                        json::Field("request", &SimEndpoint::request));
  }
};

/// A host interface given by the test (the ones HNS adds are derived from networks and
/// endpoints).
struct SimInterface {
  HostInterface iface;
  std::vector<IfAddr> addrs;
  /// When set, listing this interface's addresses fails with this text.
  std::string failAddrs;

  bool operator==(const SimInterface&) const = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("SimInterface", json::Field("iface", &SimInterface::iface),
                        json::Field("addrs", &SimInterface::addrs), json::Field("failAddrs", &SimInterface::failAddrs));
  }
};

/// One injected failure (SimulatedHns::FailNext and the other knobs): calls of operation ("*":
/// any) on object ("": any) fail with message.
struct FailRule {
  std::string operation;
  std::string object;
  /// Only calls whose body contains this text (e.g. a destination prefix); "": any.
  std::string bodyContains;
  std::string message;
  /// An HnsError code for the failure; 0 gives a plain error.
  uint32_t code = 0;
  /// Calls still to fail; negative: every call.
  int64_t remaining = -1;
  /// Matching calls to let through before the rule starts failing (FailNth).
  int64_t skip = 0;

  bool operator==(const FailRule&) const = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("FailRule", json::Field("operation", &FailRule::operation),
                        json::Field("object", &FailRule::object), json::Field("bodyContains", &FailRule::bodyContains),
                        json::Field("message", &FailRule::message), json::Field("code", &FailRule::code),
                        json::Field("remaining", &FailRule::remaining), json::Field("skip", &FailRule::skip));
  }
};

struct Faults {
  std::vector<FailRule> failures;
  /// Per operation ("*": every one), how long each call takes, in ms.
  std::map<std::string, int64_t> delayMs;
  /// For networks created from now on: after how long the management address shows and the
  /// vEthernet interface appears, in ms; negative: never.
  int64_t managementIpDelayMs = 0;
  int64_t interfaceDelayMs = 0;
  /// Endpoints created from now on stay out of this many listings, and out of every listing
  /// for this long after their creation (ms).
  int32_t hideNewEndpointsForListings = 0;
  int64_t hideNewEndpointsForMs = 0;
  bool remoteSubnetsUnsupported = false;
  /// Overlay networks created from now on get no "DrMacAddress" policy.
  bool noDrMac = false;

  bool operator==(const Faults&) const = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("Faults", json::Field("failures", &Faults::failures), json::Field("delayMs", &Faults::delayMs),
                        json::Field("managementIpDelayMs", &Faults::managementIpDelayMs),
                        json::Field("interfaceDelayMs", &Faults::interfaceDelayMs),
                        json::Field("hideNewEndpointsForListings", &Faults::hideNewEndpointsForListings),
                        json::Field("hideNewEndpointsForMs", &Faults::hideNewEndpointsForMs),
                        json::Field("remoteSubnetsUnsupported", &Faults::remoteSubnetsUnsupported),
                        json::Field("noDrMac", &Faults::noDrMac));
  }
};

/// One call of the service, as it was made.
struct CallRecord {
  int64_t pid = 0;
  int64_t timeNs = 0;  // wall time, ns since the Unix epoch
  std::string operation;
  std::string object;  // the ID or name the call was about
  std::string body;    // the request body as sent
  std::string error;   // the error answered, empty on success

  bool operator==(const CallRecord&) const = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("CallRecord", json::Field("pid", &CallRecord::pid), json::Field("timeNs", &CallRecord::timeNs),
                        json::Field("operation", &CallRecord::operation), json::Field("object", &CallRecord::object),
                        json::Field("body", &CallRecord::body), json::Field("error", &CallRecord::error));
  }
};

struct SimState {
  std::vector<SimNetwork> networks;    // creation order
  std::vector<SimEndpoint> endpoints;  // creation order
  std::vector<SimInterface> interfaces;
  /// Interface indexes with IPv4 forwarding enabled, in the order enabled.
  std::vector<int32_t> forwarding;
  SupportedFeatures features{{true, true, true, true}};
  /// The address the host gives each new network as its management address.
  std::string managementIp = "10.0.0.4";
  int32_t managementPrefixLength = 24;
  Faults faults;
  /// Calls per operation, failed ones included; never trimmed.
  std::map<std::string, int64_t> counters;
  /// The most recent calls, oldest first: at most maxCalls records holding at most maxCallBytes
  /// of bodies (0: no limit), the newest always kept. Older records are dropped, and counted in
  /// droppedCalls, so that a long run neither grows without bound nor rewrites an ever larger
  /// state file on each call.
  std::vector<CallRecord> calls;
  int64_t maxCalls = 10'000;
  int64_t maxCallBytes = 16 << 20;
  int64_t droppedCalls = 0;
  uint64_t sequence = 0;
  int32_t nextInterfaceIndex = 10;

  bool operator==(const SimState&) const = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields(
        "SimState", json::Field("networks", &SimState::networks), json::Field("endpoints", &SimState::endpoints),
        json::Field("interfaces", &SimState::interfaces), json::Field("forwarding", &SimState::forwarding),
        json::Field("features", &SimState::features), json::Field("managementIp", &SimState::managementIp),
        json::Field("managementPrefixLength", &SimState::managementPrefixLength),
        json::Field("faults", &SimState::faults), json::Field("counters", &SimState::counters),
        json::Field("calls", &SimState::calls), json::Field("maxCalls", &SimState::maxCalls),
        json::Field("maxCallBytes", &SimState::maxCallBytes), json::Field("droppedCalls", &SimState::droppedCalls),
        json::Field("sequence", &SimState::sequence),
        json::Field("nextInterfaceIndex", &SimState::nextInterfaceIndex));
  }
};

}  // namespace nerova::platform::hns
