// Cluster initialisation: over a real etcd (the first run on an empty datastore, and eight
// nodes at once), and over the in-memory backend with the fake clock (the merge of what is
// stored with what a node brings, the steps that always run, the retried races); and the
// cluster information client's name rule.

#include "api/cluster_information.h"
#include "api/tier.h"
#include "lib/clientv3/client_testing.h"
#include "tests/support/etcd_server.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace nerova::clientv3 {

namespace model = nerova::backend::model;

namespace {

using namespace std::chrono_literals;
using testing::ClientOverMemory;
using testing::Config;
using tests::backend::CallMatch;
using tests::backend::Op;

using testing::kCtx;

bool IsGUID(const std::string& text) { return std::regex_match(text, std::regex("[0-9a-f]{32}")); }

api::ClusterInformation Info(api::ClusterInformationSpec spec) {
  api::ClusterInformation info;
  info.metadata.name = "default";
  info.spec = std::move(spec);
  return info;
}

// The three protected tiers as "name order action", in name order.
std::vector<std::string> TierRows(TierInterface& tiers) {
  std::vector<std::string> rows;
  auto list = tiers.List(kCtx, {});
  EXPECT_TRUE(list) << list.error();
  if (list && list->items) {
    for (const api::Tier& tier : *list->items) {
      rows.push_back(tier.metadata.name + " " + std::to_string(static_cast<int64_t>(tier.spec.order.value_or(-1))) +
                     " " + tier.spec.defaultAction.value_or(""));
    }
  }
  return rows;
}

const std::vector<std::string> kProtectedTiers = {"default 1000000 Deny", "kube-admin 1000 Pass",
                                                  "kube-baseline 10000000 Pass"};

class InitialisationOverEtcd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { etcd_.Start(); }
  static void TearDownTestSuite() { etcd_.Stop(); }
  void SetUp() override {
    NEROVA_REQUIRE_ETCD();
    ASSERT_NE(etcd_.Get(), nullptr);
  }
  static InterfacePtr Connect() {
    apiconfig::NerovaAPIConfig config = Config(apiconfig::kEtcdV3);
    config.spec.etcdConfig.etcdEndpoints = etcd_.Get()->Endpoint();
    auto client = New(config);
    EXPECT_TRUE(client) << client.error();
    return client ? std::move(*client) : nullptr;
  }
  static inline tests::SuiteEtcdServer etcd_;
};

// On an empty etcd, one run stores the cluster information "default" with the version, the
// type as given, a 32-digit lower-case hexadecimal GUID and ready true, and the three
// protected tiers with their orders and actions. Eight nodes running at once with types of
// their own end with one record holding the union of the types and the GUID of the first run,
// and none of them fails.
TEST_F(InitialisationOverEtcd, EmptyDatastoreAndEightNodesAtOnce) {
  InterfacePtr client = Connect();
  ASSERT_NE(client, nullptr);
  ASSERT_OK(client->EnsureInitialized(kCtx, "v", "k8s,bgp"));
  NEROVA_ASSERT_OK_AND_ASSIGN(api::ClusterInformation first, client->ClusterInformation()->Get(kCtx, "default", {}));
  EXPECT_EQ(first.spec.nerovaVersion, "v");
  EXPECT_EQ(first.spec.clusterType, "k8s,bgp");
  EXPECT_TRUE(IsGUID(first.spec.clusterGUID)) << first.spec.clusterGUID;
  EXPECT_EQ(first.spec.datastoreReady, std::optional<bool>(true));
  EXPECT_EQ(TierRows(*client->Tiers()), kProtectedTiers);

  constexpr int kNodes = 8;
  std::vector<InterfacePtr> nodes;
  for (int i = 0; i < kNodes; ++i) {
    nodes.push_back(Connect());
    ASSERT_NE(nodes.back(), nullptr);
  }
  std::atomic<int> ready{0};
  std::vector<std::optional<Error>> results(kNodes);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kNodes; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kNodes) {
          std::this_thread::yield();
        }
        auto done = nodes[i]->EnsureInitialized(kCtx, "v", "bgp,t" + std::to_string(i));
        if (!done) {
          results[i] = done.error();
        }
      });
    }
  }
  for (int i = 0; i < kNodes; ++i) {
    EXPECT_FALSE(results[i]) << "node " << i << ": " << *results[i];
  }
  NEROVA_ASSERT_OK_AND_ASSIGN(api::ClusterInformationList all, client->ClusterInformation()->List(kCtx, {}));
  ASSERT_TRUE(all.items);
  ASSERT_EQ(all.items->size(), 1u);
  const api::ClusterInformationSpec& merged = all.items->front().spec;
  EXPECT_EQ(merged.clusterGUID, first.spec.clusterGUID);
  EXPECT_EQ(merged.datastoreReady, std::optional<bool>(true));
  std::set<std::string> types;
  std::string rest = merged.clusterType;
  for (size_t at; (at = rest.find(',')) != std::string::npos; rest.erase(0, at + 1)) {
    EXPECT_TRUE(types.insert(rest.substr(0, at)).second) << "each name once: " << merged.clusterType;
  }
  types.insert(rest);
  EXPECT_EQ(types, (std::set<std::string>{"k8s", "bgp", "t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7"}))
      << merged.clusterType;
  EXPECT_EQ(TierRows(*client->Tiers()), kProtectedTiers);
}

