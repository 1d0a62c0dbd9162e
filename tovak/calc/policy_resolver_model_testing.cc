// The model test's random changes: every kind of update the policy nodes read, drawn from one
// generator so that a seed gives one sequence.

#include "api/bgp_peer.h"
#include "lib/apis/internalapi/node.h"
#include "lib/backend/model/resource.h"
#include "lib/net/ip.h"
#include "tests/support/calc/updates.h"
#include "tovak/calc/policy_resolver_testing.h"
#include "tovak/calc/policy_updates_testing.h"

#include <string>
#include <vector>

namespace nerova::tovak::calc::policyresolvertesting {

namespace model = backend::model;
using tests::calc::Deletion;
using tests::calc::Put;

// Draws one of nine equally likely cases: two change a policy, three a workload endpoint, and one
// each a tier, host endpoint, BGP peer or node. The small name pools make later draws hit earlier
// keys, so updates replace and delete as well as add. A deletion may also name a key that was
// never put.
backend::api::Update RandomModelUpdate(std::mt19937& rng) {
  // The endpoints drawn below all carry an app label of web, db or cache, so "!has(app)" and "app
  // == 'nothing'" select none of them.
  const Strings selectors = {"app == 'web'", "has(tier)",       "all()", "app == 'db' || tier == 'a'",
                             "!has(app)",    "app == 'nothing'"};
  const Strings tiers = {"default", "t1", "t2"};
  // Listing node-a twice places about two in three workload endpoints there.
  const Strings hosts = {"node-a", "node-a", "node-b"};
  const Strings apps = {"web", "db", "cache"};
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  backend::api::Update u;
  switch (pick(9)) {
    case 0:
      // Orders run from 0 to 2 for three tiers, so ties between tiers occur.
      u = pick(4) == 0 ? Deletion(TierKey(tiers[pick(3)])) : Put(TierKey(tiers[pick(3)]), Tier(pick(3)));
      break;
    case 1:
    case 2: {
      const std::string name = "p" + std::to_string(pick(8));
      // The tier is drawn anew each time, so a policy can move between tiers under the same key;
      // eight names share four orders, which gives ties.
      model::Policy p = Policy(selectors[pick(selectors.size())], static_cast<double>(pick(4)), tiers[pick(3)],
                               pick(2) ? "allow" : "deny");
      // The rule's source selector is drawn apart from the policy's own, so the peers a rule names
      // vary independently of the endpoints the policy selects.
      p.inboundRules->front().srcSelector = selectors[pick(selectors.size())];
      u = pick(5) == 0 ? Deletion(Pol(name)) : Put(Pol(name), p);
      break;
    }
    case 3:
    case 4:
    case 5: {
      const std::string name = "w" + std::to_string(pick(6));
      const std::string host = hosts[pick(3)];
      Labels labels{{"app", apps[pick(3)]}};
      if (pick(2)) {
        labels["tier"] = "a";
      }
      labels["nerova.dev/orchestrator"] = pick(4) == 0 ? "cni" : "k8s";
      // Mode 0 leaves the label off, 1 sets "ambient" and 2 sets "none".
      if (const size_t mode = pick(3); mode != 0) {
        labels["istio.io/dataplane-mode"] = mode == 1 ? "ambient" : "none";
      }
      model::WorkloadEndpoint e = Endpoint(labels);
      // Six names on two hosts share three addresses, so different endpoints often hold the same
      // one.
      e.ipv4Nets = std::vector<net::IPNet>{net::MustParseCIDR("10.0." + std::to_string(pick(3)) + ".1/32")};
      u = pick(5) == 0 ? Deletion(Wep(name, host)) : Put(Wep(name, host), e);
      break;
    }
    case 6: {
      const std::string name = "h" + std::to_string(pick(2));
      u = pick(4) == 0 ? Deletion(Hep(name)) : Put(Hep(name), HostEndpoint({{"app", apps[pick(3)]}}));
      break;
    }
    case 7: {
      const std::string name = "peer" + std::to_string(pick(3));
      const model::ResourceKey key{.name = name, .namespaceName = "", .kind = "BGPPeer"};
      api::BGPPeer peer;
      peer.metadata.name = name;
      peer.spec.localWorkloadSelector = selectors[pick(selectors.size())];
      // An empty node selector alternates with one that depends on the zone label, which case 8
      // sets or drops on node-a.
      peer.spec.nodeSelector = pick(2) ? "" : "zone == 'z1'";
      u = pick(4) == 0 ? Deletion(key) : Put(key, peer);
      break;
    }
    case 8: {
      const model::ResourceKey key{.name = "node-a", .namespaceName = "", .kind = "Node"};
      apis::internalapi::Node node;
      node.metadata.name = "node-a";
      if (pick(2)) {
        node.metadata.labels = stdx::sortedmap::StringMap{{"zone", "z1"}};
      }
      u = Put(key, node);
      break;
    }
  }
  return u;
}

}  // namespace nerova::tovak::calc::policyresolvertesting
