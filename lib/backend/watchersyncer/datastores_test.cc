// The watcher syncer over the real datastores: a real etcd through the etcd backend, and the
// test API server through the Kubernetes backend.

// The model's headers name the API records as api::, so they come before lib/backend/api.
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"

#include "api/ippool.h"
#include "lib/backend/etcdv3/client.h"
#include "lib/backend/k8s/kube_client.h"
#include "lib/backend/watchersyncer/watchersyncer.h"
#include "lib/backend/watchersyncer/watchersyncer_testing.h"
#include "lib/errors/errors.h"
#include "lib/std/clock/fake_clock.h"
#include "lib/std/errors/errno_error.h"
#include "platform/k8s/client/clientset.h"
#include "platform/k8s/client/status_error.h"
#include "tests/support/etcd_server.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/ports.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace nerova::backend::watchersyncer {
namespace {

using namespace std::chrono_literals;
using api::SyncStatus;
using testing::GatedClient;
using testing::StateOf;
using testing::StateSink;
namespace kc = platform::k8s::client;
namespace v3 = ::nerova::api;

const model::ListInterface kHandles = model::IPAMHandleListOptions{};

model::KVPair Handle(const std::string& id, int64_t count) {
  model::IPAMHandle handle;
  handle.block = std::map<std::string, int64_t>{{"10.0.0.0/26", count}};
  return {.key = model::IPAMHandleKey{.handleID = id}, .value = model::Value::Make(std::move(handle))};
}

// Whether the chain of err holds a refused connection.
bool Refused(const Error& err) {
  const auto* sys = stdx::errors::As<stdx::errors::ErrnoError>(err);
  return sys != nullptr && sys->Errno() == ECONNREFUSED;
}

class OverEtcd : public ::testing::Test {
 protected:
  void SetUp() override {
    NEROVA_REQUIRE_ETCD();
    NEROVA_ASSERT_OK_AND_ASSIGN(server_, tests::EtcdServer::Start());
    NEROVA_ASSERT_OK_AND_ASSIGN(backend_, etcdv3::NewEtcdV3Client({.etcdEndpoints = server_->Endpoint()}));
  }

  // What the datastore holds now, through a client of its own.
  testing::State Current() {
    auto fresh = etcdv3::NewEtcdV3Client({.etcdEndpoints = server_->Endpoint()});
    EXPECT_OK(fresh);
    if (!fresh) {
      return {};
    }
    auto listed = (*fresh)->List(ctx_, kHandles, "");
    EXPECT_OK(listed);
    return listed ? StateOf(*listed) : testing::State{};
  }

  const Context ctx_ = Context::Background();
  std::unique_ptr<tests::EtcdServer> server_;
  std::shared_ptr<api::Client> backend_;
};

// Changes made while no watch runs, and a compaction past the revision the syncer watches
// from: the watch cannot resume, the syncer lists again and ends with exactly what etcd
// holds, each change told once.
TEST_F(OverEtcd, CompactionForcesARelistThatEndsWithTheCurrentState) {
  for (int i = 0; i < 20; ++i) {
    model::KVPair kv = Handle("h" + std::to_string(i), i);
    ASSERT_OK(backend_->Create(ctx_, kv));
  }
  auto gated = std::make_shared<GatedClient>(backend_);
  auto sink = std::make_shared<StateSink>();
  auto syncer = New(gated, {{.listInterface = kHandles}}, sink);
  syncer->Start();
  sink->WaitUntil([](const StateSink& s) { return s.LastStatusLocked() == SyncStatus::kInSync; }, "in-sync");
  EXPECT_EQ(sink->Held(), Current());
  // In-sync is told before the watch opens; a watch still opening would escape Drop.
  ASSERT_TRUE(gated->WaitWatching());

  gated->Hold(true);
  gated->Drop();
  ASSERT_TRUE(gated->WaitHeld(1));
  for (int i = 0; i < 5; ++i) {
    model::KVPair changed = Handle("h" + std::to_string(i), 100 + i);
    ASSERT_OK(backend_->Apply(ctx_, changed));
    ASSERT_OK(backend_->Delete(ctx_, Handle("h" + std::to_string(5 + i), 0).key, ""));
    model::KVPair added = Handle("n" + std::to_string(i), i);
    ASSERT_OK(backend_->Create(ctx_, added));
  }
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPairList now, backend_->List(ctx_, kHandles, ""));
  ASSERT_OK(server_->EtcdctlOk({"compact", now.revision}));
  const testing::State want = StateOf(now);
  sink->TakeLog();
  gated->Hold(false);

