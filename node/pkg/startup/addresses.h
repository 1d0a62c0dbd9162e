#pragma once
// node/pkg/startup/addresses.h: the node's addresses and interfaces, checked against the other
// nodes, and the monitor that keeps them current.
//
//   CreateOrUpdate                 Update of a stored node (it has a revision), else Create
//   GetNode                        the node resource of this host, read or newly built
//   ConfigureAndCheckIPAddressSubnets(Err)   addresses set and checked; the first ends the
//                                  process on failure, the second returns the failure
//   ConfigureIPsAndSubnets         IP / IP6 and the stored addresses decide each family
//   ParseIPEnvironment, ValidateIP, ClearNodeIPs, CheckConflictingNodes
//   MonitorIPAddressSubnetsWithContext   the same every poll interval until ctx ends
//
//   NEROVA_TRY(bool changed, ConfigureAndCheckIPAddressSubnetsErr(ctx, *client, node, k8sNode, host));
//
// Environment: IP, IP6, IP_AUTODETECTION_METHOD, IP6_AUTODETECTION_METHOD,
// DISABLE_NODE_IP_CHECK, NEROVA_NETWORKING_BACKEND, AUTODETECT_POLL_INTERVAL,
// NEROVA_K8S_NODE_REF, KUBECONFIG. What "ends the process" does below is node::state::Terminate;
// under a test's exit hook the call returns a TerminatedError instead.

#include "lib/apis/internalapi/node.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "node/pkg/startup/host.h"

#include <chrono>
#include <string>
#include <string_view>

namespace nerova::platform::k8s::core {
struct Node;
}  // namespace nerova::platform::k8s::core

namespace nerova::node::startup {

using apis::internalapi::Node;

Result<Node> CreateOrUpdate(const Context& ctx, clientv3::Interface& client, Node& node);

/// The stored node, or a new one (kind, API version and name only) when there is none; other
/// datastore errors end the process.
Result<Node> GetNode(const Context& ctx, clientv3::Interface& client, std::string_view name);

/// Whether the node changed; every failure is logged ("Failed to configure IP addresses") and
/// ends the process.
Result<bool> ConfigureAndCheckIPAddressSubnets(const Context& ctx, clientv3::Interface& client, Node& node,
                                               const platform::k8s::core::Node* k8sNode, const Host& host);

/// Whether the node changed, or why its addresses could not be set (a stored node then loses
/// the autodetected address that failed or conflicts).
Result<bool> ConfigureAndCheckIPAddressSubnetsErr(const Context& ctx, clientv3::Interface& client, Node& node,
                                                  const platform::k8s::core::Node* k8sNode, const Host& host);

/// Sets the addresses and interfaces of node in memory; whether they changed.
Result<bool> ConfigureIPsAndSubnets(Node& node, const platform::k8s::core::Node* k8sNode, const Host& host);

/// value (a CIDR, or a bare address taking /32 or /128) as CIDR text of version; ends the process
/// when it is neither or of the other version.
Result<std::string> ParseIPEnvironment(std::string_view name, std::string_view value, int version);

/// Warns when no host interface holds the address of text; ends the process when text does not
/// parse or the interfaces cannot be listed.
Result<void> ValidateIP(std::string_view text, const autodetect::InterfaceLister& lister);

/// Empties the chosen addresses of node (a BGP spec left empty goes too) and updates a stored
/// node; a failed update is logged only.
void ClearNodeIPs(const Context& ctx, clientv3::Interface& client, Node& node, bool clearV4, bool clearV6);

struct Conflicts {
  bool v4 = false;
  bool v6 = false;
  std::optional<Error> error{};
};

/// Other nodes holding the node's addresses (compared without prefix lengths).
Conflicts CheckConflictingNodes(const Context& ctx, clientv3::Interface& client, const Node& node);

/// The monitor's poll interval: AUTODETECT_POLL_INTERVAL as a duration, else 60 s (logged when
/// the text does not parse or is not positive).
std::chrono::nanoseconds GetMonitorPollInterval(const platform::os::Env& env);

/// Re-checks the node's addresses every poll interval until ctx ends (success) or a check
/// fails (its error), over the datastore client of the environment (CreateClient).
Result<void> MonitorIPAddressSubnetsWithContext(const Context& ctx, const Host& host = {});

/// The monitor over client.
Result<void> MonitorIPAddressSubnets(const Context& ctx, clientv3::Interface& client, const Host& host);

}  // namespace nerova::node::startup
