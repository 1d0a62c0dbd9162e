// The backend contract on the IPAM keys, run on the IPAM key-space clients over the test API
// server's HTTP face in both backing groups. The clients are reached as the Kubernetes backend
// registers them: by the type of the key or of the list options.

#include "lib/backend/k8s/resources/ipam_clients.h"

// The model's headers name the API records as api::, so they come before lib/backend/api.
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"

#include "lib/backend/api/client.h"
#include "lib/errors/errors.h"
#include "platform/k8s/client/clientset.h"
#include "tests/support/backend/ipam_conformance.h"
#include "tests/support/k8s_apiserver/api_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

namespace nerova::backend::k8s::resources {
namespace {

namespace client = platform::k8s::client;
using tests::backend::IPAMBackendConformance;
using tests::backend::IPAMConformanceBackend;
using tests::k8s_apiserver::ApiServer;

// A backend Client of the IPAM keys over its own test API server: each key or list type goes to
// the client registered for it, any other is not supported.
class IPAMKeySpace final : public api::Client {
 public:
  static Result<api::ClientSharedPtr> New(BackingAPIGroup group, std::string apiGroup, std::string version) {
    auto space = std::shared_ptr<IPAMKeySpace>(new IPAMKeySpace());
    NEROVA_TRY(std::string url, space->server_.StartHttp());
    platform::k8s::rest::RestConfig config;
    config.host = url;
    NEROVA_TRY(std::shared_ptr<client::Clientset> clients, client::Clientset::New(config, {.qps = 0}));
    RestClientPtr rest = clients->RestFor(apiGroup, version);
    space->affinities_ = NewBlockAffinityClientV1(rest, group);
    space->blocks_ = NewIPAMBlockClient(rest, group);
    space->handles_ = NewIPAMHandleClient(rest, group);
    space->config_ = NewIPAMConfigClientV1(rest, group);
    space->clients_ = std::move(clients);
    return api::ClientSharedPtr(std::move(space));
  }

  Result<model::KVPair> Apply(const Context& ctx, model::KVPair& kv) override {
    NEROVA_TRY(K8sResourceClient * c, For(kv.key));
    // The create carries only the key and the value; the update the whole pair.
    model::KVPair fresh{.key = kv.key, .value = kv.value};
    Result<model::KVPair> created = c->Create(ctx, fresh);
    if (created || errors::As<errors::ErrorResourceAlreadyExists>(created.error()) == nullptr) {
      return created;
    }
    return c->Update(ctx, kv);
  }
  Result<void> Clean() override { return Ok(); }
  Result<void> Close() override { return Ok(); }
  Result<model::KVPair> Create(const Context& ctx, model::KVPair& kv) override {
    NEROVA_TRY(K8sResourceClient * c, For(kv.key));
    return c->Create(ctx, kv);
  }
  Result<model::KVPair> Delete(const Context& ctx, const model::Key& key, std::string_view revision) override {
    NEROVA_TRY(K8sResourceClient * c, For(key));
    return c->Delete(ctx, key, revision, std::nullopt);
  }
  Result<model::KVPair> DeleteKVP(const Context& ctx, model::KVPair& kv) override {
    NEROVA_TRY(K8sResourceClient * c, For(kv.key));
    return c->DeleteKVP(ctx, kv);
  }
  Result<void> EnsureInitialized() override { return Ok(); }
  Result<model::KVPair> Get(const Context& ctx, const model::Key& key, std::string_view revision) override {
    NEROVA_TRY(K8sResourceClient * c, For(key));
    return c->Get(ctx, key, revision);
  }
  Result<model::KVPairList> List(const Context& ctx, const model::ListInterface& list,
                                 std::string_view revision) override {
    NEROVA_TRY(K8sResourceClient * c, For(list));
    return c->List(ctx, list, revision);
  }
  Result<model::KVPair> Update(const Context& ctx, model::KVPair& kv) override {
    NEROVA_TRY(K8sResourceClient * c, For(kv.key));
    return c->Update(ctx, kv);
  }
  Result<api::WatchPtr> Watch(const Context& ctx, const model::ListInterface& list,
                              const api::WatchOptions& options) override {
    NEROVA_TRY(K8sResourceClient * c, For(list));
    return c->Watch(ctx, list, options);
  }

 private:
  IPAMKeySpace() = default;

  Result<K8sResourceClient*> For(const model::Key& key) const {
    if (key.Get<model::BlockAffinityKey>() != nullptr) {
      return affinities_.get();
    }
    if (key.Get<model::BlockKey>() != nullptr) {
      return blocks_.get();
    }
    if (key.Get<model::IPAMHandleKey>() != nullptr) {
      return handles_.get();
    }
    if (key.Get<model::IPAMConfigKey>() != nullptr) {
      return config_.get();
    }
    return Error::Make<errors::ErrorOperationNotSupported>("", key);
  }
  Result<K8sResourceClient*> For(const model::ListInterface& list) const {
    if (list.Get<model::BlockAffinityListOptions>() != nullptr) {
      return affinities_.get();
    }
    if (list.Get<model::BlockListOptions>() != nullptr) {
      return blocks_.get();
    }
    if (list.Get<model::IPAMHandleListOptions>() != nullptr) {
      return handles_.get();
    }
    return Error::Make<errors::ErrorOperationNotSupported>("", list);
  }

  ApiServer server_;
  std::shared_ptr<client::Clientset> clients_;
  K8sResourceClientPtr affinities_;
  K8sResourceClientPtr blocks_;
  K8sResourceClientPtr handles_;
  K8sResourceClientPtr config_;
};

INSTANTIATE_TEST_SUITE_P(
    Kubernetes, IPAMBackendConformance,
    ::testing::Values(
        IPAMConformanceBackend{.name = "kubernetes_crd_group",
                               .datastore = tests::backend::Datastore::kKubernetes,
                               .make = [] { return IPAMKeySpace::New(BackingAPIGroup::V1(), "crd.nerova.dev", "v1"); }},
        IPAMConformanceBackend{.name = "kubernetes_primary_group",
                               .datastore = tests::backend::Datastore::kKubernetes,
                               .make = [] { return IPAMKeySpace::New(BackingAPIGroup::V3(), "nerova.dev", "v3"); }}),
    tests::backend::ConformanceName);

}  // namespace
}  // namespace nerova::backend::k8s::resources