// The merge of what is stored with what a node brings, as one table: the Kubernetes marker,
// names appended in the node's order (also twice), the stored version kept for an empty one,
// a stored GUID and ready flag kept (false too), an empty GUID replaced, and no write at all
// when nothing changes.
TEST_F(ClientOverMemory, ClusterInformationMerge) {
  struct Case {
    std::string name;
    std::string_view datastore;
    std::optional<api::ClusterInformationSpec> stored;
    std::string version, type;
    std::string expectedType, expectedVersion;
    std::optional<bool> expectedReady;
    bool written;
  };
  const api::ClusterInformationSpec complete{
      .clusterGUID = "0123456789abcdef0123456789abcdef", .clusterType = "k8s", .nerovaVersion = "v1", .datastoreReady = true};
  auto with = [&](auto change) {
    api::ClusterInformationSpec spec = complete;
    change(spec);
    return spec;
  };
  const Case cases[] = {
      {"kdd on an empty type", apiconfig::kKubernetes, std::nullopt, "v1", "", "kdd", "v1", true, true},
      {"kdd after a trailing comma", apiconfig::kKubernetes, std::nullopt, "v1", "k8s,", "k8s,kdd", "v1", true, true},
      {"new names appended", apiconfig::kKubernetes, with([](auto& s) { s.clusterType = "k8s,kdd"; }), "v1", "k8s,bgp",
       "k8s,kdd,bgp", "v1", true, true},
      {"a name given twice is appended twice", apiconfig::kEtcdV3, with([](auto& s) { s.clusterType = "b"; }), "v1",
       "a,a", "b,a,a", "v1", true, true},
      {"node client's run on kdd", apiconfig::kKubernetes, complete, "", "", "k8s,kdd", "v1", true, true},
      {"ready false stays", apiconfig::kEtcdV3, with([](auto& s) { s.datastoreReady = false; }), "v2", "", "k8s",
       "v2", false, true},
      {"absent ready becomes true", apiconfig::kEtcdV3, with([](auto& s) { s.datastoreReady.reset(); }), "v1", "k8s",
       "k8s", "v1", true, true},
      {"an empty stored type takes the node's", apiconfig::kEtcdV3, with([](auto& s) { s.clusterType = ""; }), "v1",
       "bgp", "bgp", "v1", true, true},
      {"nothing to change", apiconfig::kEtcdV3, complete, "v1", "k8s", "k8s", "v1", true, false},
      {"empty version and type", apiconfig::kEtcdV3, complete, "", "", "k8s", "v1", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_ = std::make_shared<tests::backend::InMemoryClient>();
    InterfacePtr client = NewClient(c.datastore);
    if (c.stored) {
      Put(Info(*c.stored));
    }
    ASSERT_OK(client->EnsureInitialized(kCtx, c.version, c.type));
    auto stored = Stored<api::ClusterInformation>("default");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->spec.clusterType, c.expectedType);
    EXPECT_EQ(stored->spec.nerovaVersion, c.expectedVersion);
    EXPECT_EQ(stored->spec.datastoreReady, c.expectedReady);
    EXPECT_TRUE(IsGUID(stored->spec.clusterGUID));
    if (c.stored) {
      EXPECT_EQ(stored->spec.clusterGUID, c.stored->clusterGUID);
      EXPECT_EQ(backend_->Calls({.op = Op::kUpdate}), c.written ? 1 : 0);
    }
  }

  backend_ = std::make_shared<tests::backend::InMemoryClient>();
  Put(Info(with([](auto& s) { s.clusterGUID = ""; })));
  ASSERT_OK(NewClient()->EnsureInitialized(kCtx, "", ""));
  const std::string guid = Stored<api::ClusterInformation>("default")->spec.clusterGUID;
  EXPECT_TRUE(IsGUID(guid)) << "an empty stored GUID is replaced: " << guid;
}

