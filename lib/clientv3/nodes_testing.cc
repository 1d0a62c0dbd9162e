/*
 * Fills an in-memory datastore with one node and the objects around it, then reports what survives
 * a deletion. Reset stores eleven objects, and each is read back by name in exactly one place:
 * seven in Left, which a test can compare as a list, and four in ExpectOthersKept. A name changed
 * in Reset must therefore change in its reader too, or the reader looks for an object that was
 * never stored.
 */
#include "lib/clientv3/nodes_testing.h"

#include "api/bgp_configuration.h"
#include "api/bgp_peer.h"
#include "api/host_endpoint.h"
#include "api/tovak_configuration.h"
#include "lib/apis/internalapi/node.h"

#include <gtest/gtest.h>

#include <memory>

namespace nerova::clientv3::testing {

namespace model = nerova::backend::model;

using apis::internalapi::Node;
using apis::internalapi::WorkloadEndpoint;

WorkloadEndpoint Endpoint(std::string ns, std::string name, std::string node, Strings networks) {
  WorkloadEndpoint endpoint;
  endpoint.metadata.namespaceName = std::move(ns);
  endpoint.metadata.name = std::move(name);
  endpoint.spec.node = std::move(node);
  endpoint.spec.ipNetworks = std::move(networks);
  return endpoint;
}

model::ResourceKey Key(std::string_view kind, std::string name, std::string ns) {
  // Designated initialisers must follow the declaration order of the fields; kind is copied into
  // an owned string, so the key does not depend on the caller's buffer.
  return {.name = std::move(name), .namespaceName = std::move(ns), .kind = std::string(kind)};
}

void NodeDelete::Reset() {
  backend_ = std::make_shared<tests::backend::InMemoryClient>();
  engines_ = std::make_shared<tests::ipam::FakeEngineRecord>();
  client_ = NewClient();
  Node node = Named<Node>("a");
  node.spec.bgp = apis::internalapi::NodeBGPSpec{.ipv4IPIPTunnelAddr = "10.0.0.1"};
  node.spec.ipv4VXLANTunnelAddr = "10.0.0.2";
  node.spec.ipv6VXLANTunnelAddr = "fd00::9";
  node.spec.wireguard = apis::internalapi::NodeWireguardSpec{.interfaceIPv4Address = "10.0.0.3"};
  Put(node);
  // The networks mix both address families with a string that is no address; the next endpoint has
  // an address without a prefix length.
  Put(Endpoint("ns1", "a-k8s-pod1-eth0", "a", {"10.1.0.1/32", "fd00::1/128", "bogus"}));
  Put(Endpoint("ns2", "a-k8s-pod2-eth0", "a", {"10.1.0.2"}));
  // The node is "a-b", yet the name also starts with "a-", so matching on that prefix alone would
  // wrongly take it for node "a".
  Put(Endpoint("ns1", "a--b-k8s-pod3-eth0", "a-b", {"10.2.0.1/32"}));
  Put(Endpoint("ns1", "x-k8s-pod4-eth0", "a", {"10.3.0.1/32"}));
  Put(OnNode<api::BGPPeer>("peer-a", "a"));
  Put(OnNode<api::BGPPeer>("peer-all", ""));
  Put(Named<api::TovakConfiguration>("node.a"));
  Put(Named<api::BGPConfiguration>("node.a"));
  Put(OnNode<api::HostEndpoint>("hep-a", "a"));
  Put(OnNode<api::HostEndpoint>("hep-b", "a-b"));
}
Strings NodeDelete::Left() const {
  Strings left;
  // Appends only what is present, so the calls below fix the order: with just the peer and the
  // node left, the result is {"peer", "node"}, and with nothing left it is empty.
  auto note = [&](bool present, std::string what) {
    if (present) {
      left.push_back(std::move(what));
    }
  };
  note(Stored<WorkloadEndpoint>("ns1", "a-k8s-pod1-eth0").has_value(), "wep1");
  note(Stored<WorkloadEndpoint>("ns2", "a-k8s-pod2-eth0").has_value(), "wep2");
  note(Stored<api::BGPPeer>("peer-a").has_value(), "peer");
  note(Stored<api::TovakConfiguration>("node.a").has_value(), "agent config");
  note(Stored<api::BGPConfiguration>("node.a").has_value(), "bgp config");
  note(Stored<api::HostEndpoint>("hep-a").has_value(), "hep");
  note(Stored<Node>("a").has_value(), "node");
  return left;
}
void NodeDelete::ExpectOthersKept() const {
  EXPECT_TRUE(Stored<WorkloadEndpoint>("ns1", "a--b-k8s-pod3-eth0"));
  // Kept although its `spec` names node "a", because its name lacks the node's prefix.
  EXPECT_TRUE(Stored<WorkloadEndpoint>("ns1", "x-k8s-pod4-eth0"));
  EXPECT_TRUE(Stored<api::BGPPeer>("peer-all"));
  EXPECT_TRUE(Stored<api::HostEndpoint>("hep-b"));
}

}  // namespace nerova::clientv3::testing
