/*
 * Builds the node that the client and conversion tests share, and reads results back either
 * through the client under test or straight from the test API server's store. SetUp has to run
 * before Get, because it creates the client. Changed works on a pair in memory, so nothing reaches
 * the server until a test passes the result to Update.
 */
#include "lib/backend/k8s/resources/node_client_testing.h"

#include "lib/backend/k8s/resources/node_client.h"
#include "lib/std/json/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <utility>

namespace nerova::backend::k8s::resources::testing {

namespace core = platform::k8s::core;
namespace internalapi = apis::internalapi;

// Tests compare against these exact values: the two labels make up the expected kube-labels text,
// and the Hostname address is there to be left out of the converted addresses.
Json NodeJson(Json annotations) {
  return {{"apiVersion", "v1"},
          {"kind", "Node"},
          {"metadata",
           {{"name", "node-1"},
            {"labels", {{"kubernetes.io/hostname", "node-1"}, {"zone", "a"}}},
            {"annotations", std::move(annotations)}}},
          {"spec",
           {{"podCIDR", "10.244.3.0/24"},
            {"podCIDRs", {"10.244.3.0/24", "fd00:10:244:3::/64"}},
            {"taints", {{{"key", "dedicated"}, {"value", "net"}, {"effect", "NoSchedule"}}}}}},
          {"status",
           {{"conditions",
             {{{"type", "Ready"},
               {"status", "True"},
               {"lastHeartbeatTime", "2024-01-01T00:00:00Z"},
               {"lastTransitionTime", "2024-01-01T00:00:00Z"},
               {"reason", "KubeletReady"},
               {"message", "kubelet is posting ready status"}}}},
            {"addresses",
             {{{"type", "InternalIP"}, {"address", "192.168.1.10"}},
              {{"type", "Hostname"}, {"address", "node-1"}},
              {{"type", "ExternalIP"}, {"address", "203.0.113.7"}}}},
            {"capacity", {{"cpu", "4"}, {"memory", "16Gi"}}},
            {"nodeInfo", {{"kubeletVersion", "v1.29.0"}}}}},
          {"futureField", {{"kept", true}}}};
}

core::Node DecodeNode(const Json& json) {
  auto node = stdx::json::Decode<core::Node>(json.dump());
  EXPECT_TRUE(node) << node.error();
  // EXPECT_TRUE does not end the function, so a failed decode still needs a value to return.
  return node ? *node : core::Node{};
}

const internalapi::Node& NodeOf(const model::KVPair& pair) {
  // Static because a reference is returned: the fallback must outlive the call.
  static const internalapi::Node kNone;
  const auto* node = pair.value.Get<internalapi::Node>();
  EXPECT_NE(node, nullptr) << pair.key.String();
  return node != nullptr ? *node : kNone;
}

std::string A(std::string_view name) { return NodeAnnotation(name); }

void NodeClient::SetUp() {
  NativeClientTest::SetUp();
  client_ = NewNodeClient(clientset_, false);
}

Result<model::KVPair> NodeClient::Get() { return client_->Get(ctx_, Key(), ""); }

model::KVPair NodeClient::Changed(model::KVPair pair, const std::function<void(internalapi::Node&)>& change) {
  // Edits a copy, so the caller's pair keeps its old node and can be used again; key and revision
  // carry over unchanged.
  internalapi::Node node = NodeOf(pair);
  change(node);
  pair.value = model::Value::Make(std::move(node));
  return pair;
}

// A node that is not stored gives a null Json, not a failure.
Json NodeClient::Stored() const { return server_.Stored(kNodes, "", "node-1").value_or(Json()); }

}  // namespace nerova::backend::k8s::resources::testing
