#pragma once
// confd/pkg/cache/bird_config_testing.h: the cluster pieces the BIRD configuration reads, as
// syncer updates for a cache fed in process (the builder's tests, the template tests and the
// benchmark).
//
//   client.ProcessUpdates({Pool("10.0.0.0/16", {.ipipMode = "always"}), Filter("f", R"({...})")}, false);
//   AddNode(client, "node-b", "10.0.1.2", "fd00::2");
//   EtcdCluster cluster;
//   cluster.Start();   // a real etcd holding three nodes, with a resource client

#include "api/bgp_filter.h"
#include "api/bgp_peer.h"
#include "confd/pkg/cache/client.h"
#include "confd/pkg/cache/client_testing.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/values.h"
#include "lib/net/ip.h"
#include "lib/net/prefix.h"
#include "lib/apis/internalapi/node.h"
#include "lib/clientv3/client.h"
#include "lib/std/json/json.h"
#include "tests/support/etcd_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

namespace nerova::confd::cache::testing {

/// The pool modes a test sets; the CIDR is set by Pool.
struct PoolModes {
  std::string ipipMode{};
  std::string vxlanMode{};
  bool disableBGPExport = false;
};

inline backend::api::Update Pool(const std::string& cidr, PoolModes modes = {}) {
  backend::model::IPPool pool;
  pool.cidr = net::MustParseCIDR(cidr);
  pool.ipipMode = modes.ipipMode;
  pool.vxlanMode = modes.vxlanMode;
  pool.disableBGPExport = modes.disableBGPExport;
  pool.ipam = true;
  return Pair(backend::model::IPPoolKey{.cidr = net::PrefixFromIPNet(pool.cidr)},
              backend::model::Value::Make(std::move(pool)));
}

/// A BGP filter from the JSON of its spec.
inline backend::api::Update Filter(const std::string& name, const std::string& specJson) {
  auto spec = stdx::json::Decode<api::BGPFilterSpec>(specJson);
  if (!spec) {
    throw std::invalid_argument("filter spec: " + spec.error().Message());
  }
  api::BGPFilter filter;
  filter.metadata.name = name;
  filter.spec = std::move(*spec);
  return Pair(backend::model::ResourceKey{.name = name, .kind = std::string(backend::model::kKindBGPFilter)},
              backend::model::Value::Make(std::move(filter)), backend::api::UpdateType::kUpdated);
}

inline backend::api::Update Peer(const std::string& name, api::BGPPeerSpec spec) {
  api::BGPPeer peer;
  peer.metadata.name = name;
  peer.spec = std::move(spec);
  return Pair(backend::model::ResourceKey{.name = name, .kind = std::string(backend::model::kKindBGPPeer)},
              backend::model::Value::Make(std::move(peer)), backend::api::UpdateType::kUpdated);
}

/// A node's BGP keys as the node processor writes them: the addresses (each only when given)
/// and any further items such as "as_num", "rr_cluster_id" or "network_v4".
inline void AddNode(Client& client, const std::string& name, const std::string& v4, const std::string& v6,
                    const std::vector<std::pair<std::string, std::string>>& items = {}) {
  client.NodeLabels().SetLabels(name, Labels(std::map<std::string, std::string>{}));
  std::vector<backend::api::Update> batch;
  if (!v4.empty()) {
    batch.push_back(NodeKey(name, "ip_addr_v4", v4));
  }
  if (!v6.empty()) {
    batch.push_back(NodeKey(name, "ip_addr_v6", v6));
  }
  for (const auto& [item, value] : items) {
    batch.push_back(NodeKey(name, item, value));
  }
  client.ProcessUpdates(batch, false);
}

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
