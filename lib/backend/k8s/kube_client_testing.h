#pragma once
// lib/backend/k8s/kube_client_testing.h: what the Kubernetes backend's tests share. Included
// only by tests.
//
//   Create(kube, Pair<v3::NetworkPolicy>("NetworkPolicy", "np", "ns1"));
//   TEST_F(KubeBackend, ...) { auto kube = Backend(); ... }

// The model's headers name the API records as api::, so they come before lib/backend/api.
#include "lib/backend/model/block.h"
#include "lib/backend/model/key.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"

#include "api/ippool.h"
#include "lib/backend/k8s/kube_client.h"
#include "lib/errors/errors.h"
#include "lib/net/prefix.h"
#include "platform/k8s/client/clientset.h"
#include "tests/support/k8s_apiserver/api_server.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerova::backend::k8s::testing {

/// A pair holding an empty record of kind T named name (in namespaceName when given), its
/// type metadata set to kind in the primary group, and its resource key.
template <class T>
model::KVPair Pair(std::string_view kind, std::string_view name, std::string_view namespaceName = "") {
  T record;
  record.metadata.name = std::string(name);
  record.metadata.namespaceName = std::string(namespaceName);
  record.typeMeta = {.kind = std::string(kind), .apiVersion = "nerova.dev/v3"};
  return {.key = model::ResourceKey{.name = std::string(name), .namespaceName = std::string(namespaceName),
                                    .kind = std::string(kind)},
          .value = model::Value::Make(std::move(record))};
}

/// An IP pool named name with the given CIDR.
inline model::KVPair PoolPair(std::string_view name, std::string_view cidr) {
  model::KVPair kv = Pair<::nerova::api::IPPool>(model::kKindIPPool, name);
  ::nerova::api::IPPool pool = *kv.value.Get<::nerova::api::IPPool>();
  pool.spec.cidr = std::string(cidr);
  kv.value = model::Value::Make(std::move(pool));
  return kv;
}

/// A two-address block of cidr, affine to node-1, with nothing allocated.
inline model::KVPair BlockPair(std::string_view cidr) {
  model::AllocationBlock block;
  block.cidr = std::string(cidr);
  block.affinity = "host:node-1";
  block.allocations = std::vector<std::optional<int64_t>>{std::nullopt, std::nullopt};
  block.unallocated = std::vector<int64_t>{0, 1};
  return {.key = model::BlockKey{.cidr = net::PrefixFromIPNet(net::MustParseCIDR(cidr))},
          .value = model::Value::Make(std::move(block))};
}

template <class E, class T>
bool FailsWith(const Result<T>& r) {
  return !r && errors::As<E>(r.error()) != nullptr;
}

// The operation text of a refusal, or "" when r is no refusal.
template <class T>
std::string RefusedAs(const Result<T>& r) {
  if (r) {
    return "";
  }
  const auto* refusal = errors::As<errors::ErrorOperationNotSupported>(r.error());
  return refusal == nullptr ? "" : refusal->Operation();
}

/// The test API server on HTTP with a clientset on it, and the backend over both.
class KubeBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = server_.StartHttp();
    ASSERT_TRUE(url) << url.error();
    platform::k8s::rest::RestConfig config;
    config.host = *url;
    auto clients = platform::k8s::client::Clientset::New(config, {.qps = 0});
    ASSERT_TRUE(clients) << clients.error();
    clients_ = *clients;
  }

  std::unique_ptr<KubeClient> Backend(bool usePodCIDR = false, BackingAPIGroup group = BackingAPIGroup::V1()) {
    auto rest = group.IsV3() ? clients_->RestFor("nerova.dev", "v3") : clients_->RestFor("crd.nerova.dev", "v1");
    auto backend = NewWithOptions(clients_, rest, group, usePodCIDR);
    EXPECT_TRUE(backend) << backend.error();
    return backend ? std::move(backend).value() : nullptr;
  }

  Context ctx_ = Context::Background();
  // Its tests write namespaced kinds in namespaces they never create.
  tests::k8s_apiserver::ApiServer server_{tests::k8s_apiserver::Options{.freeNamespaces = true}};
  std::shared_ptr<platform::k8s::client::Clientset> clients_;
};

}  // namespace nerova::backend::k8s::testing
