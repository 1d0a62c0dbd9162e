#pragma once
// tests/support/cni_node.h: the datastore of one node ready for pod networking, as the CNI
// end-to-end tests and benchmarks start it.
//
//   NEROVA_CHECK(tests::SeedCniNode(*client, {.kubernetes = false}));

#include "lib/clientv3/client.h"
#include "lib/std/errors/errors.h"

#include <cstdint>
#include <string>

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

}  // namespace nerova::tests
