// The custom-resource clients against the test API server's HTTP face, through curl.

#include "lib/backend/k8s/resources/custom_resource_client.h"

#include "api/ippool.h"
#include "api/kube_controllers_configuration.h"
#include "api/network_policy.h"
#include "lib/backend/k8s/conversion/uid.h"
#include "lib/backend/k8s/resources/groups_testing.h"
#include "lib/backend/k8s/resources/kind_clients.h"
#include "lib/backend/model/resource.h"
#include "lib/errors/errors.h"
#include "lib/std/context/context.h"
#include "platform/k8s/client/clientset.h"
#include "platform/k8s/client/status_error.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/process.h"
#include "tests/support/require.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::backend::k8s::resources {
namespace {

using namespace std::chrono_literals;
namespace client = platform::k8s::client;
namespace meta = platform::k8s::meta;
namespace v3 = ::nerova::api;
using tests::k8s_apiserver::ApiServer;
using tests::k8s_apiserver::Json;
using tests::k8s_apiserver::RequestRecord;
using tests::k8s_apiserver::ResourceId;

using Group = testing::TestGroup;
const Group& kV1 = testing::kCRDGroup;
const Group& kV3 = testing::kPrimaryGroup;

template <class T>
T Record(std::string_view kind, meta::ObjectMeta metadata) {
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

std::optional<api::WatchEvent> Next(const api::WatchInterface& watch) {
  auto [ctx, cancel] = stdx::context::WithTimeout(Context::Background(), 30s);
  auto event = watch.ResultChan().Recv(ctx);
  if (!event) {
    ADD_FAILURE() << "no event";
  }
  return event;
}

class CustomResourceClientCalls : public ::testing::Test {
 public:
  void SetUp() override {
    NEROVA_ASSERT_OK_AND_ASSIGN(url_, server_.StartHttp());
    platform::k8s::rest::RestConfig config;
    config.host = url_;
    NEROVA_ASSERT_OK_AND_ASSIGN(clients_, client::Clientset::New(config, {.qps = 0}));
  }

  RestClientPtr Rest(const Group& group) const { return clients_->RestFor(group.group, group.version); }

  // The requests logged since the last ClearRequests, other than those kubectl made.
  std::vector<RequestRecord> Requests() const { return server_.Requests(); }

  ApiServer server_;
  std::string url_;
  std::shared_ptr<client::Clientset> clients_;
  const Context ctx_ = Context::Background();
};

// One kind of the table: its client, where it is stored, and what a change of `spec` and of
// `status` looks like in its record.
template <class T>
struct KindRow {
  std::string_view kind;
  K8sResourceClientPtr (*make)(RestClientPtr, BackingAPIGroup);
  std::string_view resource;
  std::string namespaceName = {};  // none for a cluster-wide kind
  void (*setSpec)(T& record, const std::string& mark);
  std::string (*specOf)(const T& record);
  void (*setStatus)(T& record, const std::string& mark) = nullptr;
  std::string (*statusOf)(const T& record) = nullptr;
};

// Create, get, update, status update, list, watch and delete of one kind in one group.
template <class T>
void ExerciseKind(CustomResourceClientCalls& test, const KindRow<T>& row, const Group& group) {
  SCOPED_TRACE(std::string(row.kind) + " in the " + std::string(group.name));
  const Context ctx = Context::Background();
  K8sResourceClientPtr kindClient = row.make(test.Rest(group), group.backing);
  auto* crClient = dynamic_cast<CustomResourceClient*>(kindClient.get());
  ASSERT_NE(crClient, nullptr);
  const model::ResourceListOptions all{.kind = std::string(row.kind)};
  NEROVA_ASSERT_OK_AND_ASSIGN(api::WatchPtr watch, kindClient->Watch(ctx, all, {}));

  T record = Record<T>(row.kind, {.name = "one",
                                  .namespaceName = row.namespaceName,
                                  .labels = {{"app", "web"}, {"nerova.dev/tier", "gold"}}});
  row.setSpec(record, "a");
  model::KVPair kv = Pair(row.kind, record);
  const model::Value sent = kv.value;
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair created, kindClient->Create(ctx, kv));
  EXPECT_TRUE(kv.value.SameAs(sent)) << "a pair without a revision keeps its value";
  EXPECT_EQ(created.key, kv.key);
  ASSERT_FALSE(created.revision.empty());
  const T* got = created.value.Get<T>();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->typeMeta, (meta::TypeMeta{.kind = std::string(row.kind), .apiVersion = "nerova.dev/v3"}));
  EXPECT_EQ(got->metadata.resourceVersion, created.revision);
  EXPECT_EQ(got->metadata.labels, record.metadata.labels);
  EXPECT_EQ(row.specOf(*got), "a");
  const auto stored = test.server_.Stored({group.group, group.version, std::string(row.resource)}, row.namespaceName, "one");
  ASSERT_TRUE(stored);
  const std::string storedUID = (*stored)["metadata"]["uid"];
  if (group.backing.IsV1()) {
    NEROVA_ASSERT_OK_AND_ASSIGN(std::string converted, conversion::ConvertUID(storedUID));
    EXPECT_EQ(got->metadata.uid, converted);
  } else {
    EXPECT_EQ(got->metadata.uid, storedUID);
  }

  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair read, kindClient->Get(ctx, kv.key, ""));
  EXPECT_EQ(read.revision, created.revision);
  EXPECT_EQ(*read.value.Get<T>(), *got);

  T changed = *got;
  row.setSpec(changed, "b");
  model::KVPair update = Pair(row.kind, changed, created.revision);
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair updated, kindClient->Update(ctx, update));
  EXPECT_NE(updated.revision, created.revision);
  EXPECT_EQ(row.specOf(*updated.value.Get<T>()), "b");

  T withStatus = *updated.value.Get<T>();
  row.setSpec(withStatus, "not written by a status update");
  if (row.setStatus) {
    row.setStatus(withStatus, "s");
  }
  model::KVPair status = Pair(row.kind, withStatus, updated.revision);
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair afterStatus, crClient->UpdateStatus(ctx, status));
  const T& final = *afterStatus.value.Get<T>();
  EXPECT_EQ(row.specOf(final), "b");
  if (row.setStatus) {
    EXPECT_EQ(row.statusOf(final), "s");
    EXPECT_NE(afterStatus.revision, updated.revision);
  }

  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPairList listed, kindClient->List(ctx, all, ""));
  ASSERT_EQ(listed.kvPairs.size(), 1u);
  EXPECT_EQ(listed.kvPairs[0]->key, kv.key);
  EXPECT_EQ(*listed.kvPairs[0]->value.Get<T>(), final);
  EXPECT_EQ(listed.revision, std::to_string(test.server_.ResourceVersion()));

  afterStatus.uid = final.metadata.uid;
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair deleted, kindClient->DeleteKVP(ctx, afterStatus));
  EXPECT_EQ(*deleted.value.Get<T>(), final);
  auto gone = kindClient->Get(ctx, kv.key, "");
  ASSERT_FALSE(gone);
  EXPECT_NE(errors::As<errors::ErrorResourceDoesNotExist>(gone.error()), nullptr) << gone.error();

  // The watch saw every change, the last one as the deletion.
  std::vector<std::string> seen;
  for (;;) {
    auto event = Next(*watch);
    ASSERT_TRUE(event);
    ASSERT_NE(event->type, api::kWatchError) << event->String();
    const model::KVPair& pair = event->type == api::kWatchDeleted ? *event->oldPair : *event->newPair;
    EXPECT_EQ(pair.key, kv.key);
    EXPECT_EQ(pair.value.Get<T>()->metadata.name, "one");
    seen.push_back(event->type + "@" + pair.revision);
    if (event->type == api::kWatchDeleted) {
      break;
    }
  }
  std::vector<std::string> want = {"ADDED@" + created.revision, "MODIFIED@" + updated.revision};
  if (row.setStatus) {
    want.push_back("MODIFIED@" + afterStatus.revision);
  }
  want.push_back("DELETED@" + std::to_string(test.server_.ResourceVersion()));
  EXPECT_EQ(seen, want);
}

