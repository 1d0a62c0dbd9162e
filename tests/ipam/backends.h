#pragma once
// tests/ipam/backends.h: the datastores the address-management scenarios run on, each behind
// the backend Client its users would get, seeded the way that datastore must be seeded.
//
//   ScenarioBackendKind   in memory (both modes), a real etcd, the test API server per group
//   ScenarioBackend       one made backend: its client, node seeding and pool source
//   MakeScenarioBackend   a backend holding no IPAM data, strict affinity configured
//
//   NEROVA_ASSERT_OK_AND_ASSIGN(auto b, tests::ipam::MakeScenarioBackend(ScenarioBackendKind::kEtcd));
//   b->AddNode("node-a");
//   b->AddPool(tests::ipam::Pool("default-ipv4", "10.0.0.0/24"));
//   auto engine = b->NewEngine();
//
// The real etcd is one server for the test binary, started on first use and emptied of the
// system's keys for each backend made. The Kubernetes rows run the backend factory over a
// kubeconfig naming a test API server of their own on its HTTP face. Nodes go to the test
// server as node objects (the backend's node client refuses creation); elsewhere through
// the backend. Pools are stored through the backend and listed back from it by the pool
// source, with the resource client's filtering.

#include "api/ippool.h"
#include "lib/backend/api/client.h"
#include "lib/ipam/ipam_client.h"
#include "lib/std/errors/errors.h"
#include "platform/os/hostname.h"
#include "tests/support/backend/in_memory_client.h"
#include "tests/support/ipam/fakes.h"
#include "tests/support/temp_dir.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::tests::ipam {

enum class ScenarioBackendKind {
  kInMemoryEtcd,
  kInMemoryKubernetes,
  kEtcd,
  kKubernetesCrdGroup,
  kKubernetesPrimaryGroup,
};

/// Every kind, the in-memory references first.
std::vector<ScenarioBackendKind> AllScenarioBackendKinds();
/// "inmemory_etcdv3", "etcdv3", "kubernetes_crd_group", ...
std::string_view ScenarioBackendName(ScenarioBackendKind kind);
/// Whose behaviour the kind follows where the datastores differ.
backend::Datastore ScenarioDatastore(ScenarioBackendKind kind);

/// Forwards every call to a backend and counts the requests, the writes and the writes refused
/// with an update conflict. beforeWrite, when set, runs before each write is sent, with the
/// pair it writes (a test freezes the datastore there); afterWrite once each write has been
/// answered, with the number of writes so far (a soak worker kills itself there).
class CountingClient final : public nerova::backend::api::Client {
 public:
  explicit CountingClient(nerova::backend::api::ClientSharedPtr inner, std::function<void(int64_t)> afterWrite = {},
                          std::function<void(const nerova::backend::model::KVPair&)> beforeWrite = {})
      : inner_(std::move(inner)), afterWrite_(std::move(afterWrite)), beforeWrite_(std::move(beforeWrite)) {}

  int64_t Requests() const { return requests_.load(); }
  int64_t Writes() const { return writes_.load(); }
  int64_t Conflicts() const { return conflicts_.load(); }

  Result<nerova::backend::model::KVPair> Apply(const Context& ctx, nerova::backend::model::KVPair& kv) override;
  Result<void> Clean() override;
  Result<void> Close() override;
  Result<nerova::backend::model::KVPair> Create(const Context& ctx, nerova::backend::model::KVPair& kv) override;
  Result<nerova::backend::model::KVPair> Delete(const Context& ctx, const nerova::backend::model::Key& key,
                                                std::string_view revision) override;
  Result<nerova::backend::model::KVPair> DeleteKVP(const Context& ctx, nerova::backend::model::KVPair& kv) override;
  Result<void> EnsureInitialized() override;
  Result<nerova::backend::model::KVPair> Get(const Context& ctx, const nerova::backend::model::Key& key,
                                             std::string_view revision) override;
  Result<nerova::backend::model::KVPairList> List(const Context& ctx, const nerova::backend::model::ListInterface& list,
                                                  std::string_view revision) override;
  Result<nerova::backend::model::KVPair> Update(const Context& ctx, nerova::backend::model::KVPair& kv) override;
  Result<nerova::backend::api::WatchPtr> Watch(const Context& ctx, const nerova::backend::model::ListInterface& list,
                                               const nerova::backend::api::WatchOptions& options) override;