  sink->WaitUntil([&](const StateSink& s) { return s.HeldLocked() == want; }, "the state after the compaction");
  sink->WaitUntil([](const StateSink& s) { return s.LastStatusLocked() == SyncStatus::kInSync; }, "in-sync");
  EXPECT_EQ(gated->Lists(), 2) << "the compacted revision is listed again, once";
  std::vector<std::string> log = sink->TakeLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "status resync");
  EXPECT_EQ(log.back(), "status in-sync");
  EXPECT_EQ(log.size(), 2u + 15u) << "five updated, five deleted, five new";
  EXPECT_EQ(sink->Faults(), std::vector<std::string>{});
  syncer->Stop();
  EXPECT_TRUE(sink->Held().empty());
}

// etcd killed under a short retry timeout: once the lists have failed for longer than it the
// consumer hears SyncFailed (a refused connection) and is told to wait; after the restart,
// with changes made as it comes back, it ends in-sync with exactly what etcd holds.
TEST_F(OverEtcd, RestartAfterTheRetryTimeoutFailsThenRecovers) {
  for (int i = 0; i < 10; ++i) {
    model::KVPair kv = Handle("h" + std::to_string(i), i);
    ASSERT_OK(backend_->Create(ctx_, kv));
  }
  auto sink = std::make_shared<StateSink>();
  auto syncer = NewMultiClient({{"", backend_}}, {{.listInterface = kHandles}}, sink, {.watchRetryTimeout = 2s});
  syncer->Start();
  sink->WaitUntil([](const StateSink& s) { return s.LastStatusLocked() == SyncStatus::kInSync; }, "in-sync");

  server_->Kill();
  sink->WaitUntil([](const StateSink& s) { return s.SyncFailuresLocked() > 0; }, "SyncFailed");
  EXPECT_EQ(sink->Held().size(), 10u) << "without deletions on failure, the consumer keeps what it has";
  ASSERT_OK(server_->Restart());
  sink->TakeLog();
  {
    NEROVA_ASSERT_OK_AND_ASSIGN(auto writer, etcdv3::NewEtcdV3Client({.etcdEndpoints = server_->Endpoint()}));
    for (int i = 0; i < 3; ++i) {
      model::KVPair changed = Handle("h" + std::to_string(i), 50 + i);
      ASSERT_OK(writer->Apply(ctx_, changed));
      ASSERT_OK(writer->Delete(ctx_, Handle("h" + std::to_string(3 + i), 0).key, ""));
      model::KVPair added = Handle("n" + std::to_string(i), i);
      ASSERT_OK(writer->Create(ctx_, added));
    }
  }
  const testing::State want = Current();
  ASSERT_EQ(want.size(), 10u);
  sink->WaitUntil(
      [&](const StateSink& s) { return s.HeldLocked() == want && s.LastStatusLocked() == SyncStatus::kInSync; },
      "in-sync with the state after the restart");
  EXPECT_EQ(sink->Faults(), std::vector<std::string>{});
  bool refused = false;
  for (const Error& err : sink->SyncFailures()) {
    refused = refused || Refused(err);
  }
  EXPECT_TRUE(refused) << "no SyncFailed carried the refused connection: " << sink->SyncFailures().front();
  std::vector<SyncStatus> statuses = sink->Statuses();
  ASSERT_GE(statuses.size(), 3u);
  EXPECT_EQ(std::vector<SyncStatus>(statuses.end() - 3, statuses.end()),
            (std::vector<SyncStatus>{SyncStatus::kWaitForReady, SyncStatus::kResync, SyncStatus::kInSync}));
  syncer->Stop();
}