// A cluster-wide kind with a validator and a status, a namespaced kind without status, and the
// IP pool with its version converter, in both backing groups.
TEST_F(CustomResourceClientCalls, KindsInBothGroups) {
  const KindRow<v3::IPPool> pools{
      .kind = "IPPool",
      .make = NewIPPoolClient,
      .resource = "ippools",
      .setSpec = [](v3::IPPool& p, const std::string& mark) {
        p.spec.cidr = "10.0.0.0/24";
        p.spec.nodeSelector = mark;
      },
      .specOf = [](const v3::IPPool& p) { return p.spec.nodeSelector; },
      .setStatus = [](v3::IPPool& p, const std::string& mark) {
        p.status = v3::IPPoolStatus{.conditions = std::vector<meta::Condition>{{.type = "Allocatable", .reason = mark}}};
      },
      .statusOf = [](const v3::IPPool& p) {
        return p.status && p.status->conditions ? p.status->conditions->at(0).reason : std::string();
      },
  };
  const KindRow<v3::NetworkPolicy> policies{
      .kind = "NetworkPolicy",
      .make = NewNetworkPolicyClient,
      .resource = "networkpolicies",
      .namespaceName = "ns1",
      .setSpec = [](v3::NetworkPolicy& p, const std::string& mark) { p.spec.selector = mark; },
      .specOf = [](const v3::NetworkPolicy& p) { return p.spec.selector; },
  };
  const KindRow<v3::KubeControllersConfiguration> controllers{
      .kind = "KubeControllersConfiguration",
      .make = NewKubeControllersConfigClient,
      .resource = "kubecontrollersconfigurations",
      .setSpec = [](v3::KubeControllersConfiguration& c, const std::string& mark) { c.spec.logSeverityScreen = mark; },
      .specOf = [](const v3::KubeControllersConfiguration& c) { return c.spec.logSeverityScreen; },
      .setStatus = [](v3::KubeControllersConfiguration& c, const std::string& mark) {
        c.status.environmentVars = std::map<std::string, std::string>{{"mark", mark}};
      },
      .statusOf = [](const v3::KubeControllersConfiguration& c) {
        return c.status.environmentVars ? std::string(c.status.environmentVars->at("mark")) : std::string();
      },
  };
  for (const Group& group : {kV1, kV3}) {
    ExerciseKind(*this, pools, group);
    ExerciseKind(*this, policies, group);
    ExerciseKind(*this, controllers, group);
  }
}

