/*
 * Turns a stream of fuzz bytes into single updates for the calculation graph. One byte picks the
 * form of the update, and further bytes pick keys and values from small tables, so separate
 * updates often hit the same key and overwrite or delete each other's data. Both readable and
 * malformed text is offered where the graph has to parse it. The same bytes must be consumed in
 * the same order for an input to replay, which is why some picks go into locals first.
 */
#include "tovak/calc/graph/calc_graph_fuzzer_updates.h"

#include "api/ippool.h"
#include "lib/apis/internalapi/node.h"
#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/policy_key.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/values.h"
#include "lib/net/ip.h"
#include "lib/net/prefix.h"
#include "lib/std/uniquelabels/map.h"

#include <map>
#include <string>
#include <vector>

namespace nerova::tovak::calc::graphfuzzing {
namespace {

namespace model = backend::model;
using backend::api::Update;
using backend::api::UpdateType;

const std::array<std::string, 3> kHosts = {"node-a", "node-b", "node-c"};
// Mixes selectors that parse with broken ones, such as "has(app" with its parenthesis left open
// and "a == " with no right-hand side.
const std::array<std::string, 7> kSelectors = {"all()",        "app == 'web'", "role in {'db', 'cache'}",
                                               "has(app",      "a == ",        "!has(role) && app != 'x'",
                                               "global()"};
// Covers empty text, addresses with and without a prefix length, both IP families, an octet of
// 256, a /33 and a slash with nothing after it.
const std::array<std::string, 10> kBGPAddresses = {"",           "10.0.0.1",     "10.0.0.1/24", "garbage",
                                                   "fd00::1/64", "10.0.0.256/24", "1.2.3.4/33", "::/0",
                                                   "10.0.0.1/",  "0.0.0.0/0"};
// Each entry has to be well formed, because its users pass it to MustParseCIDR. Malformed
// addresses belong in kBGPAddresses, which is handed over as plain text.
const std::array<std::string, 6> kCIDRs = {"10.0.0.1/32", "10.0.0.0/24", "fd00::1/128", "10.1.0.0/16",
                                           "0.0.0.0/0",   "192.168.3.4/32"};
const std::array<std::string, 4> kModes = {"", "always", "cross-subnet", "bogus"};
const std::array<std::string, 3> kLabelValues = {"web", "db", "cache"};

// Three hosts times four workload names give twelve possible keys, few enough for later updates
// and deletions to meet endpoints sent earlier. The braces fix the reading order: host byte first,
// then workload byte.
model::WorkloadEndpointKey WepKey(Bytes& in) {
  return model::WorkloadEndpointKey{.hostname = in.Pick(kHosts),
                                    .orchestratorID = "k8s",
                                    .workloadID = "ns/w" + std::to_string(in.Next() % 4),
                                    .endpointID = "eth0"};
}

model::PolicyKey PolKey(Bytes& in) {
  return model::PolicyKey{.name = "p" + std::to_string(in.Next() % 4), .namespaceName = "", .kind = "GlobalNetworkPolicy"};
}

model::ResourceKey NodeKey(Bytes& in) {
  return model::ResourceKey{.name = in.Pick(kHosts), .kind = std::string(apis::internalapi::kKindNode)};
}

// A sample of every key type the graph's nodes register for.
model::Key AnyKey(Bytes& in) {
  // A remainder of 12 falls to the default, the ready flag. The tier, profile, block and global
  // configuration keys are fixed and take no further byte.
  switch (in.Next() % 13) {
    case 0: return WepKey(in);
    case 1: return model::HostEndpointKey{.hostname = in.Pick(kHosts), .endpointID = "eth0"};
    case 2: return PolKey(in);
    case 3: return model::ProfileRulesKey{.profileKey = {.name = "kns.ns"}};
    case 4: return model::TierKey{.name = "default"};
    case 5: return NodeKey(in);
    case 6: return model::NetworkSetKey{.name = "set" + std::to_string(in.Next() % 3)};
    case 7: return model::IPPoolKey{.cidr = net::PrefixFromIPNet(net::MustParseCIDR(in.Pick(kCIDRs)))};
    case 8: return model::WireguardKey{.nodeName = in.Pick(kHosts)};
    case 9: return model::BlockKey{.cidr = net::PrefixFromIPNet(net::MustParseCIDR("10.0.5.0/26"))};
    case 10: return model::HostConfigKey{.hostname = in.Pick(kHosts), .name = "IPv4VXLANTunnelAddr"};
    case 11: return model::GlobalConfigKey{.name = "LogSeverityScreen"};
    default: return model::ReadyFlagKey{};
  }
}

// NextUpdate leaves type at its default, so an update with a value is marked kUpdated even when
// its key has not been sent before.
template <class T>
Update Put(model::Key key, T value, UpdateType type = UpdateType::kUpdated) {
  Update u;
  u.key = std::move(key);
  u.value = model::Value::Make(std::move(value));
  u.updateType = type;
  return u;
}

// Leaves the value as Update constructs it, for updates that carry only a key and a type.
Update Bare(model::Key key, UpdateType type) {
  Update u;
  u.key = std::move(key);
  u.updateType = type;
  return u;
}

}  // namespace

Update NextUpdate(Bytes& in) {
  switch (in.Next() % 12) {
    case 0: {
      model::WorkloadEndpoint e;
      e.state = "active";
      e.name = "cali" + std::to_string(in.Next() % 3);
      e.labels = stdx::uniquelabels::Make(std::map<std::string, std::string>{
          {in.Next() % 2 ? "app" : "role", in.Pick(kLabelValues)}});
      e.ipv4Nets = std::vector<net::IPNet>{net::MustParseCIDR(in.Pick(kCIDRs))};
      if (in.Next() % 2) {
        e.profileIDs = std::vector<std::string>{"kns.ns"};
      }
      return Put(WepKey(in), e);
    }
    case 1: return Bare(AnyKey(in), UpdateType::kNew);  // "new" without a value
    case 2: {
      model::Policy p;
      p.tier = "default";
      p.order = in.Next();
      p.selector = in.Pick(kSelectors);
      p.inboundRules = std::vector<model::Rule>{model::Rule{.action = "allow", .srcSelector = in.Pick(kSelectors)}};
      return Put(PolKey(in), p);
    }
    case 3: {
      apis::internalapi::Node node;
      node.metadata.name = in.Pick(kHosts);
      // Both fields draw from the same table, so an IPv6 address can turn up in the IPv4 field and
      // the other way round.
      node.spec.bgp = apis::internalapi::NodeBGPSpec{.ipv4Address = in.Pick(kBGPAddresses),
                                                     .ipv6Address = in.Pick(kBGPAddresses)};
      // The key takes the name already drawn, so key and node agree and no second host byte is
      // read.
      return Put(model::ResourceKey{.name = node.metadata.name, .kind = std::string(apis::internalapi::kKindNode)},
                 node);
    }
    case 4:
      switch (in.Next() % 3) {
        case 0: return Put(model::ReadyFlagKey{}, true);
        case 1: return Put(model::ReadyFlagKey{}, false);
        // A string where the other two cases send a bool.
        default: return Put(model::ReadyFlagKey{}, std::string("true"));
      }
    case 5: {
      // A value of the wrong kind for its key.
      model::Key key = AnyKey(in);
      switch (in.Next() % 3) {
        case 0: return Put(std::move(key), std::string("text"));
        case 1: return Put(std::move(key), model::Policy{.selector = "all()"});
        default: return Put(std::move(key), model::Tier{.order = 1.0});
      }
    }
    case 6: {
      // Parsed once and used for both key and value, so the pool's CIDR matches its key.
      const net::IPNet cidr = net::MustParseCIDR(in.Pick(kCIDRs));
      return Put(model::IPPoolKey{.cidr = net::PrefixFromIPNet(cidr)},
                 model::IPPool{.cidr = cidr, .ipipMode = in.Pick(kModes), .vxlanMode = in.Pick(kModes), .ipam = true});
    }
    case 7: {
      model::NetworkSet set;
      set.nets = std::vector<net::IPNet>{net::MustParseCIDR(in.Pick(kCIDRs))};
      set.labels = stdx::uniquelabels::Make(std::map<std::string, std::string>{{"role", in.Pick(kLabelValues)}});
      return Put(model::NetworkSetKey{.name = "set" + std::to_string(in.Next() % 3)}, set);
    }
    case 8:
      return Put(model::HostConfigKey{.hostname = in.Pick(kHosts), .name = "IPv4VXLANTunnelAddr"},
                 in.Pick(kBGPAddresses));
    case 9: return Put(model::TierKey{.name = "default"}, model::Tier{.order = 100, .defaultAction = "Deny"});
    default: return Bare(AnyKey(in), UpdateType::kDeleted);
  }
}

}  // namespace nerova::tovak::calc::graphfuzzing
