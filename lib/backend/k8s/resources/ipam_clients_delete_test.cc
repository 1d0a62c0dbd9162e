// The IPAM key-space clients' deletions in two writes against the test API server's HTTP face,
// through curl, in both backing groups: a deletion that stopped after its mark, and a stale UID.

#include "lib/backend/k8s/resources/ipam_clients.h"
#include "lib/backend/k8s/resources/ipam_clients_testing.h"

// The model's headers name the API records as api::, so they come before lib/backend/api.
#include "lib/backend/model/block.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"

#include "api/ipam.h"
#include "lib/errors/errors.h"
#include "lib/net/ip.h"
#include "lib/net/prefix.h"
#include "lib/std/context/context.h"
#include "platform/k8s/client/clientset.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace nerova::backend::k8s::resources {
namespace {

namespace v3 = ::nerova::api;
using namespace testing;

// A mark-then-delete whose DELETE fails leaves the marked object: the v1 affinity List hides it,
// block List and Watch and handle List show it, and Get finishes the deletion and reports that
// it does not exist; a second Get gives the server's not-found.
TEST_P(IPAMClients, DeleteThatStoppedAfterTheMark) {
  K8sResourceClientPtr affinities = NewBlockAffinityClientV1(Rest(), G().backing);
  K8sResourceClientPtr blocks = NewIPAMBlockClient(Rest(), G().backing);
  K8sResourceClientPtr handles = NewIPAMHandleClient(Rest(), G().backing);
  std::vector<TwoWriteRow> rows = TwoWriteRows(*affinities, *blocks, *handles);
  NEROVA_ASSERT_OK_AND_ASSIGN(api::WatchPtr blockWatch, blocks->Watch(ctx_, model::BlockListOptions{}, {}));
  for (TwoWriteRow& row : rows) {
    SCOPED_TRACE(row.name);
    NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair created, row.client->Create(ctx_, row.kv));
    server_.FailNext({.verb = "delete", .resource = row.resource}, {.code = 500, .message = "disk on fire"});
    EXPECT_FALSE(row.client->DeleteKVP(ctx_, created).ok());
    ASSERT_EQ(server_.StoredAll(Id(row.resource)).size(), 1u) << "the marked object stays";
  }
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPairList listedAffinities,
                              affinities->List(ctx_, model::BlockAffinityListOptions{}, ""));
  EXPECT_TRUE(listedAffinities.kvPairs.empty());
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPairList listedBlocks, blocks->List(ctx_, model::BlockListOptions{}, ""));
  ASSERT_EQ(listedBlocks.kvPairs.size(), 1u);
  EXPECT_TRUE(listedBlocks.kvPairs[0]->value.Get<model::AllocationBlock>()->IsDeleted());
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPairList listedHandles, handles->List(ctx_, model::IPAMHandleListOptions{}, ""));
  ASSERT_EQ(listedHandles.kvPairs.size(), 1u);
  EXPECT_TRUE(listedHandles.kvPairs[0]->value.Get<model::IPAMHandle>()->deleted);
  std::optional<api::WatchEvent> added = Next(*blockWatch);
  std::optional<api::WatchEvent> marked = Next(*blockWatch);
  ASSERT_TRUE(added && marked && marked->newPair);
  EXPECT_EQ(marked->type, "MODIFIED");
  EXPECT_TRUE(marked->newPair->value.Get<model::AllocationBlock>()->IsDeleted());

  for (TwoWriteRow& row : rows) {
    SCOPED_TRACE(row.name);
    Result<model::KVPair> first = row.client->Get(ctx_, row.kv.key, "");
    ASSERT_TRUE(FailsWith<errors::ErrorResourceDoesNotExist>(first)) << ErrorText(first);
    EXPECT_NE(ErrorText(first).find(row.wasDeleted), std::string::npos) << ErrorText(first);
    EXPECT_TRUE(server_.StoredAll(Id(row.resource)).empty()) << "the read finished the deletion";
    Result<model::KVPair> second = row.client->Get(ctx_, row.kv.key, "");
    EXPECT_TRUE(FailsWith<errors::ErrorResourceDoesNotExist>(second));
    EXPECT_EQ(ErrorText(second).find(row.wasDeleted), std::string::npos) << "the server's not-found";
  }
}

// The delete of a two-write deletion carries the UID read: an object deleted and created again
// between the mark and the delete is refused as not existing and left alone.
// The caller's pair holds the marked copy, with the UID read: an object deleted and created
// again between the mark and the delete is refused as not existing and left alone. A pair
// without UID deletes whatever object is there.
TEST_P(IPAMClients, StaleUIDNeverDeletesTheNewObject) {
  K8sResourceClientPtr affinities = NewBlockAffinityClientV1(Rest(), G().backing);
  K8sResourceClientPtr blocks = NewIPAMBlockClient(Rest(), G().backing);
  K8sResourceClientPtr handles = NewIPAMHandleClient(Rest(), G().backing);
  std::vector<TwoWriteRow> rows = TwoWriteRows(*affinities, *blocks, *handles);
  auto marked = [](const model::Value& value) {
    if (const auto* a = value.Get<model::BlockAffinity>()) {
      return a->deleted;
    }
    if (const auto* b = value.Get<model::AllocationBlock>()) {
      return b->IsDeleted();
    }
    return value.Get<model::IPAMHandle>() != nullptr && value.Get<model::IPAMHandle>()->deleted;
  };
  for (TwoWriteRow& row : rows) {
    SCOPED_TRACE(row.name);
    NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair created, row.client->Create(ctx_, row.kv));
    ASSERT_TRUE(created.uid.has_value());
    std::string newUid;
    auto createAgain = [&] {
      std::optional<Json> object = Stored(row.resource, row.objectName);
      ASSERT_TRUE(object.has_value());
      ASSERT_TRUE(server_.Remove(Id(row.resource), "", row.objectName));
      (*object)["metadata"].erase("uid");
      (*object)["metadata"].erase("resourceVersion");
      NEROVA_ASSERT_OK_AND_ASSIGN(Json seeded, server_.Seed(Id(row.resource), *object));
      newUid = seeded["metadata"]["uid"];
    };
    server_.BeforeNext({.verb = "delete", .resource = row.resource, .name = row.objectName}, createAgain);
    const model::Value given = created.value;
    Result<model::KVPair> deleted = row.client->DeleteKVP(ctx_, created);
    EXPECT_TRUE(FailsWith<errors::ErrorResourceDoesNotExist>(deleted)) << ErrorText(deleted);
    EXPECT_TRUE(marked(created.value)) << "the caller's pair holds the marked copy";
    EXPECT_FALSE(marked(given)) << "the value given was changed in place";
    std::optional<Json> kept = Stored(row.resource, row.objectName);
    ASSERT_TRUE(kept.has_value()) << "the stale UID deleted the new object";
    EXPECT_EQ((*kept)["metadata"]["uid"], newUid);

    ASSERT_TRUE(server_.Remove(Id(row.resource), "", row.objectName));
    NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair read, row.client->Create(ctx_, row.kv));
    read.uid.reset();
    server_.BeforeNext({.verb = "delete", .resource = row.resource, .name = row.objectName}, createAgain);
    EXPECT_OK(row.client->DeleteKVP(ctx_, read));
    EXPECT_FALSE(Stored(row.resource, row.objectName).has_value()) << "a pair without UID deletes unconditionally";
  }
}

}  // namespace
}  // namespace nerova::backend::k8s::resources
