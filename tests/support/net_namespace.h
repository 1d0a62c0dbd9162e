#pragma once
// tests/support/net_namespace.h: a network namespace of a test's own, made with iproute2.
//
//   NEROVA_REQUIRE_NET_NAMESPACE();
//   tests::InNetNamespace({{"ip", "link", "add", "eth0", "type", "veth", "peer", "name", "eth1"},
//                          {"ip", "addr", "add", "10.0.0.5/24", "dev", "eth0"}},
//                         [&] { EXPECT_EQ(Lookup(), "10.0.0.5/24"); });
//
// The namespace belongs to one thread started for the call: the commands (children of that
// thread) and the body see only its links, the rest of the test process keeps the host's. The
// namespace, with every link in it, goes when the thread ends; nothing outlives the call.

#include "tests/support/require.h"

#include <functional>
#include <string>
#include <vector>

namespace nerova::tests {

/// Whether this process may make network namespaces (unshare of the network, as root) and
/// iproute2's "ip" is there.
bool NetNamespacesAvailable();

/// Runs commands, then body, on a new thread inside a new network namespace whose loopback is
/// up. A command that cannot run or ends with a status other than 0 fails the test (the body
/// is then not run).
void InNetNamespace(const std::vector<std::vector<std::string>>& commands, const std::function<void()>& body);

}  // namespace nerova::tests

/// Skips the test where network namespaces cannot be made; fails it under CI.
#define NEROVA_REQUIRE_NET_NAMESPACE() \
  NEROVA_REQUIRE(::nerova::tests::NetNamespacesAvailable(), "network namespaces with iproute2 (root)", "iproute2")
