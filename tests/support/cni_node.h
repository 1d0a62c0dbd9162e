#pragma once
// tests/support/cni_node.h: the datastore of one node ready for pod networking, as the CNI
// end-to-end tests and benchmarks start it.
//
//   NEROVA_CHECK(tests::SeedCniNode(*client, {.kubernetes = false}));
//   EXPECT_EQ(tests::HandleAddresses(*client, "k8s-pod-network.c1"), {"10.70.0.1"});

#include "lib/clientv3/client.h"
#include "lib/std/errors/errors.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::tests {

struct CniNodeOptions {
  /// The client's datastore is the Kubernetes API: the node is the API server's object (its
  /// backend refuses creation) and the IPAM configuration is one object with the engine's record.
  bool kubernetes = false;
  std::string node = "node-1";
  std::string poolCIDR = "10.70.0.0/16";
  int64_t blockSize = 26;
};

/// Stores a ready cluster information, the node (etcd only), strict affinity with automatic
/// blocks, and the pool "pool4" (no encapsulation).
Result<void> SeedCniNode(clientv3::Interface& client, const CniNodeOptions& options = {});

/// The addresses IPAM holds under handle, as texts; empty when it holds none or the look-up
/// fails.
std::vector<std::string> HandleAddresses(clientv3::Interface& client, std::string_view handle);

}  // namespace nerova::tests
