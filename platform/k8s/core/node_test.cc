#include "platform/k8s/core/node.h"

#include "lib/std/json/json.h"

#include <gtest/gtest.h>

#include <string>

namespace nerova::platform::k8s::core {
namespace {

namespace json = stdx::json;

// A node as a server sends it: members the records do not model (taints, capacity, node info,
// a member of a newer server, a number written with a fraction) and blanks between tokens.
constexpr std::string_view kServedNode = R"({
  "kind": "Node", "apiVersion": "v1",
  "metadata": {"name": "node-1", "uid": "u-1", "resourceVersion": "17",
               "creationTimestamp": "2023-11-14T22:13:20Z",
               "labels": {"kubernetes.io/os": "windows"},
               "annotations": {"node.alpha.kubernetes.io/ttl": "0", "nerova.dev/IPv4Address": "10.0.0.1/24"}},
  "spec": {"podCIDR": "10.244.1.0/24", "podCIDRs": ["10.244.1.0/24"],
           "taints": [{"key": "os", "value": "windows", "effect": "NoSchedule"}]},
  "status": {"capacity": {"cpu": "4", "memory": "16Gi"}, "futureMember": {"ratio": 1.50},
             "addresses": [{"type": "InternalIP", "address": "192.168.1.10"}],
             "nodeInfo": {"operatingSystem": "windows"}}
})";

// Spec and status as the server sent them, compacted; the update must carry them unchanged.
constexpr std::string_view kSpecAndStatus =
    R"("spec":{"podCIDR":"10.244.1.0/24","podCIDRs":["10.244.1.0/24"],)"
    R"("taints":[{"key":"os","value":"windows","effect":"NoSchedule"}]},)"
    R"("status":{"capacity":{"cpu":"4","memory":"16Gi"},"futureMember":{"ratio":1.50},)"
    R"("addresses":[{"type":"InternalIP","address":"192.168.1.10"}],"nodeInfo":{"operatingSystem":"windows"}})";

// A node read and written back with changed annotations keeps every member the records do
// not model, byte for byte, and carries the new annotations.
TEST(Node, WriteBackKeepsUnmodelledFields) {
  auto node = json::Decode<Node>(kServedNode);
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ(node->spec.podCIDR, "10.244.1.0/24");
  ASSERT_EQ(node->status.addresses.size(), 1u);
  EXPECT_EQ(node->status.addresses[0].address, "192.168.1.10");

  node->metadata.annotations["nerova.dev/IPv4Address"] = "10.0.0.2/24";
  node->metadata.annotations.erase("node.alpha.kubernetes.io/ttl");
  auto text = json::Encode(*node);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, std::string(R"({"kind":"Node","apiVersion":"v1",)"
                               R"("metadata":{"name":"node-1","uid":"u-1","resourceVersion":"17",)"
                               R"("creationTimestamp":"2023-11-14T22:13:20Z",)"
                               R"("labels":{"kubernetes.io/os":"windows"},)"
                               R"("annotations":{"nerova.dev/IPv4Address":"10.0.0.2/24"}},)") +
                       std::string(kSpecAndStatus) + "}");
}

