// The custom-resource clients against the test API server's HTTP face, through curl: every
// operation of kinds in both groups, and objects stored by others.

#include "lib/backend/k8s/resources/custom_resource_client.h"

#include "api/ippool.h"
#include "api/kube_controllers_configuration.h"
#include "api/network_policy.h"
#include "lib/backend/k8s/conversion/uid.h"
#include "lib/backend/k8s/resources/custom_resource_client_testing.h"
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

namespace v3 = ::nerova::api;
using tests::k8s_apiserver::Json;
using namespace testing;
namespace meta = platform::k8s::meta;

// One kind of the table: its client, where it is stored, and what a change of `spec` and of
// `status` looks like in its record.
template <class T>
struct KindRow {
  std::string_view kind;
  // The row holds plain function pointers, so the lambdas that fill it must not capture anything.
  K8sResourceClientPtr (*make)(RestClientPtr, BackingAPIGroup);
  std::string_view resource;
  std::string namespaceName = {};  // none for a cluster-wide kind
  void (*setSpec)(T& record, const std::string& mark);
  std::string (*specOf)(const T& record);
  // Set both status functions or neither: ExerciseKind tests only setStatus for null and then
  // calls statusOf as well.
  void (*setStatus)(T& record, const std::string& mark) = nullptr;
  std::string (*statusOf)(const T& record) = nullptr;
};

// Create, get, update, status update, list, watch and delete of one kind in one group.
template <class T>
void ExerciseKind(CustomResourceClientCalls& test, const KindRow<T>& row, const Group& group) {
  // The trace names the kind and group in each failure. The fatal assertions below return from
  // this function only, so one failing kind does not keep the caller from running the next.
  SCOPED_TRACE(std::string(row.kind) + " in the " + std::string(group.name));
  const Context ctx = Context::Background();
  K8sResourceClientPtr kindClient = row.make(test.Rest(group), group.backing);
  // UpdateStatus is called through the concrete client type; the other operations go through the
  // general interface.
  auto* crClient = dynamic_cast<CustomResourceClient*>(kindClient.get());
  ASSERT_NE(crClient, nullptr);
  const model::ResourceListOptions all{.kind = std::string(row.kind)};
  // The watch opens before the first write, so its events start with the creation. They are read
  // only at the end, when the revisions to compare them with are known.
  NEROVA_ASSERT_OK_AND_ASSIGN(api::WatchPtr watch, kindClient->Watch(ctx, all, {}));

  // One foreign label and one of the project's own: both must come back from either group, though
  // the CRD group stores only the second as a native label.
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
  // The client reports the v3 API version whichever group backs the kind, so callers cannot tell
  // the groups apart by it.
  EXPECT_EQ(got->typeMeta, (meta::TypeMeta{.kind = std::string(row.kind), .apiVersion = "nerova.dev/v3"}));
  EXPECT_EQ(got->metadata.resourceVersion, created.revision);
  EXPECT_EQ(got->metadata.labels, record.metadata.labels);
  EXPECT_EQ(row.specOf(*got), "a");
  const auto stored = test.server_.Stored({group.group, group.version, std::string(row.resource)}, row.namespaceName, "one");
  ASSERT_TRUE(stored);
  const std::string storedUID = (*stored)["metadata"]["uid"];
  // The v1 group stores a converted UID and the client undoes that on reading. The other group's
  // UID is passed on as it is stored.
  if (group.backing.IsV1()) {
    NEROVA_ASSERT_OK_AND_ASSIGN(std::string converted, conversion::ConvertUID(storedUID));
    EXPECT_EQ(got->metadata.uid, converted);
  } else {
    EXPECT_EQ(got->metadata.uid, storedUID);
  }

  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair read, kindClient->Get(ctx, kv.key, ""));
  EXPECT_EQ(read.revision, created.revision);
  EXPECT_EQ(*read.value.Get<T>(), *got);

  // Starting from the created record keeps its UID and other metadata. The pair carries the
  // created revision, which is still the current one, so the update does not conflict.
  T changed = *got;
  row.setSpec(changed, "b");
  model::KVPair update = Pair(row.kind, changed, created.revision);
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair updated, kindClient->Update(ctx, update));
  EXPECT_NE(updated.revision, created.revision);
  EXPECT_EQ(row.specOf(*updated.value.Get<T>()), "b");

  // Spec and status both change in the record that is sent. Afterwards the spec must still read
  // "b" while the status reads "s", so the call wrote the status alone.
  T withStatus = *updated.value.Get<T>();
  row.setSpec(withStatus, "not written by a status update");
  if (row.setStatus) {
    row.setStatus(withStatus, "s");
  }
  model::KVPair status = Pair(row.kind, withStatus, updated.revision);
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair afterStatus, crClient->UpdateStatus(ctx, status));
  const T& final = *afterStatus.value.Get<T>();
  EXPECT_EQ(row.specOf(final), "b");
  // A kind without status must still accept the call, but its revision is not compared here, and
  // the event list at the end expects no MODIFIED for it.
  if (row.setStatus) {
    EXPECT_EQ(row.statusOf(final), "s");
    EXPECT_NE(afterStatus.revision, updated.revision);
  }

  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPairList listed, kindClient->List(ctx, all, ""));
  ASSERT_EQ(listed.kvPairs.size(), 1u);
  EXPECT_EQ(listed.kvPairs[0]->key, kv.key);
  EXPECT_EQ(*listed.kvPairs[0]->value.Get<T>(), final);
  // A list's revision is the server's latest, not that of an object in it.
  EXPECT_EQ(listed.revision, std::to_string(test.server_.ResourceVersion()));

  // The UID is given in the form the client reports, for the v1 group too, where the stored one
  // differs.
  afterStatus.uid = final.metadata.uid;
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair deleted, kindClient->DeleteKVP(ctx, afterStatus));
  // The deletion returns the last state before it, so the value still carries the revision of the
  // final record.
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
    // A deletion carries the object in oldPair; additions and modifications carry it in newPair.
    const model::KVPair& pair = event->type == api::kWatchDeleted ? *event->oldPair : *event->newPair;
    EXPECT_EQ(pair.key, kv.key);
    EXPECT_EQ(pair.value.Get<T>()->metadata.name, "one");
    seen.push_back(event->type + "@" + pair.revision);
    if (event->type == api::kWatchDeleted) {
      break;
    }
  }
  // A kind with status gives four events, ADDED, MODIFIED, MODIFIED, DELETED, and one without
  // gives three. The deletion has a revision of its own, and as nothing is written after it, that
  // is the server's latest.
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
  // The CIDR is the same for each mark, so nodeSelector alone tells which write is stored.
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
        // An absent status or condition list reads as an empty string, so the comparison with "s"
        // fails instead of an empty optional being dereferenced.
        return p.status && p.status->conditions ? p.status->conditions->at(0).reason : std::string();
      },
  };
  // With no status functions the row skips the status checks. Its namespace "ns1" is never
  // created, which the fixture's freeNamespaces option allows.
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
  // Both groups share one server. Each run deletes its object "one" before it ends, and the list
  // check counts on finding exactly one object of the kind in its group.
  for (const Group& group : {kV1, kV3}) {
    ExerciseKind(*this, pools, group);
    ExerciseKind(*this, policies, group);
    ExerciseKind(*this, controllers, group);
  }
}