// A deletion followed by the end of the watch: the watch resumes after the deletion, so the
// consumer is never sent a key at a revision older than one it already had (y@2, x@3, x@4,
// y deleted, the stream ends: x@3 must not come again).
TEST_F(OverEtcd, AResumedWatchNeverRewindsPastADeletion) {
  auto gated = std::make_shared<GatedClient>(backend_);
  auto sink = std::make_shared<StateSink>();
  auto syncer = New(gated, {{.listInterface = kHandles}}, sink);
  syncer->Start();
  sink->WaitUntil([](const StateSink& s) { return s.LastStatusLocked() == SyncStatus::kInSync; }, "in-sync");
  ASSERT_TRUE(gated->WaitWatching());

  model::KVPair y = Handle("y", 1);
  ASSERT_OK(backend_->Create(ctx_, y));
  model::KVPair x = Handle("x", 1);
  ASSERT_OK(backend_->Create(ctx_, x));
  model::KVPair x2 = Handle("x", 2);
  ASSERT_OK(backend_->Apply(ctx_, x2));
  ASSERT_OK(backend_->Delete(ctx_, y.key, ""));
  const testing::State afterDelete = Current();
  ASSERT_EQ(afterDelete.size(), 1u);
  sink->WaitUntil([&](const StateSink& s) { return s.HeldLocked() == afterDelete; }, "x at its second revision alone");

  gated->Drop();
  ASSERT_TRUE(gated->WaitWatches(2));
  model::KVPair z = Handle("z", 1);
  ASSERT_OK(backend_->Create(ctx_, z));  // after whatever the new watch replays
  const testing::State want = Current();
  sink->WaitUntil([&](const StateSink& s) { return s.HeldLocked() == want; }, "z after the resumed watch");
  EXPECT_EQ(sink->Faults(), std::vector<std::string>{});
  EXPECT_EQ(gated->Lists(), 1) << "the watch resumed without a relist";
  syncer->Stop();
}

const tests::k8s_apiserver::ResourceId kPoolsResource{"crd.nerova.dev", "v1", "ippools"};
const model::ListInterface kPools = model::ResourceListOptions{.kind = std::string(model::kKindIPPool)};

tests::k8s_apiserver::Json PoolJson(const std::string& name, const std::string& cidr) {
  return {{"apiVersion", "crd.nerova.dev/v1"},
          {"kind", "IPPool"},
          {"metadata", {{"name", name}}},
          {"spec", {{"cidr", cidr}}}};
}

// The Kubernetes backend over the test API server's HTTP face.
Result<std::shared_ptr<api::Client>> KubeBackendAt(const std::string& url) {
  platform::k8s::rest::RestConfig config;
  config.host = url;
  NEROVA_TRY(auto clients, kc::Clientset::New(config, {.qps = 0}));
  NEROVA_TRY(auto backend, backend::k8s::NewWithOptions(clients, clients->RestFor("crd.nerova.dev", "v1"),
                                               backend::k8s::BackingAPIGroup::V1(), false));
  return std::shared_ptr<api::Client>(std::move(backend));
}

class OverKubernetes : public ::testing::Test {
 protected:
  void SetUp() override {
    NEROVA_ASSERT_OK_AND_ASSIGN(std::string url, server_.StartHttp());
    NEROVA_ASSERT_OK_AND_ASSIGN(backend_, KubeBackendAt(url));
  }

  testing::State Current() {
    auto listed = backend_->List(ctx_, kPools, "");
    EXPECT_OK(listed);
    return listed ? StateOf(*listed) : testing::State{};
  }

  const Context ctx_ = Context::Background();
  tests::k8s_apiserver::ApiServer server_;
  std::shared_ptr<api::Client> backend_;
};

