#pragma once
// lib/backend/k8s/resources/node_client_testing.h: what the Node client's tests share: a node
// as a cluster has it, its conversion's readers, and the client over the test API server.
// Compiled once in node_client_testing.cc. Test code only.

#include "lib/apis/internalapi/node.h"
#include "lib/backend/k8s/resources/native_clients_testing.h"
#include "lib/backend/k8s/resources/resource_client.h"
#include "platform/k8s/core/node.h"

#include <functional>
#include <string>
#include <string_view>

namespace nerova::backend::k8s::resources::testing {

// A node as a cluster has it: labels, conditions, taints, capacity and a member no record
// models, with the given annotations.
Json NodeJson(Json annotations = Json::object());

/// The Node record decoded from json; an empty one (and a failure) when it does not decode.
platform::k8s::core::Node DecodeNode(const Json& json);

/// The Node of a converted pair; an empty one (and a failure) for any other value.
const apis::internalapi::Node& NodeOf(const model::KVPair& pair);

/// The full name of an owned node annotation.
std::string A(std::string_view name);

/// The Node client over the test API server.
class NodeClient : public NativeClientTest {
 protected:
  void SetUp() override;

  Result<model::KVPair> Get();
  static model::ResourceKey Key() { return {.name = "node-1", .kind = "Node"}; }

  // pair with its Node changed by change.
  static model::KVPair Changed(model::KVPair pair, const std::function<void(apis::internalapi::Node&)>& change);

  Json Stored() const;

  K8sResourceClientPtr client_;
};

}  // namespace nerova::backend::k8s::resources::testing