// Objects stored by others: the name and the "default." prefix, no metadata annotation, and an
// object whose annotation does not decode, which a list leaves out and a watch reports.
TEST_F(CustomResourceClientCalls, ReadsObjectsStoredByOthers) {
  // Seeding goes straight to the server, past the client's conversion, so an object has a metadata
  // annotation only when json is given.
  auto seed = [&](std::string_view name, std::string_view tier, std::optional<std::string> json) {
    Json metadata{{"name", name}, {"namespace", "ns1"}, {"uid", kStoredUID}};
    if (json) {
      metadata["annotations"] = {{"nerova.dev/metadata", *json}};
    }
    ASSERT_OK(server_.Seed(kCRDPolicies, {{"metadata", metadata}, {"spec", {{"tier", tier}}}}));
  };
  // Without an annotation the name stays whole. With one that lacks a name, "default." is dropped
  // only in the default tier: "default.folded" reads as "folded", but "default.other-tier" in tier
  // "security" keeps its prefix. A name in the JSON wins, and the last annotation is not JSON at
  // all.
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
    // Key and record names are joined because they may differ: the key can be used to address the
    // stored object, while the record shows the name as its writer meant it.
    seen.push_back(pair->key.Get<model::ResourceKey>()->name + " -> " + policy.metadata.name);
  }
  // The order is by stored name, not by seeding, which began with "default.plain".
  EXPECT_EQ(seen, (std::vector<std::string>{"default.folded -> folded", "default.named -> named",
                                            "default.other-tier -> default.other-tier",
                                            "default.plain -> default.plain"}))
      << "keys keep the stored names; the broken object is left out";

  // Opened after seeding and without a revision, the watch reports the objects that already exist.
  NEROVA_ASSERT_OK_AND_ASSIGN(api::WatchPtr watch,
                              policies->Watch(ctx_, model::ResourceListOptions{.kind = "NetworkPolicy"}, {}));
  int errors = 0;
  // One read for each seeded object. The error may come at any position, and it must not end the
  // watch, since five events are required in all.
  for (int i = 0; i < 5; ++i) {
    auto event = Next(*watch);
    ASSERT_TRUE(event);
    errors += event->type == api::kWatchError;
  }
  EXPECT_EQ(errors, 1);
}

}  // namespace
}  // namespace nerova::backend::k8s::resources
