#pragma once
// confd/pkg/cache/etcd_cluster_testing.h: a real etcd holding the BIRD configuration tests'
// fixture nodes, written through the resource client, for the tests that read it back through
// NewNerovaClient and the local BGP syncer.
//
//   EtcdCluster cluster;
//   cluster.Start();
//   if (HasFatalFailure()) return;
//   NewNerovaClient({.cache = {...}, .resources = cluster.resources, .datastore = cluster.config.spec, ...});

#include "lib/apiconfig/config.h"
#include "lib/apis/internalapi/node.h"
#include "lib/clientv3/client.h"
#include "tests/support/etcd_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <tuple>

namespace nerova::confd::cache::testing {

/// A real etcd with a resource client over it, holding the fixture's three nodes: node-a
/// (10.0.0.5, fd00::5), node-b (10.0.0.9, no IPv6) and node-c (10.0.0.10, fd00::10).
struct EtcdCluster {
  std::unique_ptr<tests::EtcdServer> etcd;
  apiconfig::NerovaAPIConfig config;
  std::shared_ptr<clientv3::Interface> resources;

  /// Starts etcd and writes the nodes; a failure is a fatal test failure (check HasFatalFailure).
  void Start() {
    auto server = tests::EtcdServer::Start();
    ASSERT_TRUE(server) << server.error().Message();
    etcd = std::move(*server);
    config.spec.datastoreType = "etcdv3";
    config.spec.etcdConfig.etcdEndpoints = etcd->Endpoint();
    auto made = clientv3::New(config);
    ASSERT_TRUE(made) << made.error().Message();
    resources = std::shared_ptr<clientv3::Interface>(std::move(*made));
    for (auto [name, v4, v6] : {std::tuple{"node-a", "10.0.0.5/24", "fd00::5/64"},
                                std::tuple{"node-b", "10.0.0.9/24", ""},
                                std::tuple{"node-c", "10.0.0.10/24", "fd00::10/64"}}) {
      apis::internalapi::Node node;
      node.metadata.name = name;
      node.spec.bgp = apis::internalapi::NodeBGPSpec{.ipv4Address = v4, .ipv6Address = v6};
      auto created = resources->Nodes()->Create(Context::Background(), node, {});
      ASSERT_TRUE(created) << (created.error ? created.error->Message() : "");
    }
  }
};

}  // namespace nerova::confd::cache::testing
