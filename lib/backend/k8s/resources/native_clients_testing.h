#pragma once
// lib/backend/k8s/resources/native_clients_testing.h: what the native-object clients' tests
// share: the test API server over HTTP with a clientset on it, and small readers of results.
// Test code only.

#include "lib/backend/api/watch.h"
#include "lib/backend/model/key.h"
#include "lib/backend/model/resource.h"
#include "lib/errors/errors.h"
#include "lib/std/context/context.h"
#include "platform/k8s/client/clientset.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace nerova::backend::k8s::resources::testing {

using tests::k8s_apiserver::ApiServer;
using tests::k8s_apiserver::Json;
using tests::k8s_apiserver::RequestRecord;
using tests::k8s_apiserver::ResourceId;

inline const ResourceId kNodes{"", "v1", "nodes"};
inline const ResourceId kNamespaces{"", "v1", "namespaces"};
inline const ResourceId kServiceAccounts{"", "v1", "serviceaccounts"};
inline const ResourceId kServices{"", "v1", "services"};
inline const ResourceId kEndpointSlices{"discovery.k8s.io", "v1", "endpointslices"};
inline const ResourceId kNetworkPolicies{"networking.k8s.io", "v1", "networkpolicies"};
inline const ResourceId kClusterNetworkPolicies{std::string(tests::k8s_apiserver::kClusterNetworkPolicyGroup),
                                                "v1alpha2", "clusternetworkpolicies"};
inline const ResourceId kMigrations{"kubevirt.io", "v1", "virtualmachineinstancemigrations"};

/// The test API server on HTTP and a clientset over curl to it.
class NativeClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NEROVA_ASSERT_OK_AND_ASSIGN(url_, server_.StartHttp());
    platform::k8s::rest::RestConfig config;
    config.host = url_;
    NEROVA_ASSERT_OK_AND_ASSIGN(auto clientset, platform::k8s::client::Clientset::New(config, {.qps = 0}));
    clientset_ = std::move(clientset);
  }

  Json Seed(const ResourceId& id, Json object) {
    auto stored = server_.Seed(id, std::move(object));
    EXPECT_TRUE(stored) << stored.error();
    return stored ? *stored : Json();
  }

  /// The requests of one method since the last ClearRequests.
  std::vector<RequestRecord> RequestsOf(std::string_view method) const {
    std::vector<RequestRecord> out;
    for (RequestRecord& r : server_.Requests()) {
      if (r.method == method) {
        out.push_back(std::move(r));
      }
    }
    return out;
  }

  /// Waits up to 10 s for n watch streams of id to be open.
  void WaitForWatches(const ResourceId& id, int n) const {
    for (int i = 0; i < 1000 && server_.OpenWatches(id) != n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(server_.OpenWatches(id), n);
  }

  const Context ctx_ = Context::Background();
  // Its tests write objects in namespaces they never create and list every namespace as theirs.
  ApiServer server_{tests::k8s_apiserver::Options{.freeNamespaces = true}};
  std::string url_;
  std::shared_ptr<platform::k8s::client::Clientset> clientset_;
};

inline model::ResourceListOptions ListOptions(std::string_view kind, std::string_view ns = "",
                                              std::string_view name = "") {
  return {.name = std::string(name), .namespaceName = std::string(ns), .kind = std::string(kind)};
}

/// "ns/name" of every pair, in order.
inline std::vector<std::string> NamesOf(const model::KVPairList& list) {
  std::vector<std::string> names;
  for (const auto& pair : list.kvPairs) {
    const auto* key = pair->key.Get<model::ResourceKey>();
    names.push_back(key == nullptr ? "?" : key->namespaceName + "/" + key->name);
  }
  return names;
}

/// The next event of watch within 10 s; nullopt when the queue closed or nothing came.
inline std::optional<api::WatchEvent> NextEvent(api::WatchInterface& watch) {
  auto [ctx, cancel] = stdx::context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  return watch.ResultChan().Recv(ctx);
}

/// The operation of an ErrorOperationNotSupported, or "" for any other result.
template <class T>
std::string RefusedOperation(const Result<T>& r) {
  if (r) {
    return "";
  }
  const auto* refused = errors::As<errors::ErrorOperationNotSupported>(r.error());
  return refused == nullptr ? "other: " + r.error().Message() : refused->Operation();
}

}  // namespace nerova::backend::k8s::resources::testing
