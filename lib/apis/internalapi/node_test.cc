/*
 * Checks that Node and NodeList records keep their meaning when written as JSON, read back,
 * deep-copied and wrapped as runtime objects. FullNode supplies the populated record for the
 * golden, Go, copy and kind tests, and default or sparse nodes supply the empty side. The tests
 * share no mutable state: FullNode builds a new value on each call, so a test can change one node
 * and compare against another. Encoding goes through EncodeJsonOrFail or the golden helper,
 * decoding through json::Decode.
 */
#include "lib/apis/internalapi/node.h"

#include "api/constants/constants.h"
#include "lib/std/json/json.h"
#include "platform/k8s/runtime/object.h"
#include "tests/support/go_compare.h"
#include "tests/support/go_reference.h"
#include "tests/support/json_golden.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace nerova::apis::internalapi {
namespace {

namespace json = stdx::json;
namespace meta = platform::k8s::meta;
namespace runtime = platform::k8s::runtime;

using tests::EncodeJsonOrFail;

// Sets every spec and status field, while the second element of orchRefs, addresses and interfaces
// is sparse. One value thus also covers omission inside lists: {.orchestrator = "x"} has no node
// name to write, and the empty interface becomes {}. A field added to NodeSpec or NodeStatus stays
// untested by the full cases until it is set here.
Node FullNode() {
  return Node{
      .typeMeta = {.kind = std::string(kKindNode), .apiVersion = std::string(api::constants::kGroupVersion)},
      .metadata = {.name = "node-1", .resourceVersion = "17", .labels = {{"kubernetes.io/os", "windows"}}},
      .spec = {.bgp = NodeBGPSpec{.asNumber = api::numorstring::ASNumber(64512),
                                  .ipv4Address = "10.0.0.1/24",
                                  .ipv6Address = "fd00::1/64",
                                  .ipv4IPIPTunnelAddr = "192.168.0.1",
                                  .routeReflectorClusterID = "224.0.0.1"},
               .ipv4VXLANTunnelAddr = "192.168.1.1",
               .vxlanTunnelMACAddr = "66:dd:7b:0c:45:01",
               .ipv6VXLANTunnelAddr = "fd00:1::1",
               .vxlanTunnelMACAddrV6 = "66:dd:7b:0c:45:02",
               .orchRefs = std::vector<OrchRef>{{.nodeName = "node-1", .orchestrator = "k8s"}, {.orchestrator = "x"}},
               .wireguard = NodeWireguardSpec{.interfaceIPv4Address = "192.168.2.1", .interfaceIPv6Address = "fd00:2::1"},
               .addresses = std::vector<NodeAddress>{{.address = "10.0.0.1/24", .type = "NerovaNodeIP"},
                                                     {.address = "10.0.0.1"}},
               .interfaces = std::vector<NodeInterface>{{.name = "eth0", .addresses = std::vector<std::string>{
                                                                                  "10.0.0.1", "fd00::1"}},
                                                        {}}},
      .status = {.wireguardPublicKey = "jlkVyQYooZYzI2wFfNhSZez5eWh44yfq1wKVjLvSXgY=",
                 .wireguardPublicKeyV6 = "kYXo4Nvdo0YJGe6fA9frbmAhGUXfdr1UBAp3eoB5c4s=",
                 .podCIDRs = std::vector<std::string>{"10.244.1.0/24", "fd00:244:1::/64"}},
  };
}

// A node with every field set and one with none match the checked-in forms and read back equal.
TEST(Node, GoldenJsonRoundTrip) {
  struct Case {
    const char* golden;
    Node node;
  };
  // Node{} has no type metadata either, so its form carries neither kind nor apiVersion.
  const Case cases[] = {{"lib/apis/internalapi/testdata/node_full.golden", FullNode()},
                        {"lib/apis/internalapi/testdata/node_empty.golden", Node{}}};
  for (const Case& c : cases) {
    tests::ExpectGoldenJsonRoundTrip(c.golden, c.node);
  }
}

// Without BGP, WireGuard, references, addresses or interfaces none of those keys is written,
// while spec and status still are; present-but-empty lists are left out too.
TEST(Node, OmitsEmptyParts) {
  EXPECT_EQ(EncodeJsonOrFail(Node{.metadata = {.name = "n"}}),
            R"({"metadata":{"name":"n","creationTimestamp":null},"spec":{},"status":{}})");
  // These lists are engaged optionals with zero elements. Leaving them out loses the difference
  // from an absent list, so this value would not read back equal to itself.
  Node empties{.spec = {.orchRefs = std::vector<OrchRef>{}, .addresses = std::vector<NodeAddress>{}},
               .status = {.podCIDRs = std::vector<std::string>{}}};
  EXPECT_EQ(EncodeJsonOrFail(empties), R"({"metadata":{"creationTimestamp":null},"spec":{},"status":{}})");
  // A present empty BGP record is written, as {}; its orchestrator reference keeps "orchestrator".
  Node bgp{.spec = {.bgp = NodeBGPSpec{}, .orchRefs = std::vector<OrchRef>{{}}}};
  // The inner {} in orchRefs is one default element, so the list is not empty and is written. For
  // an optional record such as bgp, presence alone decides.
  EXPECT_EQ(EncodeJsonOrFail(bgp.spec), R"({"bgp":{},"orchRefs":[{"orchestrator":""}]})");

  auto read = json::Decode<Node>(R"({"spec":{"addresses":[],"bgp":null},"status":{"podCIDRs":null}})");
  // Stops the test on a decode error, before read is dereferenced below.
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->spec.addresses.has_value() && read->spec.addresses->empty()) << "[] reads as present and empty";
  EXPECT_FALSE(read->spec.bgp.has_value()) << "null reads as absent";
  EXPECT_FALSE(read->status.podCIDRs.has_value());
}

