#pragma once
// confd/pkg/cache/bird_config_testing.h: the cluster pieces the BIRD configuration reads, as
// syncer updates for a cache fed in process (the builder's tests, the template tests and the
// benchmark).
//
//   client.ProcessUpdates({Pool("10.0.0.0/16", {.ipipMode = "always"}), Filter("f", R"({...})")}, false);
//   AddNode(client, "node-b", "10.0.1.2", "fd00::2");

#include "api/bgp_filter.h"
#include "api/bgp_peer.h"
#include "confd/pkg/cache/client.h"
#include "confd/pkg/cache/client_testing.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/values.h"
#include "lib/net/ip.h"
#include "lib/net/prefix.h"
#include "lib/std/json/json.h"

#include <stdexcept>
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
  return BGPPeer(name, std::move(spec));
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

}  // namespace nerova::confd::cache::testing