const ResourceId kCRDPolicies{"crd.nerova.dev", "v1", "networkpolicies"};
const ResourceId kCRDPools{"crd.nerova.dev", "v1", "ippools"};
constexpr std::string_view kUID = "01020304-0506-4708-890a-0b0c0d0e0f10";
constexpr std::string_view kStoredUID = "8040c020-a060-4710-8950-d030b070f008";

// The object at path as kubectl reads it, or nullopt when kubectl fails.
std::optional<Json> KubectlGetRaw(const std::string& url, const std::string& path) {
  tests::TempDir home;
  auto run = tests::RunProcess({"kubectl", "--server=" + url, "--cache-dir=" + (home / "cache").string(), "get",
                                "--raw", path},
                               {.env = {"HOME=" + home.Path().string(), "KUBECONFIG="}, .timeout = 60s});
  if (!run || run->exitCode != 0) {
    ADD_FAILURE() << "kubectl get --raw " << path << ": " << (run ? run->err : run.error().Message());
    return std::nullopt;
  }
  return Json::parse(run->out);
}

bool HaveKubectl() {
  auto version = tests::RunProcess({"kubectl", "version", "--client"});
  return version && version->exitCode == 0;
}

// What the CRD group stores, read by kubectl: own labels only, the converted UID, the metadata
// JSON byte for byte; the client reads the resource back as it was written.
TEST_F(CustomResourceClientCalls, StoredFormReadByKubectl) {
  NEROVA_REQUIRE(HaveKubectl(), "kubectl", "kubernetes-client");
  K8sResourceClientPtr policies = NewNetworkPolicyClient(Rest(kV1), kV1.backing);
  v3::NetworkPolicy policy = Record<v3::NetworkPolicy>(
      "NetworkPolicy",
      {.name = "allow",
       .namespaceName = "ns1",
       .labels = {{"app", "web"}, {"nerova.dev/tier", "gold"}, {"cni.nerova.dev/x", "1"}},
       .annotations = {{"note", "n"}, {"installer.nerova.io/rev", "3"}},
       .ownerReferences = {{.apiVersion = "nerova.dev/v3", .kind = "Tier", .name = "t", .uid = std::string(kUID)},
                           {.apiVersion = "v1", .kind = "Namespace", .name = "ns1", .uid = "abc"}}});
  policy.spec.tier = "default";
  model::KVPair kv = Pair("NetworkPolicy", policy);
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair created, policies->Create(ctx_, kv));

  const auto raw = KubectlGetRaw(url_, "/apis/crd.nerova.dev/v1/namespaces/ns1/networkpolicies/allow");
  ASSERT_TRUE(raw);
  const Json& metadata = (*raw)["metadata"];
  EXPECT_EQ(metadata["labels"], (Json{{"cni.nerova.dev/x", "1"}, {"nerova.dev/tier", "gold"}}));
  NEROVA_ASSERT_OK_AND_ASSIGN(std::string storedUID, conversion::ConvertUID(created.value.Get<v3::NetworkPolicy>()->metadata.uid));
  EXPECT_EQ(metadata["uid"], storedUID);
  EXPECT_FALSE(metadata.contains("ownerReferences"));
  ASSERT_EQ(metadata["annotations"].size(), 2u) << metadata.dump();
  EXPECT_EQ(metadata["annotations"]["installer.nerova.io/rev"], "3");
  EXPECT_EQ(metadata["annotations"]["nerova.dev/metadata"],
            R"({"name":"allow","creationTimestamp":null,)"
            R"("labels":{"app":"web","cni.nerova.dev/x":"1","nerova.dev/tier":"gold"},)"
            R"("annotations":{"installer.nerova.io/rev":"3","note":"n"},)"
            R"("ownerReferences":[{"apiVersion":"crd.nerova.dev/v1","kind":"Tier","name":"t",)"
            R"("uid":"8040c020-a060-4710-8950-d030b070f008"},)"
            R"({"apiVersion":"v1","kind":"Namespace","name":"ns1","uid":"abc"}]})");
  EXPECT_EQ((*raw)["apiVersion"], "crd.nerova.dev/v1");

  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair read, policies->Get(ctx_, kv.key, ""));
  const v3::NetworkPolicy& back = *read.value.Get<v3::NetworkPolicy>();
  meta::ObjectMeta want = policy.metadata;
  want.uid = back.metadata.uid;
  want.resourceVersion = read.revision;
  want.creationTimestamp = back.metadata.creationTimestamp;
  EXPECT_FALSE(want.creationTimestamp.IsZero()) << "the stored time fills in the JSON's null";
  EXPECT_EQ(back.metadata, want);
  EXPECT_EQ(back.spec, policy.spec);
}

