#pragma once
// lib/clientv3/nodes_testing.h: the fixture of the node client's deletion tests: node "a" and
// what names it in the in-memory datastore, and readers of what is left. Test code only.

#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/backend/model/key.h"
#include "lib/clientv3/client_testing.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerova::clientv3::testing {

using Strings = std::vector<std::string>;

/// A workload endpoint of node in namespace ns with the given networks.
apis::internalapi::WorkloadEndpoint Endpoint(std::string ns, std::string name, std::string node, Strings networks);

/// A T named name whose `spec` names node.
template <class T>
T OnNode(std::string name, std::string node) {
  T object;
  object.metadata.name = std::move(name);
  object.spec.node = std::move(node);
  return object;
}

/// A T named name.
template <class T>
T Named(std::string name) {
  T object;
  object.metadata.name = std::move(name);
  return object;
}

/// The resource key of a kind's object.
nerova::backend::model::ResourceKey Key(std::string_view kind, std::string name, std::string ns = "");

// Node "a" with three tunnel addresses (and an IPv6 one, which is not released), two
// endpoints of its own, one of node "a-b" that shares its name prefix, one that names it
// without the prefix, and a peer, two per-node configurations and a host endpoint of its own
// beside others.
class NodeDelete : public ClientOverMemory {
 protected:
  void SetUp() override { Reset(); }

  // A fresh datastore with the node and what names it, a fresh engine record and client.
  void Reset();

  // What of node a is still stored, in a fixed order.
  Strings Left() const;

  // What the clean-up must never touch.
  void ExpectOthersKept() const;
};

}  // namespace nerova::clientv3::testing
