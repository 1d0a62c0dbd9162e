#pragma once
// node/pkg/startup/startup.h: node start-up, which registers this Windows host as a node, and
// the completion that tells Kubernetes the node's network is usable.
//
//   Run                    the start-up command: datastore check, IPAM host upgrade, the node
//                          resource (addresses, AS number, orchestrator reference), default
//                          pool and configurations, the node name file, the HNS network
//   MarkNetworkAvailable   NetworkUnavailable set to false, the shutdown timestamp removed
//   ManageNodeCondition    waits for the node's components to be ready, then
//                          MarkNetworkAvailable, then stays until ctx ends
//
//   startup::Run();                                          // ends the process on failures
//   if (auto done = startup::MarkNetworkAvailable(); !done) { node::state::Terminate(); }
//
// Environment: NEROVA_STARTUP_LOGLEVEL, WAIT_FOR_DATASTORE, NEROVA_K8S_NODE_REF, KUBECONFIG,
// AS, NEROVA_NETWORKING_BACKEND ("none", "vxlan" or "windows-bgp"), VXLAN_VNI, DATASTORE_TYPE,
// TOVAK_HEALTHENABLED, with those of addresses.h and defaults.h. The HNS network is the
// simulated service under NEROVA_SIM_ROOT. A fatal step logs its reason and ends the process
// through node::state::Terminate (under a test's exit hook Run returns instead).

#include "lib/apiconfig/config.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "node/pkg/startup/addresses.h"
#include "node/pkg/startup/host.h"

#include <chrono>
#include <string_view>

namespace nerova::node::startup {

/// The HNS network of the node, and of its host endpoint ("Nerova_ep").
inline constexpr std::string_view kNetworkName = "Nerova";

/// The whole start-up over the datastore client of the environment (CreateClient).
void Run(const Host& host = {});

/// The start-up over a datastore client of the caller's.
void RunWithClient(const apiconfig::NerovaAPIConfig& config, clientv3::Interface& client, const Host& host);

Result<void> MarkNetworkAvailable(const Host& host = {});

Result<void> ManageNodeCondition(const Context& ctx, std::chrono::nanoseconds timeout, const Host& host = {});

/// The start-up's steps, for its tests.
namespace internal {

/// Repeats a lookup of node "foo" until the datastore answers (errors other than a datastore
/// error count as answers); an unauthorised client ends the process.
Result<void> WaitForConnection(const Context& ctx, clientv3::Interface& client, const Host& host);
/// NEROVA_K8S_NODE_REF as the node's one orchestrator reference; whether the node changed.
bool ConfigureNodeRef(Node& node, const platform::os::Env& env);
/// AS as the node's AS number (unless the backend is "none"); whether the node changed.
Result<bool> ConfigureASNumber(Node& node, const platform::os::Env& env);
/// The host's block and, by backend, its Overlay or L2Bridge network.
Result<void> EnsureNetworkForOS(const Context& ctx, clientv3::Interface& client, std::string_view nodeName,
                                const Host& host);
/// Runs the readiness checks every second until they pass, timeout passes or ctx ends.
Result<void> WaitForReady(const Context& ctx, std::chrono::nanoseconds timeout, const Host& host);

}  // namespace internal

}  // namespace nerova::node::startup