// Changes to the typed spec and status are written too: a changed member is rewritten in its
// place, one that became empty goes, a new one is appended, and the members the records do not
// model stay as they were.
TEST(Node, WriteBackAppliesTypedChanges) {
  auto node = json::Decode<Node>(kServedNode);
  ASSERT_TRUE(node) << node.error();
  node->spec.podCIDR.clear();
  node->spec.podCIDRs.push_back("fd00:1::/64");
  node->spec.unschedulable = true;
  node->status.addresses.push_back({.type = std::string(kNodeHostName), .address = "node-1"});
  auto text = json::Encode(*node);
  ASSERT_TRUE(text) << text.error();
  const std::string_view expected =
      R"({"kind":"Node","apiVersion":"v1",)"
      R"("metadata":{"name":"node-1","uid":"u-1","resourceVersion":"17",)"
      R"("creationTimestamp":"2023-11-14T22:13:20Z",)"
      R"("labels":{"kubernetes.io/os":"windows"},)"
      R"("annotations":{"nerova.dev/IPv4Address":"10.0.0.1/24","node.alpha.kubernetes.io/ttl":"0"}},)"
      R"("spec":{"podCIDRs":["10.244.1.0/24","fd00:1::/64"],)"
      R"("taints":[{"key":"os","value":"windows","effect":"NoSchedule"}],"unschedulable":true},)"
      R"("status":{"capacity":{"cpu":"4","memory":"16Gi"},"futureMember":{"ratio":1.50},)"
      R"("addresses":[{"type":"InternalIP","address":"192.168.1.10"},{"type":"Hostname","address":"node-1"}],)"
      R"("nodeInfo":{"operatingSystem":"windows"}}})";
  EXPECT_EQ(*text, expected);

  auto again = json::Decode<Node>(*text);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *node) << "the write reads back as the changed view";
}

// Removing every annotation removes the member; a document without metadata or spec gets them
// appended.
TEST(Node, MetadataReplacedOrAppended) {
  auto node = json::Decode<Node>(R"({"metadata":{"name":"n","annotations":{"a":"b"}},"spec":{"x":1}})");
  ASSERT_TRUE(node) << node.error();
  node->metadata.annotations.clear();
  EXPECT_EQ(*json::Encode(*node), R"({"metadata":{"name":"n","creationTimestamp":null},"spec":{"x":1}})");

  auto bare = json::Decode<Node>(R"({"kind":"Node","status":{"y":[1,2]}})");
  ASSERT_TRUE(bare) << bare.error();
  bare->metadata.name = "m";
  EXPECT_EQ(*json::Encode(*bare),
            R"({"kind":"Node","status":{"y":[1,2]},"metadata":{"name":"m","creationTimestamp":null}})");
  bare->spec.podCIDR = "10.0.0.0/24";
  EXPECT_EQ(*json::Encode(*bare), R"({"kind":"Node","status":{"y":[1,2]},"metadata":{"name":"m","creationTimestamp":null},)"
                                  R"("spec":{"podCIDR":"10.0.0.0/24"}})");
}

// Each node of a list keeps its own document; a node built here is written from its typed view.
TEST(Node, ListItemsKeepTheirDocuments) {
  auto list = json::Decode<NodeList>(
      R"({"metadata":{"resourceVersion":"5"},"items":[{"metadata":{"name":"a"},"spec":{"taints":[]}},)"
      R"({"metadata":{"name":"b"},"status":{"phase":"Running"}}]})");
  ASSERT_TRUE(list) << list.error();
  ASSERT_TRUE(list->items.has_value());
  ASSERT_EQ(list->items->size(), 2u);
  EXPECT_EQ(*json::Encode(list->items->at(1)),
            R"({"metadata":{"name":"b","creationTimestamp":null},"status":{"phase":"Running"}})");
  EXPECT_EQ(
      *json::Encode(*list),
      R"({"metadata":{"resourceVersion":"5"},"items":[{"metadata":{"name":"a","creationTimestamp":null},)"
      R"("spec":{"taints":[]}},{"metadata":{"name":"b","creationTimestamp":null},"status":{"phase":"Running"}}]})");

  const Node built{.metadata = {.name = "c"}, .spec = {.podCIDR = "10.0.0.0/24"}};
  EXPECT_EQ(*json::Encode(built),
            R"({"metadata":{"name":"c","creationTimestamp":null},"spec":{"podCIDR":"10.0.0.0/24"},"status":{}})");
}

// A member of the wrong JSON kind fails naming the field, and keeps no document.
TEST(Node, BadMemberFails) {
  auto bad = json::Decode<Node>(R"({"spec":{"podCIDRs":"10.0.0.0/24"}})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("spec.podCIDRs"), std::string::npos) << bad.error().Message();
}

}  // namespace
}  // namespace nerova::platform::k8s::core
