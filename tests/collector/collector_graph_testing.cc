/*
 * Builds the datastore updates that stand for a small two-node cluster, each a key and a value
 * joined by Put. Nothing is sent from here: a test hands the updates to its graph harness, either
 * the whole set from Cluster() or single ones that change it later. The builders share fixed
 * names, such as the tier "default" and the workload prefix "ns/", which tie policies to their
 * tier and let the verdict helper find an endpoint.
 */
#include "tests/collector/collector_graph_testing.h"

#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/policy.h"
#include "lib/backend/model/policy_key.h"
#include "lib/backend/model/values.h"
#include "lib/net/ip.h"
#include "tests/support/calc/updates.h"

namespace nerova::tests::collector {

namespace model = backend::model;
using calc::Put;

tovak::config::Config NodeConfig() {
  tovak::config::Config conf = tovak::config::New();
  conf.TovakHostname = "node1";
  return conf;
}

backend::api::Update ReadyFlag(bool ready) { return Put(model::ReadyFlagKey{}, ready); }

backend::api::Update DefaultTier() {
  return Put(model::TierKey{.name = "default"}, model::Tier{.order = 1000, .defaultAction = "Deny"});
}

backend::api::Update AllPolicy(const std::string& name, int order, const std::string& action, bool egress,
                               bool staged) {
  model::Policy p;
  p.tier = "default";
  p.order = order;
  p.selector = "all()";
  p.inboundRules = std::vector<model::Rule>{model::Rule{.action = action}};
  // Without egress the outbound rules stay unset, so the staged deny in Cluster() has an ingress
  // rule only.
  if (egress) {
    p.outboundRules = std::vector<model::Rule>{model::Rule{.action = "allow"}};
  }
  // Staging shows in the kind of the key alone; the value is the same for a staged and an enforced
  // policy.
  return Put(model::PolicyKey{.name = name,
                              .namespaceName = "",
                              .kind = staged ? "StagedGlobalNetworkPolicy" : "GlobalNetworkPolicy"},
             p);
}

backend::api::Update Workload(const std::string& name, const std::string& cidr, const std::string& host) {
  model::WorkloadEndpoint e;
  e.state = "active";
  e.name = "cali0";
  e.labels = stdx::uniquelabels::Make(std::map<std::string, std::string>{{"app", "web"}});
  e.ipv4Nets = std::vector<net::IPNet>{net::MustParseCIDR(cidr)};
  return Put(model::WorkloadEndpointKey{
                 .hostname = host, .orchestratorID = "k8s", .workloadID = "ns/" + name, .endpointID = "eth0"},
             e);
}

std::vector<backend::api::Update> Cluster() {
  return {ReadyFlag(true),
          DefaultTier(),
          AllPolicy("allow-all", 20, "allow", true),
          AllPolicy("staged-deny", 10, "deny", false, true),
          Workload("a", "10.0.0.1/32"),
          Workload("b", "10.0.0.2/32"),
          Workload("r", "10.0.1.1/32", "node2")};
}

}  // namespace nerova::tests::collector
