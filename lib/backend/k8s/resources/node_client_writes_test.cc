// The Node client's writes that remove BGP annotations, conflict, are refused or overwrite a
// newer node, and its lists and watches of one node.

#include "lib/backend/k8s/resources/node_client.h"

#include "lib/apis/internalapi/node.h"
#include "lib/backend/k8s/resources/node_client_testing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace nerova::backend::k8s::resources {
namespace {

using namespace testing;
namespace internalapi = apis::internalapi;

// A Node without a BGP part removes the five BGP annotations (and without a WireGuard part
// the two interface addresses); annotations of other fields stay.
TEST_F(NodeClient, NoBGPPartRemovesBGPAnnotations) {
  Seed(kNodes, NodeJson({{A("IPv4Address"), "10.0.0.1/24"},
                         {A("IPv6Address"), "fd00::1/64"},
                         {A("ASNumber"), "64512"},
                         {A("RouteReflectorClusterID"), "224.0.0.1"},
                         {A("IPv4IPIPTunnelAddr"), "10.0.0.1"},
                         {A("IPv4WireguardInterfaceAddr"), "10.0.0.9"},
                         {A("IPv4VXLANTunnelAddr"), "10.244.3.7"}}));
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair read, Get());
  model::KVPair changed = Changed(read, [](internalapi::Node& node) {
    node.spec.bgp.reset();
    node.spec.wireguard.reset();
  });
  ASSERT_OK(client_->Update(ctx_, changed));
  EXPECT_EQ(Stored()["metadata"]["annotations"], (Json{{A("IPv4VXLANTunnelAddr"), "10.244.3.7"}}));
}

// A write that lands between the client's read and its PUT makes the PUT a conflict; a
// kube-labels that is no JSON object fails before anything is sent.
TEST_F(NodeClient, ConflictsAndRefusedWrites) {
  Seed(kNodes, NodeJson());
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair read, Get());
  server_.BeforeNext({.verb = "update", .resource = "nodes"}, [&] {
    Json other = Stored();
    other["metadata"]["annotations"]["someone.else/wrote"] = "yes";
    Seed(kNodes, other);
  });
  auto conflicted = client_->Update(ctx_, read);
  ASSERT_FALSE(conflicted);
  EXPECT_NE(errors::As<errors::ErrorResourceUpdateConflict>(conflicted.error()), nullptr) << conflicted.error();

  model::KVPair badLabels =
      Changed(read, [](internalapi::Node& node) { node.metadata.annotations[A("kube-labels")] = "[1]"; });
  server_.ClearRequests();
  EXPECT_FALSE(client_->Update(ctx_, badLabels));
  EXPECT_TRUE(server_.Requests().empty());

  for (const std::string op : {"Create", "Delete", "DeleteKVP"}) {
    Result<model::KVPair> r = op == "Create"   ? client_->Create(ctx_, read)
                              : op == "Delete" ? client_->Delete(ctx_, read.key, read.revision, std::nullopt)
                                               : client_->DeleteKVP(ctx_, read);
    EXPECT_EQ(RefusedOperation(r), op == "DeleteKVP" ? "Delete" : op);
  }
  EXPECT_TRUE(server_.Requests().empty());
}

// The pair's revision is not compared: a Node read before someone else changed an owned
// annotation overwrites that change (conflicts show only between the client's read and PUT).
TEST_F(NodeClient, StaleNodeOverwritesNewerAnnotations) {
  Seed(kNodes, NodeJson({{A("IPv4Address"), "10.0.0.1/24"}}));
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair stale, Get());
  Json newer = Stored();
  newer["metadata"]["annotations"][A("IPv4Address")] = "10.0.0.5/24";
  Seed(kNodes, newer);
  NEROVA_ASSERT_OK_AND_ASSIGN(const model::KVPair written, client_->Update(ctx_, stale));
  EXPECT_NE(written.revision, stale.revision);
  EXPECT_EQ(Stored()["metadata"]["annotations"][A("IPv4Address")], "10.0.0.1/24");
}

// Lists and watches by name send the name selector and give that node only.
TEST_F(NodeClient, ListAndWatchOneNode) {
  Seed(kNodes, NodeJson());
  Json other = NodeJson();
  other["metadata"]["name"] = "node-2";
  Seed(kNodes, other);
  NEROVA_ASSERT_OK_AND_ASSIGN(const auto all, client_->List(ctx_, ListOptions("Node"), ""));
  EXPECT_EQ(NamesOf(all), (std::vector<std::string>{"/node-1", "/node-2"}));
  server_.ClearRequests();
  NEROVA_ASSERT_OK_AND_ASSIGN(const auto one, client_->List(ctx_, ListOptions("Node", "", "node-2"), ""));
  EXPECT_EQ(NamesOf(one), std::vector<std::string>{"/node-2"});
  ASSERT_EQ(RequestsOf("GET").size(), 1u);
  EXPECT_EQ(RequestsOf("GET")[0].Query("fieldSelector"), "metadata.name=node-2");

  NEROVA_ASSERT_OK_AND_ASSIGN(auto watch, client_->Watch(ctx_, ListOptions("Node", "", "node-2"), {.revision = all.revision}));
  WaitForWatches(kNodes, 1);
  Seed(kNodes, NodeJson());
  Seed(kNodes, other);
  auto event = NextEvent(*watch);
  ASSERT_TRUE(event && event->newPair);
  EXPECT_EQ(event->newPair->key.String(), "Node(node-2)");
}

}  // namespace
}  // namespace nerova::backend::k8s::resources