// Every step runs whatever the earlier ones gave and the first failure comes back: a failing
// backend initialisation is returned after the cluster information and the tiers were made;
// a cancelled context fails the cluster information at once and the tiers are still tried.
// Existing tiers are not brought to the table's order, and a tier the caller may not create
// counts as ensured.
TEST_F(ClientOverMemory, InitialisationStepsAllRun) {
  backend_->Fail({.op = Op::kEnsureInitialized}, Error::New("backend not ready"));
  api::Tier odd;
  odd.metadata.name = "default";
  odd.spec.order = 5;
  odd.spec.defaultAction = "Deny";
  Put(odd);
  backend_->Fail({.op = Op::kCreate, .key = model::ResourceKey{.name = "kube-admin", .kind = "Tier"}},
                 Error::Make<errors::ErrorConnectionUnauthorized>(std::nullopt));
  auto result = client_->EnsureInitialized(kCtx, "v", "k8s");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Message(), "backend not ready");
  EXPECT_TRUE(Stored<api::ClusterInformation>("default"));
  EXPECT_EQ(Stored<api::Tier>("default")->spec.order, 5.0) << "an existing tier keeps its order";
  EXPECT_FALSE(Stored<api::Tier>("kube-admin"));
  EXPECT_TRUE(Stored<api::Tier>("kube-baseline"));

  backend_ = std::make_shared<tests::backend::InMemoryClient>();
  auto cancelled = stdx::context::WithCancel(kCtx);
  cancelled.cancel();
  auto ended = NewClient()->EnsureInitialized(cancelled.ctx, "v", "k8s");
  ASSERT_FALSE(ended.ok());
  EXPECT_TRUE(errors::Is(ended.error(), stdx::context::Canceled())) << ended.error();
  EXPECT_FALSE(Stored<api::ClusterInformation>("default"));
  EXPECT_EQ(backend_->Calls({.op = Op::kCreate}), 3) << "the three tier creates are still tried";
}

// Another node winning the create, or changing the record between read and write, makes the
// run wait one second on the client's clock and then merge into what is stored.
TEST_F(ClientOverMemory, InitialisationRetriesRacesAfterOneSecond) {
  struct Case {
    std::string name;
    std::function<void()> race;
  };
  const Case cases[] = {
      {"create race",
       [&] {
         backend_->Before({.op = Op::kCreate, .key = model::ResourceKey{.name = "default", .kind = "ClusterInformation"}},
                          [&] { Put(Info({.clusterGUID = "0123456789abcdef0123456789abcdef", .clusterType = "other"})); });
       }},
      {"update conflict",
       [&] {
         Put(Info({.clusterGUID = "0123456789abcdef0123456789abcdef", .clusterType = "other", .datastoreReady = true}));
         backend_->Conflict({.op = Op::kUpdate});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_ = std::make_shared<tests::backend::InMemoryClient>();
    InterfacePtr client = NewClient();
    c.race();
    std::optional<Result<void>> result;
    std::jthread node([&] { result = client->EnsureInitialized(kCtx, "v", "k8s"); });
    clock_.WaitForTimers(1);
    EXPECT_EQ(Stored<api::ClusterInformation>("default")->spec.clusterType, "other") << "nothing merged yet";
    clock_.Advance(999ms);
    EXPECT_EQ(clock_.ArmedTimers(), 1u) << "still waiting before the second has passed";
    clock_.Advance(1ms);
    node.join();
    ASSERT_TRUE(result && result->ok()) << (result ? result->error().Message() : "no result");
    auto stored = Stored<api::ClusterInformation>("default");
    EXPECT_EQ(stored->spec.clusterType, "other,k8s");
    EXPECT_EQ(stored->spec.clusterGUID, "0123456789abcdef0123456789abcdef");
  }
}

// The cluster information client refuses invalid objects first, then any name but "default",
// with a plain error; updates do not look at the name.
TEST_F(ClientOverMemory, ClusterInformationClientNameRule) {
  api::ClusterInformation other = Info({.clusterGUID = "g"});
  other.metadata.name = "other";
  auto refused = client_->ClusterInformation()->Create(kCtx, other, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error->Message(), "Cannot create a Cluster Information resource with a name other than \"default\"");
  EXPECT_EQ(errors::As<errors::ErrorValidation>(*refused.error), nullptr);
  EXPECT_EQ(backend_->Calls(), 0);

  other.metadata.name = "Not_A_Name";
  auto invalid = client_->ClusterInformation()->Create(kCtx, other, {});
  ASSERT_FALSE(invalid);
  EXPECT_NE(errors::As<errors::ErrorValidation>(*invalid.error), nullptr) << *invalid.error;

  Put(Info({.clusterGUID = "g"}));
  NEROVA_ASSERT_OK_AND_ASSIGN(api::ClusterInformation stored, client_->ClusterInformation()->Get(kCtx, "default", {}));
  stored.spec.nerovaVersion = "v9";
  auto updated = client_->ClusterInformation()->Update(kCtx, stored, {});
  EXPECT_TRUE(updated) << *updated.error;
}

}  // namespace
}  // namespace nerova::clientv3