// Go's encoding/json, reading our JSON into mirror records and writing it back, gives our bytes.
TEST(Node, MatchesGoReference) {
  NEROVA_REQUIRE_GO();
  // NodeList{} has absent items and the next case has present empty ones; both states need their
  // own comparison because the optional keeps them apart.
  const std::vector<tests::GoJsonCase> cases = {
      {"Node", EncodeJsonOrFail(Node{})},
      {"Node", EncodeJsonOrFail(FullNode())},
      {"NodeList", EncodeJsonOrFail(NodeList{})},
      {"NodeList", EncodeJsonOrFail(NodeList{.items = std::vector<Node>{}})},
      {"NodeList",
       EncodeJsonOrFail(NodeList{.metadata = {.resourceVersion = "9"}, .items = std::vector<Node>{FullNode()}})},
  };
  tests::ExpectGoWritesSameJson(
      {"lib/apis/internalapi/testdata/internal_reference.go", "platform/k8s/meta/testdata/meta_types.go",
       "api/numorstring/testdata/numorstring_types.go", "lib/apis/internalapi/testdata/qos_types.go"},
      cases);
}

// Deep copies share nothing: changing the copy's pod CIDR, address or BGP leaves the source as it was.
TEST(Node, DeepCopySharesNothing) {
  const Node source = FullNode();
  std::unique_ptr<Node> copy = DeepCopy(&source);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(*copy, source);
  // The three edits reach different depths: an element replaced in place, a vector grown inside a
  // list element, and an optional cleared inside another optional.
  copy->status.podCIDRs->at(0) = "10.0.0.0/8";
  copy->spec.interfaces->at(0).addresses->push_back("10.9.9.9");
  copy->spec.bgp->asNumber.reset();
  EXPECT_EQ(source, FullNode());

  // A bare nullptr names no record type, so the cast selects the Node copy. Null in gives null
  // out.
  EXPECT_EQ(DeepCopy(static_cast<const Node*>(nullptr)), nullptr);
  const NodeSpec absent{};
  EXPECT_FALSE(DeepCopy(&absent)->orchRefs.has_value()) << "an absent list stays absent";

  NodeList list{.items = std::vector<Node>{source}};
  runtime::ObjectPtr obj = DeepCopyObject(&list);
  ASSERT_NE(obj, nullptr);
  // Gives access to the record held by obj, so the edit below changes the copy itself; obj must
  // outlive this pointer.
  NodeList* held = runtime::RecordOf<NodeList>(*obj);
  ASSERT_NE(held, nullptr);
  held->items->front().spec.orchRefs->front().nodeName = "other";
  EXPECT_EQ(list.items->front().spec.orchRefs->front().nodeName, "node-1");
}

// The runtime object answers its kind from the type metadata the producer set.
TEST(Node, ObjectKindFromTypeMeta) {
  runtime::ObjectPtr obj = runtime::MakeObject(FullNode());
  // The single apiVersion text is split at the slash: "nerova.dev/v3" yields group "nerova.dev"
  // and version "v3".
  const runtime::GroupVersionKind gvk = obj->GetObjectKind().GetGroupVersionKind();
  EXPECT_EQ(gvk.group, api::constants::kGroup);
  EXPECT_EQ(gvk.version, api::constants::kVersion);
  EXPECT_EQ(gvk.kind, kKindNode);
}

}  // namespace
}  // namespace nerova::apis::internalapi