 private:
  Result<nerova::backend::model::KVPair> Wrote(Result<nerova::backend::model::KVPair> result);
  nerova::backend::api::ClientSharedPtr inner_;
  void Sending(const nerova::backend::model::KVPair& kv) const {
    if (beforeWrite_) {
      beforeWrite_(kv);
    }
  }
  std::function<void(int64_t)> afterWrite_;
  std::function<void(const nerova::backend::model::KVPair&)> beforeWrite_;
  std::atomic<int64_t> requests_{0};
  std::atomic<int64_t> writes_{0};
  std::atomic<int64_t> conflicts_{0};
};

/// The pools a backend stores, listed through it on every call and filtered as the resource
/// client filters them.
class BackendPoolAccessor final : public nerova::ipam::PoolAccessorInterface {
 public:
  explicit BackendPoolAccessor(nerova::backend::api::ClientSharedPtr client) : client_(std::move(client)) {}
  Result<std::vector<api::IPPool>> GetAllPools(const Context& ctx) override;
  Result<std::vector<api::IPPool>> GetEnabledPools(const Context& ctx, int ipVersion) override;

 private:
  Result<void> Load(const Context& ctx, FakePoolAccessor& into);
  nerova::backend::api::ClientSharedPtr client_;
};

/// The reservations a backend stores, listed through it on every call.
class BackendReservations final : public nerova::ipam::IPReservationInterface {
 public:
  explicit BackendReservations(nerova::backend::api::ClientSharedPtr client) : client_(std::move(client)) {}
  Result<api::IPReservationList> List(const Context& ctx) override;

 private:
  nerova::backend::api::ClientSharedPtr client_;
};

class ScenarioBackend {
 public:
  virtual ~ScenarioBackend() = default;

  ScenarioBackendKind Kind() const { return kind_; }
  backend::Datastore GetDatastore() const { return ScenarioDatastore(kind_); }
  nerova::backend::api::Client& Client() { return *client_; }
  const nerova::backend::api::ClientSharedPtr& SharedClient() const { return client_; }

  /// Stores a node object named name.
  virtual Result<void> AddNode(std::string_view name) = 0;
  /// Stores pool through the backend.
  Result<void> AddPool(const api::IPPool& pool);
  /// A new engine over the backend, its pool and reservation sources, acting for host
  /// "node-a" by default.
  std::unique_ptr<nerova::ipam::IPAMClient> NewEngine();

 protected:
  ScenarioBackend(ScenarioBackendKind kind, nerova::backend::api::ClientSharedPtr client);

 private:
  ScenarioBackendKind kind_;
  nerova::backend::api::ClientSharedPtr client_;
  std::shared_ptr<BackendPoolAccessor> pools_;
  std::shared_ptr<BackendReservations> reservations_;
  platform::os::FakeHostName hostName_{std::string("node-a")};
};

/// Writes into dir a kubeconfig naming the API server at url (no credentials); its path.
std::filesystem::path WriteKubeconfig(const TempDir& dir, std::string_view url);

/// A backend of kind over a datastore holding none of the system's data but the configuration
/// {strictAffinity: true, autoAllocateBlocks: true}. Skips (or under CI fails) the test through
/// NEROVA_REQUIRE when etcd is missing, and then returns an error.
Result<std::unique_ptr<ScenarioBackend>> MakeScenarioBackend(ScenarioBackendKind kind);

}  // namespace nerova::tests::ipam