// Objects stored by others: the name and the "default." prefix, no metadata annotation, and an
// object whose annotation does not decode, which a list leaves out and a watch reports.
TEST_F(CustomResourceClientCalls, ReadsObjectsStoredByOthers) {
  auto seed = [&](std::string_view name, std::string_view tier, std::optional<std::string> json) {
    Json metadata{{"name", name}, {"namespace", "ns1"}, {"uid", kStoredUID}};
    if (json) {
      metadata["annotations"] = {{"nerova.dev/metadata", *json}};
    }
    ASSERT_OK(server_.Seed(kCRDPolicies, {{"metadata", metadata}, {"spec", {{"tier", tier}}}}));
  };
  seed("default.plain", "default", std::nullopt);
  seed("default.folded", "default", R"({"creationTimestamp":null})");
  seed("default.other-tier", "security", R"({"creationTimestamp":null})");
  seed("default.named", "default", R"({"name":"named","creationTimestamp":null})");
  seed("broken", "default", "{not json");

  K8sResourceClientPtr policies = NewNetworkPolicyClient(Rest(kV1), kV1.backing);
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPairList listed,
                              policies->List(ctx_, model::ResourceListOptions{.kind = "NetworkPolicy"}, ""));
  std::vector<std::string> seen;
  for (const auto& pair : listed.kvPairs) {
    const v3::NetworkPolicy& policy = *pair->value.Get<v3::NetworkPolicy>();
    EXPECT_EQ(policy.metadata.uid, kUID);
    seen.push_back(pair->key.Get<model::ResourceKey>()->name + " -> " + policy.metadata.name);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"default.folded -> folded", "default.named -> named",
                                            "default.other-tier -> default.other-tier",
                                            "default.plain -> default.plain"}))
      << "keys keep the stored names; the broken object is left out";

  NEROVA_ASSERT_OK_AND_ASSIGN(api::WatchPtr watch,
                              policies->Watch(ctx_, model::ResourceListOptions{.kind = "NetworkPolicy"}, {}));
  int errors = 0;
  for (int i = 0; i < 5; ++i) {
    auto event = Next(*watch);
    ASSERT_TRUE(event);
    errors += event->type == api::kWatchError;
  }
  EXPECT_EQ(errors, 1);
}