// An API that is not installed reports in-sync with nothing. A custom resource's list reads
// the missing API as an empty list without a revision, so the syncer polls every 5 s; a
// native API's list error keeps the not-found status, so it lists again after half an hour.
TEST_F(OverKubernetes, MissingAPIReportsInSyncAndListsAgainLater) {
  struct Case {
    const char* name;
    tests::k8s_apiserver::ResourceId resource;
    model::ListInterface list;
    tests::k8s_apiserver::Json object;
    bool listFails;
    std::chrono::seconds nextList;
  };
  const Case cases[] = {
      {"custom resource", kPoolsResource, kPools, PoolJson("p1", "10.1.0.0/16"), false, 5s},
      {"native API",
       {"networking.k8s.io", "v1", "networkpolicies"},
       model::ResourceListOptions{.kind = std::string(model::kKindKubernetesNetworkPolicy)},
       {{"apiVersion", "networking.k8s.io/v1"},
        {"kind", "NetworkPolicy"},
        {"metadata", {{"name", "np"}, {"namespace", "ns1"}}},
        {"spec", {{"podSelector", tests::k8s_apiserver::Json::object()}}}},
       true,
       1800s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.UninstallResource(c.resource);
    auto listed = backend_->List(ctx_, c.list, "");
    ASSERT_EQ(listed.ok(), !c.listFails);
    if (listed) {
      EXPECT_TRUE(listed->kvPairs.empty());
      EXPECT_EQ(listed->revision, "");
    } else {
      EXPECT_TRUE(kc::IsNotFound(listed.error())) << listed.error();
      EXPECT_NE(stdx::errors::As<errors::ErrorResourceDoesNotExist>(listed.error()), nullptr) << listed.error();
    }

    stdx::clock::FakeClock clock;
    auto sink = std::make_shared<StateSink>();
    auto syncer = NewMultiClient({{"", backend_}}, {{.listInterface = c.list}}, sink, {.clock = &clock});
    syncer->Start();
    sink->WaitUntil([](const StateSink& s) { return s.LastStatusLocked() == SyncStatus::kInSync; }, "in-sync");
    EXPECT_EQ(sink->Statuses(), (std::vector<SyncStatus>{SyncStatus::kWaitForReady, SyncStatus::kResync,
                                                         SyncStatus::kInSync}));
    EXPECT_EQ(sink->Updates(), 0);

    server_.ReinstallResource(c.resource);
    ASSERT_OK(server_.Seed(c.resource, c.object));
    clock.WaitForTimers(1);
    const int before = static_cast<int>(server_.Requests().size());
    clock.Advance(c.nextList - 1s);
    EXPECT_EQ(static_cast<int>(server_.Requests().size()), before);
    clock.Advance(1s);
    sink->WaitUntil([](const StateSink& s) { return s.HeldLocked().size() == 1; }, "the installed API's object");
    auto now = backend_->List(ctx_, c.list, "");
    ASSERT_OK(now);
    EXPECT_EQ(sink->Held(), StateOf(*now));
    EXPECT_EQ(sink->Statuses().size(), 3u) << "the consumer stayed in-sync";
    syncer->Stop();
  }
}

// An "Expired" watch lists again: what changed meanwhile arrives as differences, the
// deletion before in-sync, unchanged pools not at all.
TEST_F(OverKubernetes, ExpiredWatchRelistsSendingOnlyDifferences) {
  for (const char* name : {"p1", "p2", "p3"}) {
    ASSERT_OK(server_.Seed(kPoolsResource, PoolJson(name, std::string("10.") + name[1] + ".0.0/16")));
  }
  auto sink = std::make_shared<StateSink>();
  auto syncer = New(backend_, {{.listInterface = kPools}}, sink);
  syncer->Start();
  sink->WaitUntil([](const StateSink& s) { return s.LastStatusLocked() == SyncStatus::kInSync; }, "in-sync");
  // A pool seen through the watch shows that the watch runs.
  ASSERT_OK(server_.Seed(kPoolsResource, PoolJson("p4", "10.4.0.0/16")));
  sink->WaitUntil([](const StateSink& s) { return s.HeldLocked().size() == 4; }, "the watched pool");
  sink->TakeLog();

  server_.BeforeNext({.verb = "list", .resource = "ippools"}, [&] {
    server_.Remove(kPoolsResource, "", "p2");
    (void)server_.Seed(kPoolsResource, PoolJson("p5", "10.5.0.0/16"));
  });
  server_.InjectWatchError(kPoolsResource, {.code = 410, .reason = "Expired", .message = "too old resource version"});
  sink->WaitUntil([](const StateSink& s) { return s.StatusCountLocked() == 5; }, "in-sync after the relist");
  EXPECT_EQ(sink->LastStatusLocked(), SyncStatus::kInSync);
  const std::string p2 = model::Key(model::ResourceKey{.name = "p2", .kind = "IPPool"}).String();
  const std::string p5 = model::Key(model::ResourceKey{.name = "p5", .kind = "IPPool"}).String();
  EXPECT_EQ(sink->TakeLog(), (std::vector<std::string>{"status resync", "new " + p5, "deleted " + p2,
                                                        "status in-sync"}));
  EXPECT_EQ(sink->Held(), Current());
  EXPECT_EQ(sink->Faults(), std::vector<std::string>{});
  syncer->Stop();
}

// A refused connection stays findable in the errors of both backends, so that the syncer can
// tell it from other failures.
TEST(RefusedConnection, KeepsItsErrnoThroughTheBackends) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(tests::FreeLoopbackPort());
  NEROVA_ASSERT_OK_AND_ASSIGN(auto kube, KubeBackendAt(dead));
  const Context ctx = Context::Background();
  auto listed = kube->List(ctx, kPools, "");
  ASSERT_FALSE(listed);
  EXPECT_TRUE(Refused(listed.error())) << listed.error();
  auto watched = kube->Watch(ctx, kPools, {.revision = "1"});
  ASSERT_FALSE(watched);
  EXPECT_TRUE(Refused(watched.error())) << watched.error();
}

}  // namespace
}  // namespace nerova::backend::watchersyncer
