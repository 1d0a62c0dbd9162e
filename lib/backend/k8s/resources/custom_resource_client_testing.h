#pragma once
// lib/backend/k8s/resources/custom_resource_client_testing.h: what the custom-resource client's
// tests share: records and pairs of a kind, the next watch event, the test API server on HTTP
// with a clientset on it, and the objects the tests store. Test code only.

#include "lib/backend/k8s/resources/custom_resource_client.h"

#include "lib/backend/api/watch.h"
#include "lib/backend/k8s/resources/groups_testing.h"
#include "lib/backend/k8s/resources/kind_clients.h"
#include "lib/backend/model/resource.h"
#include "lib/std/context/context.h"
#include "platform/k8s/client/clientset.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::backend::k8s::resources::testing {

using namespace std::chrono_literals;
using tests::k8s_apiserver::ApiServer;
using tests::k8s_apiserver::RequestRecord;
using tests::k8s_apiserver::ResourceId;

using Group = TestGroup;
inline const Group& kV1 = kCRDGroup;
inline const Group& kV3 = kPrimaryGroup;

template <class T>
T Record(std::string_view kind, platform::k8s::meta::ObjectMeta metadata) {
  T record{.metadata = std::move(metadata)};
  record.typeMeta = {.kind = std::string(kind), .apiVersion = "nerova.dev/v3"};
  return record;
}

template <class T>
model::KVPair Pair(std::string_view kind, T record, std::string revision = "") {
  model::ResourceKey key{.name = record.metadata.name, .namespaceName = record.metadata.namespaceName,
                         .kind = std::string(kind)};
  return {.key = key, .value = model::Value::Make(std::move(record)), .revision = std::move(revision)};
}

class CustomResourceClientCalls : public ::testing::Test {
 public:
  void SetUp() override {
    NEROVA_ASSERT_OK_AND_ASSIGN(url_, server_.StartHttp());
    platform::k8s::rest::RestConfig config;
    config.host = url_;
    NEROVA_ASSERT_OK_AND_ASSIGN(clients_, platform::k8s::client::Clientset::New(config, {.qps = 0}));
  }

  RestClientPtr Rest(const Group& group) const { return clients_->RestFor(group.group, group.version); }

  // The requests logged since the last ClearRequests, other than those kubectl made.
  std::vector<RequestRecord> Requests() const { return server_.Requests(); }

  // Its tests write namespaced kinds in namespaces they never create.
  ApiServer server_{tests::k8s_apiserver::Options{.freeNamespaces = true}};
  std::string url_;
  std::shared_ptr<platform::k8s::client::Clientset> clients_;
  const Context ctx_ = Context::Background();
};

inline const ResourceId kCRDPolicies{"crd.nerova.dev", "v1", "networkpolicies"};
inline const ResourceId kCRDPools{"crd.nerova.dev", "v1", "ippools"};
inline constexpr std::string_view kUID = "01020304-0506-4708-890a-0b0c0d0e0f10";
inline constexpr std::string_view kStoredUID = "8040c020-a060-4710-8950-d030b070f008";

}  // namespace nerova::backend::k8s::resources::testing
