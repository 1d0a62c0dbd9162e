// The Node client's write of a changed node: only the owned annotations change, and kubectl
// reads back what it wrote.

#include "lib/backend/k8s/resources/node_client.h"

#include "lib/apis/internalapi/node.h"
#include "lib/backend/k8s/resources/node_client_testing.h"
#include "tests/support/k8s_apiserver/kubectl.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace nerova::backend::k8s::resources {
namespace {

using namespace testing;
namespace internalapi = apis::internalapi;
namespace log = platform::log;

// Read, change, write, read: the write is a PUT of the status subresource; the node's own
// labels, `spec`, `status` and unknown members come back JSON-equal, only owned annotations
// change, and a label that shadows a Kubernetes one is dropped with a warning.
TEST_F(NodeClient, WriteChangesOnlyOwnedAnnotations) {
  NEROVA_REQUIRE_KUBECTL();
  const Json seeded = Seed(kNodes, NodeJson({{"other.io/keep", "yes"}, {A("IPv4Address"), "10.0.0.1/24"}}));
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair read, Get());
  EXPECT_EQ(read.revision, seeded["metadata"]["resourceVersion"]);

  model::KVPair changed = Changed(read, [](internalapi::Node& node) {
    node.spec.bgp->ipv4Address = "10.0.0.2/24";
    node.spec.bgp->asNumber = ::nerova::api::numorstring::ASNumber(65546);
    node.spec.ipv4VXLANTunnelAddr = "10.244.3.7";
    node.spec.interfaces = std::vector<internalapi::NodeInterface>{{.name = "eth0", .addresses = std::vector<std::string>{"10.0.0.2"}}};
    node.metadata.labels["mine"] = "x";
    node.metadata.labels["zone"] = "b";
  });
  server_.ClearRequests();
  tests::LogCapture logs;
  NEROVA_ASSERT_OK_AND_ASSIGN(const model::KVPair written, client_->Update(ctx_, changed));
  EXPECT_TRUE(logs.Logged(log::Level::kWarning, "Update to label that is shadowed by a Kubernetes label will be ignored."));

  const std::vector<RequestRecord> puts = RequestsOf("PUT");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].path, "/api/v1/nodes/node-1/status");

  Json stored = Stored();
  Json annotations = stored["metadata"]["annotations"];
  auto unordered = [](const Json& j) { return nlohmann::json::parse(j.dump()); };
  EXPECT_EQ(unordered(annotations), unordered(Json{{"other.io/keep", "yes"},
                               {A("IPv4Address"), "10.0.0.2/24"},
                               {A("labels"), R"({"mine":"x"})"},
                               {A("IPv4VXLANTunnelAddr"), "10.244.3.7"},
                               {A("ASNumber"), "65546"},
                               {A("Interfaces"), R"([{"name":"eth0","addresses":["10.0.0.2"]}])"}}))
      << annotations.dump();
  Json before = seeded;
  for (Json* doc : {&before, &stored}) {
    (*doc)["metadata"].erase("annotations");
    (*doc)["metadata"].erase("resourceVersion");
  }
  EXPECT_EQ(stored, before) << "everything but the owned annotations is as it was";

  EXPECT_EQ(NodeOf(written).metadata.labels.at("zone"), "a");
  EXPECT_EQ(NodeOf(written).metadata.labels.at("mine"), "x");
  NEROVA_ASSERT_OK_AND_ASSIGN(const model::KVPair reread, Get());
  EXPECT_EQ(reread.revision, written.revision);
  EXPECT_EQ(NodeOf(reread).spec.bgp->asNumber->Value(), 65546u);

  tests::k8s_apiserver::Kubectl kubectl(url_);
  NEROVA_ASSERT_OK_AND_ASSIGN(auto shown, kubectl.Run({"get", "node", "node-1", "-o",
                                                       "jsonpath={.metadata.annotations.nerova\\.dev/IPv4Address}"}));
  EXPECT_EQ(shown.out, "10.0.0.2/24") << shown.err;
}

}  // namespace
}  // namespace nerova::backend::k8s::resources
