/*
 * Provides the datastores that the IPAM scenarios run against, behind one ScenarioBackend
 * interface: an in-memory client, a real etcd, or a test Kubernetes API server.
 * MakeScenarioBackend picks the kind, opens a client and stores the strict-affinity configuration
 * before handing the backend out; the test then adds nodes and pools and asks for engines. Engines
 * of one backend share its client and its pool and reservation sources, which list the datastore
 * on each call. CountingClient is a wrapper that forwards to another client and counts what passes
 * through.
 */
#include "tests/ipam/backends.h"

#include "lib/apiconfig/config.h"
#include "lib/apis/internalapi/node.h"
#include "lib/backend/client.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/errors/errors.h"
#include "tests/support/etcd_server.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <utility>

namespace nerova::tests::ipam {
namespace {

namespace model = nerova::backend::model;

// One etcd for the binary's run, started by the first backend that needs it and stopped when
// the tests end.
class EtcdEnvironment final : public ::testing::Environment {
 public:
  // Stops the server while the test program is still running its teardown, not later when
  // googletest deletes the environment.
  void TearDown() override { server.reset(); }
  // Guards server, which is created on first use and then shared by later etcd backends.
  std::mutex mu;
  std::unique_ptr<EtcdServer> server;
};
// Registration has to come before RUN_ALL_TESTS, which static initialization ensures. Googletest
// owns the environment from then on, so this pointer must not be deleted.
EtcdEnvironment* const etcdEnvironment =
    static_cast<EtcdEnvironment*>(::testing::AddGlobalTestEnvironment(new EtcdEnvironment));

// The configuration is created, not overwritten, so the store must not hold one yet. A fresh
// in-memory client or API server meets this by itself; the shared etcd is cleaned first.
Result<void> StoreStrictConfig(nerova::backend::api::Client& client) {
  model::IPAMConfig config;
  config.strictAffinity = true;
  config.autoAllocateBlocks = true;
  model::KVPair kv{.key = model::IPAMConfigKey{}, .value = model::Value::Make(config)};
  NEROVA_TRY(model::KVPair created, client.Create(Context::Background(), kv));
  (void)created;
  return {};
}

Result<void> CreateNode(nerova::backend::api::Client& client, std::string_view name) {
  apis::internalapi::Node node;
  node.metadata.name = std::string(name);
  model::KVPair kv{.key = model::ResourceKey{.name = std::string(name), .kind = "Node"},
                   .value = model::Value::Make(node)};
  NEROVA_TRY(model::KVPair created, client.Create(Context::Background(), kv));
  (void)created;
  return {};
}

class InMemoryBackend final : public ScenarioBackend {
 public:
  InMemoryBackend(ScenarioBackendKind kind, std::shared_ptr<backend::InMemoryClient> client)
      : ScenarioBackend(kind, client) {}
  Result<void> AddNode(std::string_view name) override { return CreateNode(Client(), name); }
};

class EtcdBackend final : public ScenarioBackend {
 public:
  explicit EtcdBackend(nerova::backend::api::ClientSharedPtr client)
      : ScenarioBackend(ScenarioBackendKind::kEtcd, client) {}
  Result<void> AddNode(std::string_view name) override { return CreateNode(Client(), name); }
};

// The test API server outlives the backend that talks to it.
struct ServedClient {
  // Members are destroyed in reverse order, so the client goes first, then the kubeconfig's
  // directory, and the server last. Keep the server declared ahead of the client.
  k8s_apiserver::ApiServer server;
  TempDir dir;
  nerova::backend::api::ClientPtr client;
};

class KubernetesBackend final : public ScenarioBackend {
 public:
  // The base class gets an aliasing pointer: it points at the client but shares ownership of the
  // whole ServedClient, so any holder of the client keeps the server alive too. The base is
  // initialized before served_, so the move happens only after served has been used there.
  KubernetesBackend(ScenarioBackendKind kind, std::shared_ptr<ServedClient> served)
      : ScenarioBackend(kind, nerova::backend::api::ClientSharedPtr(served, served->client.get())),
        served_(std::move(served)) {}
  // The node is placed straight into the API server as a core v1 object, without going through the
  // client as the other backends do.
  Result<void> AddNode(std::string_view name) override {
    NEROVA_TRY(k8s_apiserver::Json stored,
               served_->server.Seed({"", "v1", "nodes"}, k8s_apiserver::Json{{"metadata", {{"name", name}}}}));
    (void)stored;
    return {};
  }