// Failures through the client, each with the typed error and identifier callers rely on.
TEST_F(CustomResourceClientCalls, ErrorsAndRevisions) {
  K8sResourceClientPtr pools = NewIPPoolClient(Rest(kV1), kV1.backing);
  v3::IPPool pool = Record<v3::IPPool>("IPPool", {.name = "p"});
  pool.spec.cidr = "10.0.0.0/24";
  model::KVPair kv = Pair("IPPool", pool);
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair created, pools->Create(ctx_, kv));

  // An existing name: already exists, with the request's key.
  model::KVPair again = Pair("IPPool", pool);
  auto exists = pools->Create(ctx_, again);
  ASSERT_FALSE(exists);
  const auto* already = errors::As<errors::ErrorResourceAlreadyExists>(exists.error());
  ASSERT_NE(already, nullptr) << exists.error();
  EXPECT_EQ(*already->Identifier().Get<model::Key>(), kv.key);

  // A stale update conflicts; the caller's pair holds a copy of its value carrying the revision
  // that was sent, while the value first given is unchanged.
  model::KVPair first = Pair("IPPool", *created.value.Get<v3::IPPool>(), created.revision);
  ASSERT_OK(pools->Update(ctx_, first));
  v3::IPPool stalePool = pool;
  stalePool.spec.nodeSelector = "stale";
  model::KVPair stale = Pair("IPPool", stalePool, created.revision);
  const model::Value given = stale.value;
  auto conflict = pools->Update(ctx_, stale);
  ASSERT_FALSE(conflict);
  EXPECT_NE(errors::As<errors::ErrorResourceUpdateConflict>(conflict.error()), nullptr) << conflict.error();
  EXPECT_EQ(stale.value.Get<v3::IPPool>()->metadata.resourceVersion, created.revision);
  EXPECT_EQ(stale.value.Get<v3::IPPool>()->spec.nodeSelector, "stale");
  EXPECT_TRUE(given.Get<v3::IPPool>()->metadata.resourceVersion.empty());

  // Get ignores the revision; Delete compares none.
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair current, pools->Get(ctx_, kv.key, created.revision));
  EXPECT_NE(current.revision, created.revision);
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair deleted, pools->Delete(ctx_, kv.key, "999", std::nullopt));
  EXPECT_EQ(deleted.revision, current.revision);
  EXPECT_FALSE(server_.Stored(kCRDPools, "", "p"));

  // A stale UID: does not exist; the precondition carries the stored form of the UID.
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair old, pools->Create(ctx_, kv));
  old.uid = old.value.Get<v3::IPPool>()->metadata.uid;
  ASSERT_OK(pools->Delete(ctx_, kv.key, "", std::nullopt));
  ASSERT_OK(pools->Create(ctx_, kv));
  server_.ClearRequests();
  auto staleUID = pools->DeleteKVP(ctx_, old);
  ASSERT_FALSE(staleUID);
  EXPECT_NE(errors::As<errors::ErrorResourceDoesNotExist>(staleUID.error()), nullptr) << staleUID.error();
  EXPECT_TRUE(server_.Stored(kCRDPools, "", "p"));
  NEROVA_ASSERT_OK_AND_ASSIGN(std::string sentUID, conversion::ConvertUID(*old.uid));
  bool sawDelete = false;
  for (const RequestRecord& r : Requests()) {
    if (r.method == "DELETE") {
      sawDelete = true;
      EXPECT_EQ(Json::parse(r.body)["preconditions"]["uid"], sentUID) << r.body;
    }
  }
  EXPECT_TRUE(sawDelete);

  // Failures before a request: unmapped, nothing sent. An empty name is the REST client's
  // refusal, mapped as any other.
  server_.ClearRequests();
  model::KVPair wrongType{.key = kv.key, .value = model::Value::Make(std::string("not a pool"))};
  auto refused = pools->Create(ctx_, wrongType);
  ASSERT_FALSE(refused);
  EXPECT_EQ(errors::As<errors::ErrorDatastoreError>(refused.error()), nullptr) << refused.error();
  K8sResourceClientPtr policies = NewNetworkPolicyClient(Rest(kV1), kV1.backing);
  auto unnamed = policies->Watch(ctx_, model::ResourceListOptions{.name = "x", .kind = "NetworkPolicy"}, {});
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().Message(), "name present, but missing namespace on watch request");
  EXPECT_TRUE(Requests().empty());
  auto empty = pools->Get(ctx_, model::ResourceKey{.kind = "IPPool"}, "");
  ASSERT_FALSE(empty);
  EXPECT_NE(errors::As<errors::ErrorDatastoreError>(empty.error()), nullptr) << empty.error();

  // A kind whose resource is not installed lists empty, with an empty revision.
  server_.UninstallResource(kCRDPools);
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPairList none, pools->List(ctx_, model::ResourceListOptions{.kind = "IPPool"}, ""));
  EXPECT_TRUE(none.kvPairs.empty());
  EXPECT_TRUE(none.revision.empty());
}

