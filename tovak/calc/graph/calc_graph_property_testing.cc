/*
 * Draws random policies and workload endpoints as puts, and builds the configuration they run
 * under. Both kinds draw from the cluster's one seeded generator and from shared short lists of
 * labels, ports and names, so that rules often match endpoints and puts often repeat a key. The
 * puts are only returned here, not stored among the cluster's items.
 */
#include "tovak/calc/graph/calc_graph_property_testing.h"

#include "api/numorstring/port.h"
#include "api/numorstring/protocol.h"
#include "tovak/calc/graph/calc_graph_testing.h"

namespace nerova::tovak::calc::propertytesting {

using namespace graphtesting;  // NOLINT: the fixtures of the graph's tests

namespace {

// Shared by policy rules and endpoint ports, so that a rule's named port can resolve to an
// endpoint.
const std::vector<std::string> kPortNames = {"http", "metrics"};

}  // namespace

config::Config VXLANConfig() {
  config::Config conf = BaseConfig();
  conf.Encapsulation.VXLANEnabled = true;
  return conf;
}

Update Cluster::MakePolicyItem(size_t kind) {
  switch (kind) {
    case 0: {
      model::Policy p = PolicyFrom(Of(kSelectors), Of(kSelectors));
      p.tier = Pick(2) == 0 ? "default" : "t1";
      p.order = static_cast<double>(Pick(10));
      // One draw in four takes the default and keeps the outbound rules as PolicyFrom left them.
      switch (Pick(4)) {
        case 0:
          p.outboundRules = std::vector<model::Rule>{model::Rule{.action = "deny", .dstSelector = Of(kSelectors)}};
          break;
        case 1:
          // Peers selected by a named port of theirs.
          p.outboundRules = std::vector<model::Rule>{
              model::Rule{.action = "allow",
                          .protocol = api::numorstring::Protocol::FromName("tcp"),
                          .dstSelector = Of(kSelectors),
                          .dstPorts = std::vector{api::numorstring::Port{.portName = Of(kPortNames)}}}};
          break;
        case 2:
          // svc0 and svc1 in "ns" are the names MakeServiceItem uses; the rule may come before its
          // service or outlive it.
          p.outboundRules = std::vector<model::Rule>{model::Rule{
              .action = "allow", .dstService = "svc" + std::to_string(Pick(2)), .dstServiceNamespace = "ns"}};
          break;
        default: break;
      }
      // The tier is not part of what Pol is given, so a repeated name can move a policy between
      // tiers.
      return Put(Pol("p" + std::to_string(Pick(6))), p);
    }
    default: {
      const bool local = Pick(2) == 0;
      const std::string host = local ? "node-a" : kHosts[1 + Pick(2)];
      const size_t n = Pick(6);
      model::WorkloadEndpoint e = Endpoint({{Pick(2) == 0 ? "app" : "role", Of(kValues)}},
                                           "10." + std::to_string(local ? 0 : 1) + "." + std::to_string(n) + "." +
                                               std::to_string(1 + Pick(3)) + "/32");
      if (Pick(2) == 0) {
        e.profileIDs = std::vector<std::string>{"kns.ns" + std::to_string(Pick(2))};
      }
      if (Pick(2) == 0) {
        e.ports = std::vector<model::EndpointPort>{model::EndpointPort{
            .name = Of(kPortNames), .protocol = api::numorstring::Protocol::FromName("tcp"),
            .port = static_cast<uint16_t>(8080 + Pick(2))}};
      }
      return Put(Wep("w" + std::to_string(n), host), e);
    }
  }
}

}  // namespace nerova::tovak::calc::propertytesting