 private:
  std::shared_ptr<ServedClient> served_;
};

Result<std::unique_ptr<ScenarioBackend>> MakeEtcd() {
  if (!EtcdAvailable()) {
    // The macro sits in a lambda of its own, so a return inside it would leave only the lambda,
    // and the caller still gets the error below.
    [] { NEROVA_REQUIRE_ETCD(); }();
    return Error::New("etcd, etcdctl or openssl is not installed");
  }
  std::string endpoint;
  {
    // The lock covers both the check and the start, so two callers cannot each start a server. The
    // endpoint is copied out under it, and the client is then opened without holding it.
    std::lock_guard lock(etcdEnvironment->mu);
    if (etcdEnvironment->server == nullptr) {
      NEROVA_TRY(etcdEnvironment->server, EtcdServer::Start());
    }
    endpoint = etcdEnvironment->server->Endpoint();
  }
  apiconfig::NerovaAPIConfig config;
  config.spec.datastoreType = "etcdv3";
  config.spec.etcdConfig.etcdEndpoints = endpoint;
  NEROVA_TRY(nerova::backend::api::ClientPtr client, nerova::backend::NewClient(config));
  // The etcd is shared by the whole run, so data of earlier tests is removed before the
  // configuration is created. This also empties the store under any etcd backend still in use, so
  // use one at a time.
  NEROVA_CHECK(client->Clean());
  nerova::backend::api::ClientSharedPtr shared(std::move(client));
  NEROVA_CHECK(StoreStrictConfig(*shared));
  return std::unique_ptr<ScenarioBackend>(std::make_unique<EtcdBackend>(shared));
}

// Each call starts its own API server with its own directory, so unlike etcd there is nothing to
// clean. The server must start first, because its URL goes into the kubeconfig from which the
// client is made.
Result<std::unique_ptr<ScenarioBackend>> MakeKubernetes(ScenarioBackendKind kind) {
  auto served = std::make_shared<ServedClient>();
  NEROVA_TRY(std::string url, served->server.StartHttp());
  const std::filesystem::path kubeconfig = WriteKubeconfig(served->dir, url);
  apiconfig::NerovaAPIConfig config;
  config.spec.datastoreType = "kubernetes";
  config.spec.kubeConfig.kubeconfig = kubeconfig.string();
  // High limits keep the client's own rate limiting from slowing the scenarios down.
  config.spec.kubeConfig.k8sClientQPS = 10000;
  config.spec.kubeConfig.k8sClientBurst = 10000;
  // The two Kubernetes kinds differ only in this API group.
  config.spec.nerovaAPIGroup =
      kind == ScenarioBackendKind::kKubernetesPrimaryGroup ? "nerova.dev/v3" : "crd.nerova.dev/v1";
  NEROVA_TRY(served->client, nerova::backend::NewClient(config));
  NEROVA_CHECK(StoreStrictConfig(*served->client));
  return std::unique_ptr<ScenarioBackend>(std::make_unique<KubernetesBackend>(kind, std::move(served)));
}

}  // namespace

// The url is put between double quotes as it is, so it must not contain a quote or a backslash.
// The names c, u and x only have to agree within the text, and the user carries no credentials.
std::filesystem::path WriteKubeconfig(const TempDir& dir, std::string_view url) {
  return dir.Write("kubeconfig",
                   "apiVersion: v1\nkind: Config\n"
                   "clusters: [{name: c, cluster: {server: \"" +
                       std::string(url) +
                       "\"}}]\n"
                       "users: [{name: u, user: {}}]\n"
                       "contexts: [{name: x, context: {cluster: c, user: u}}]\n"
                       "current-context: x\n");
}

// The list is kept by hand: a kind added to the enum is not covered by tests that loop over this
// until it is added here too.
std::vector<ScenarioBackendKind> AllScenarioBackendKinds() {
  return {ScenarioBackendKind::kInMemoryEtcd, ScenarioBackendKind::kInMemoryKubernetes, ScenarioBackendKind::kEtcd,
          ScenarioBackendKind::kKubernetesCrdGroup, ScenarioBackendKind::kKubernetesPrimaryGroup};
}

std::string_view ScenarioBackendName(ScenarioBackendKind kind) {
  switch (kind) {
    case ScenarioBackendKind::kInMemoryEtcd:
      return "inmemory_etcdv3";
    case ScenarioBackendKind::kInMemoryKubernetes:
      return "inmemory_kubernetes";
    case ScenarioBackendKind::kEtcd:
      return "etcdv3";
    case ScenarioBackendKind::kKubernetesCrdGroup:
      return "kubernetes_crd_group";
    case ScenarioBackendKind::kKubernetesPrimaryGroup:
      return "kubernetes_primary_group";
  }
  // Reached only for a value outside the enumerators handled above.
  return "unknown";
}

// Every kind not named here counts as Kubernetes, so a new etcd-like kind has to be added to the
// condition.
backend::Datastore ScenarioDatastore(ScenarioBackendKind kind) {
  return kind == ScenarioBackendKind::kInMemoryEtcd || kind == ScenarioBackendKind::kEtcd
             ? backend::Datastore::kEtcdV3
             : backend::Datastore::kKubernetes;
}

// Runs after the inner call, for failed writes as well as successful ones. If the third write ends
// in an update conflict, writes_ becomes 3, requests_ and conflicts_ each grow by one, and the
// hook is called with 3. The hook comes last, so it sees the counters already updated, and the
// caller gets the result only after it returns.
Result<model::KVPair> CountingClient::Wrote(Result<model::KVPair> result) {
  ++requests_;
  const int64_t writes = ++writes_;
  if (!result && errors::As<errors::ErrorResourceUpdateConflict>(result.error()) != nullptr) {
    ++conflicts_;
  }
  if (afterWrite_) {
    afterWrite_(writes);
  }
  return result;
}

Result<model::KVPair> CountingClient::Apply(const Context& ctx, model::KVPair& kv) {
  // Sending comes before the inner call, so it gets the pair as the caller passed it.
  Sending(kv);
  return Wrote(inner_->Apply(ctx, kv));
}
// Clean and Close are forwarded without counting, so they do not show up in the request numbers.
Result<void> CountingClient::Clean() { return inner_->Clean(); }
Result<void> CountingClient::Close() { return inner_->Close(); }
Result<model::KVPair> CountingClient::Create(const Context& ctx, model::KVPair& kv) {
  Sending(kv);
  return Wrote(inner_->Create(ctx, kv));
}
// There is no pair to hand to Sending here, only a key, but the call still counts as a write.
Result<model::KVPair> CountingClient::Delete(const Context& ctx, const model::Key& key, std::string_view revision) {
  return Wrote(inner_->Delete(ctx, key, revision));
}
Result<model::KVPair> CountingClient::DeleteKVP(const Context& ctx, model::KVPair& kv) {
  Sending(kv);
  return Wrote(inner_->DeleteKVP(ctx, kv));
}
Result<void> CountingClient::EnsureInitialized() { return inner_->EnsureInitialized(); }
Result<model::KVPair> CountingClient::Get(const Context& ctx, const model::Key& key, std::string_view revision) {
  // Reads add to requests_ only; they neither move the write number nor call the hook.
  ++requests_;
  return inner_->Get(ctx, key, revision);
}
Result<model::KVPairList> CountingClient::List(const Context& ctx, const model::ListInterface& list,
                                               std::string_view revision) {
  ++requests_;
  return inner_->List(ctx, list, revision);
}
Result<model::KVPair> CountingClient::Update(const Context& ctx, model::KVPair& kv) {
  Sending(kv);
  return Wrote(inner_->Update(ctx, kv));
}
Result<nerova::backend::api::WatchPtr> CountingClient::Watch(const Context& ctx, const model::ListInterface& list,
                                                             const nerova::backend::api::WatchOptions& options) {
  // A watch counts as one request when it is opened, whatever number of events it delivers.
  ++requests_;
  return inner_->Watch(ctx, list, options);
}

Result<void> BackendPoolAccessor::Load(const Context& ctx, FakePoolAccessor& into) {
  NEROVA_TRY(model::KVPairList listed, client_->List(ctx, model::ResourceListOptions{.kind = "IPPool"}, ""));
  std::vector<api::IPPool> pools;
  for (const auto& kv : listed.kvPairs) {
    // Get gives null for a value of another type, and such an entry is skipped without an error.
    if (const auto* pool = kv->value.Get<api::IPPool>()) {
      pools.push_back(*pool);
    }
  }
  into.SetPools(std::move(pools));
  return {};
}

// The filtering and defaults are the in-memory source's, over what the backend lists.
Result<std::vector<api::IPPool>> BackendPoolAccessor::GetAllPools(const Context& ctx) {
  // The accessor lives for this call only, so nothing is cached: a pool added between two calls is
  // seen by the second. A failed listing is returned as an error, not as an empty list of pools.
  FakePoolAccessor listed;
  NEROVA_CHECK(Load(ctx, listed));
  return listed.GetAllPools(ctx);
}

Result<std::vector<api::IPPool>> BackendPoolAccessor::GetEnabledPools(const Context& ctx, int ipVersion) {
  FakePoolAccessor listed;
  NEROVA_CHECK(Load(ctx, listed));
  return listed.GetEnabledPools(ctx, ipVersion);
}

Result<api::IPReservationList> BackendReservations::List(const Context& ctx) {
  NEROVA_TRY(model::KVPairList listed, client_->List(ctx, model::ResourceListOptions{.kind = "IPReservation"}, ""));
  api::IPReservationList out;
  // items is optional, so it is set up front; with no reservations the caller gets an empty list,
  // not an absent one.
  out.items.emplace();
  for (const auto& kv : listed.kvPairs) {
    if (const auto* reservation = kv->value.Get<api::IPReservation>()) {
      out.items->push_back(*reservation);
    }
  }
  return out;
}

// The pool and reservation sources copy the member client_, since the parameter has been moved
// from by then. client_ must therefore stay declared before both of them.
ScenarioBackend::ScenarioBackend(ScenarioBackendKind kind, nerova::backend::api::ClientSharedPtr client)
    : kind_(kind),
      client_(std::move(client)),
      pools_(std::make_shared<BackendPoolAccessor>(client_)),
      reservations_(std::make_shared<BackendReservations>(client_)) {}

// The pool goes in through the same client that the pool source lists with, so engines find it at
// their next listing.
Result<void> ScenarioBackend::AddPool(const api::IPPool& pool) {
  model::KVPair kv{.key = model::ResourceKey{.name = pool.metadata.name, .kind = "IPPool"},
                   .value = model::Value::Make(pool)};
  NEROVA_TRY(model::KVPair created, client_->Create(Context::Background(), kv));
  (void)created;
  return {};
}

// Each call gives a new engine over the same datastore. The engine receives the address of
// hostName_, so the backend has to outlive its engines.
std::unique_ptr<nerova::ipam::IPAMClient> ScenarioBackend::NewEngine() {
  return std::make_unique<nerova::ipam::IPAMClient>(nerova::ipam::IPAMClientOptions{
      .client = client_, .pools = pools_, .reservations = reservations_, .hostNames = &hostName_});
}

Result<std::unique_ptr<ScenarioBackend>> MakeScenarioBackend(ScenarioBackendKind kind) {
  switch (kind) {
    case ScenarioBackendKind::kInMemoryEtcd:
    case ScenarioBackendKind::kInMemoryKubernetes: {
      // Both in-memory kinds use the same client class; the kind only decides which datastore it
      // is told to be.
      auto client = std::make_shared<backend::InMemoryClient>(ScenarioDatastore(kind));
      NEROVA_CHECK(StoreStrictConfig(*client));
      return std::unique_ptr<ScenarioBackend>(std::make_unique<InMemoryBackend>(kind, client));
    }
    case ScenarioBackendKind::kEtcd:
      return MakeEtcd();
    case ScenarioBackendKind::kKubernetesCrdGroup:
    case ScenarioBackendKind::kKubernetesPrimaryGroup:
      return MakeKubernetes(kind);
  }
  return Error::New("unknown backend kind");
}

}  // namespace nerova::tests::ipam