// A name narrows a list by a field selector, a prefix by the names' start; a watch narrows to
// a name but never by labels.
TEST_F(CustomResourceClientCalls, NamesPrefixesAndSelectors) {
  K8sResourceClientPtr pools = NewIPPoolClient(Rest(kV1), kV1.backing);
  NEROVA_ASSERT_OK_AND_ASSIGN(api::WatchPtr watch,
                              pools->Watch(ctx_,
                                           model::ResourceListOptions{.kind = "IPPool",
                                                                      .labelSelector = meta::LabelSelector{
                                                                          .matchLabels = {{"app", "none"}}}},
                                           {}));
  for (std::string_view name : {"web-1", "web-2", "db-1", "webby"}) {
    v3::IPPool pool = Record<v3::IPPool>("IPPool", {.name = std::string(name)});
    model::KVPair kv = Pair("IPPool", pool);
    ASSERT_OK(pools->Create(ctx_, kv));
  }
  auto event = Next(*watch);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type, api::kWatchAdded) << "the label selector does not narrow a watch";

  auto names = [&](model::ResourceListOptions options) {
    auto listed = pools->List(ctx_, options, "");
    EXPECT_TRUE(listed) << listed.error();
    std::vector<std::string> got;
    for (const auto& pair : listed ? listed->kvPairs : decltype(listed->kvPairs){}) {
      got.push_back(pair->key.Get<model::ResourceKey>()->name);
    }
    return got;
  };
  EXPECT_EQ(names({.name = "web-", .kind = "IPPool", .prefix = true}), (std::vector<std::string>{"web-1", "web-2"}));
  EXPECT_EQ(names({.name = "web", .kind = "IPPool", .prefix = true}),
            (std::vector<std::string>{"web-1", "web-2", "webby"}));
  server_.ClearRequests();
  EXPECT_EQ(names({.name = "web-1", .kind = "IPPool"}), (std::vector<std::string>{"web-1"}));
  ASSERT_FALSE(Requests().empty());
  EXPECT_EQ(Requests()[0].Query("fieldSelector"), "metadata.name=web-1");
  EXPECT_TRUE(names({.name = "web", .kind = "IPPool"}).empty());
}

// Node label syncing cannot be turned off on this datastore: refused before any request.
TEST_F(CustomResourceClientCalls, KubeControllersConfigurationSyncLabels) {
  K8sResourceClientPtr configs = NewKubeControllersConfigClient(Rest(kV1), kV1.backing);
  auto config = [](std::optional<std::string> syncLabels) {
    v3::KubeControllersConfiguration kcc = Record<v3::KubeControllersConfiguration>(
        "KubeControllersConfiguration", {.name = syncLabels ? "with-" + *syncLabels : "without"});
    if (syncLabels) {
      kcc.spec.controllers.node = v3::NodeControllerConfig{.syncLabels = *syncLabels};
    }
    return Pair("KubeControllersConfiguration", kcc);
  };
  for (std::optional<std::string> allowed : {std::optional<std::string>("Enabled"), std::optional<std::string>()}) {
    model::KVPair kv = config(allowed);
    EXPECT_OK(configs->Create(ctx_, kv));
  }
  server_.ClearRequests();
  model::KVPair disabled = config("Disabled");
  for (auto write : {&K8sResourceClient::Create, &K8sResourceClient::Update}) {
    auto refused = (configs.get()->*write)(ctx_, disabled);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "invalid SyncLabels value");
  }
  EXPECT_TRUE(Requests().empty());
}

}  // namespace
}  // namespace nerova::backend::k8s::resources
