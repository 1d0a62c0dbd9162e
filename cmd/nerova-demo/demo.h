#pragma once
// cmd/nerova-demo/demo.h: the demo program's two commands, which are not part of the node: the
// resources an administrator writes, and what the simulated Windows host holds.
//
//   Apply              every document of a YAML file written through the resource client
//   PrintNode          what start-up gave a node: its address, VXLAN tunnel address, HNS network
//                      and block
//   ReadPods           "namespace/name=address" texts as the pods the table is about
//   ReadExpected       the table the policies mean, as the expected-table file writes it
//   HostEndpoints      the pods' endpoints in the simulated host with their ACL rules
//   Reachability       each pair of pods and each port, as the host's ACL evaluator decides
//   PrintRules, PrintTable   their printed forms
//
//   NEROVA_CHECK(Apply(ctx, *client, "allow.yaml", std::cout));
//   NEROVA_TRY(std::vector<HostEndpoint> endpoints, HostEndpoints(sim, pods));
//   std::vector<Row> rows = Reachability(endpoints, expected);
//   bool same = PrintTable(rows, std::cout);
//
// A pair is reachable on a port when a TCP packet from the source's address to the destination
// at that port leaves the source's endpoint (its "Out" rules) and enters the destination's (its
// "In" rules), both on the switch layer.

#include "lib/clientv3/client.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "platform/hns/acl/evaluator.h"
#include "platform/hns/simulator.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::cmd::nerova_demo {

namespace acl = platform::hns::acl;

/// Writes each document of the YAML file at path: the kinds NetworkPolicy and
/// GlobalNetworkPolicy are created, or updated when they exist; an IPAMConfiguration is set as the IPAM
/// engine's configuration, as an administrator's host (not a Windows one) sets it. One line per
/// document on out. Fails, naming the file and the document, on the first that is not one of
/// these kinds or that the datastore refuses.
Result<void> Apply(const Context& ctx, clientv3::Interface& client, const std::string& path, std::ostream& out);

/// One line about node nodeName: its address and VXLAN tunnel address from the datastore, and the
/// name, type and subnet (the node's block) of the HNS network networkName in the simulated host.
Result<void> PrintNode(const Context& ctx, clientv3::Interface& client, platform::hns::SimulatedHns& sim,
                       std::string_view nodeName, std::string_view networkName, std::ostream& out);

/// A pod of the table.
struct Pod {
  std::string name;  // "namespace/name"
  acl::Ipv4Address address;
};

/// Pods from "namespace/name=address" texts, in the given order; fails naming a text that is
/// not of that form, or a name given twice.
Result<std::vector<Pod>> ReadPods(const std::vector<std::string>& texts);

/// One row of the table: the verdict the policies mean, and the host's (absent until computed).
struct Row {
  std::string from;
  std::string to;
  uint16_t port = 0;
  bool expected = false;
  std::optional<bool> host{};
};

/// The rows of an expected-table text: one "FROM TO PORT allow|deny" line per row, blank lines
/// and lines starting with "#" left out. Fails naming the line that is not of that form.
Result<std::vector<Row>> ReadExpected(std::string_view text);

/// A pod's endpoint in the simulated host.
struct HostEndpoint {
  Pod pod;
  std::string id;
  std::string name;
  std::vector<std::string> rules;  // the ACL policy documents, in the endpoint's order
  acl::AclSet acls;
};

/// The endpoint holding each pod's address, with its ACL rules; fails naming a pod without one,
/// or rules the evaluator cannot read.
Result<std::vector<HostEndpoint>> HostEndpoints(platform::hns::SimulatedHns& sim, const std::vector<Pod>& pods);

/// rows with their host verdicts; a row naming a pod not among endpoints is refused.
Result<std::vector<Row>> Reachability(const std::vector<HostEndpoint>& endpoints, std::vector<Row> rows);

/// Each endpoint with its rules, one per line, in the endpoint's order.
void PrintRules(const std::vector<HostEndpoint>& endpoints, std::ostream& out);

/// The table with the expected and the host's verdict of each row, a row where they differ
/// marked; whether none differs.
bool PrintTable(const std::vector<Row>& rows, std::ostream& out);

}  // namespace nerova::cmd::nerova_demo
