#pragma once
// tovak/calc/graph/calc_graph_testing.h: small fixtures of the graph's tests: this host's
// configuration, policies with one rule, endpoints with one address, the default tier, and
// callbacks that log only the IP-set glue's calls.
//
// Light on purpose (every graph test includes it): the graph's output interface stays out of
// it, as do the lookups cache's; NullCallbacks records through an object defined in
// calc_graph_testing.cc.

#include "lib/backend/api/syncer.h"
#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/policy_key.h"
#include "lib/backend/model/values.h"
#include "lib/net/ip.h"
#include "lib/std/uniquelabels/map.h"
#include "tests/support/calc/updates.h"
#include "tovak/config/config.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nerova::tovak::calc {
class EndpointData;
class LookupsCache;
class PipelineCallbacks;
}  // namespace nerova::tovak::calc

namespace nerova::tovak::calc::graphtesting {

namespace model = backend::model;
using backend::api::Update;
using tests::calc::Put;
using Labels = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;

/// The agent's defaults for the host "node-a".
inline config::Config BaseConfig() {
  config::Config conf = config::New();
  conf.TovakHostname = "node-a";
  return conf;
}

inline model::PolicyKey Pol(std::string name) {
  return model::PolicyKey{.name = std::move(name), .namespaceName = "", .kind = "GlobalNetworkPolicy"};
}

inline model::Policy PolicyFrom(std::string selector, std::string srcSelector) {
  model::Policy p;
  p.tier = "default";
  p.order = 10;
  p.selector = std::move(selector);
  p.inboundRules = std::vector<model::Rule>{model::Rule{.action = "allow", .srcSelector = std::move(srcSelector)}};
  return p;
}

inline model::WorkloadEndpointKey Wep(std::string name, std::string host = "node-a") {
  return model::WorkloadEndpointKey{
      .hostname = std::move(host), .orchestratorID = "k8s", .workloadID = "ns/" + name, .endpointID = "eth0"};
}

inline model::WorkloadEndpoint Endpoint(const Labels& labels, std::string_view cidr) {
  model::WorkloadEndpoint e;
  e.state = "active";
  e.name = "cali0";
  e.labels = stdx::uniquelabels::Make(labels);
  e.ipv4Nets = std::vector<net::IPNet>{net::MustParseCIDR(cidr)};
  return e;
}

inline Update Tier() { return Put(model::TierKey{.name = "default"}, model::Tier{.order = 1000, .defaultAction = "Deny"}); }

/// A lookups cache as built without metrics, on the real clock; shared, so that its holders
/// need not see its type.
std::shared_ptr<LookupsCache> NewDefaultLookupsCache();
/// One endpoint record of the lookups cache, as the graph's tests read it.
class EndpointLookup {
 public:
  explicit EndpointLookup(std::shared_ptr<const EndpointData> data) : data_(std::move(data)) {}
  /// EndpointData::IsLocal.
  bool IsLocal() const;

 private:
  std::shared_ptr<const EndpointData> data_;
};

/// The endpoint look-ups of a lookups cache (not owned), for tests that keep the cache's
/// header out.
class EndpointCacheView {
 public:
  explicit EndpointCacheView(LookupsCache& caches) : caches_(&caches) {}
  /// LookupsCache::GetEndpoint; the record is absent when not found.
  std::pair<std::optional<EndpointLookup>, bool> GetEndpoint(const std::array<uint8_t, 16>& addr) const;

 private:
  LookupsCache* caches_;
};

/// Everything ignored except the IP-set calls, logged as "added <id>", "+<id> <member>",
/// "-<id> <member>" and "removed <id>"; passed where the graph takes its callbacks.
class NullCallbacks final {
 public:
  NullCallbacks();
  ~NullCallbacks();
  NullCallbacks(const NullCallbacks&) = delete;
  NullCallbacks& operator=(const NullCallbacks&) = delete;

  /// The callbacks that log into log.
  operator PipelineCallbacks&();  // NOLINT(google-explicit-constructor): stands for the callbacks

  Strings log;

 private:
  class Logger;
  std::unique_ptr<Logger> logger_;
};

}  // namespace nerova::tovak::calc::graphtesting
