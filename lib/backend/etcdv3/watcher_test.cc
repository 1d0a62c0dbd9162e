// Watches of the backend over a real etcd.
#include "lib/backend/etcdv3/client.h"

#include "api/profile.h"
#include "lib/backend/etcdv3/etcdv3_testing.h"
#include "lib/backend/etcdv3/watch_testing.h"
#include "lib/backend/model/resource.h"
#include "lib/errors/errors.h"
#include "platform/etcd/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace nerova::backend::etcdv3 {
namespace {

namespace v3 = ::nerova::api;
using namespace std::chrono_literals;
using testing::CountOf;
using testing::Handle;
using testing::HandleJson;
using testing::HandleKey;

// Runs watches against a live etcd and checks the events taken from their queue. The tests store
// some state, open a watch either from a revision or with none, cause changes, then take events
// one by one. Order matters throughout: an extra or missing event shifts the later ones and fails
// their checks. The fixture supplies the context, the backend and the raw access to etcd, while
// the last test starts a server of its own because it has to stop it.
class EtcdV3Watch : public testing::EtcdBackendTest {};

using watchtesting::Closes;
using watchtesting::Next;

// Turns a missing pair or a key of another kind into a marker text, so a wrong event fails the
// name comparison readably instead of reading an empty optional.
std::string NameOf(const std::optional<model::KVPair>& kv) {
  if (!kv) {
    return "<none>";
  }
  if (const auto* handle = kv->key.Get<model::IPAMHandleKey>()) {
    return handle->handleID;
  }
  if (const auto* resource = kv->key.Get<model::ResourceKey>()) {
    return resource->name;
  }
  return "<other>";
}

// From a revision, a watch reports the changes after it, each put and delete with the pairs
// its type carries and the revisions etcd gave the changes.
TEST_F(EtcdV3Watch, ReportsChangesAfterTheRevision) {
  // This put supplies the start revision and so must not be reported itself: the first event
  // expected is the change of the count from 1 to 2, not the addition of a.
  const int64_t start = PutRaw("/nerova/ipam/v2/handle/a", HandleJson(1));
  NEROVA_ASSERT_OK_AND_ASSIGN(api::WatchPtr watch, backend_->Watch(ctx_, model::IPAMHandleListOptions{},
                                                                   {.revision = std::to_string(start)}));
  // The writes need no wait for the watch to be running, since it follows from a fixed revision
  // and etcd replays what came after it.
  const int64_t modified = PutRaw("/nerova/ipam/v2/handle/a", HandleJson(2));
  const int64_t added = PutRaw("/nerova/ipam/v2/handle/b", HandleJson(3));
  // Written between b and the deletion, so an event for it would be taken where the deletion is
  // expected.
  PutRaw("/nerova/ipam/v2/other/c", HandleJson(4));
  NEROVA_ASSERT_OK_AND_ASSIGN(platform::etcd::DeleteResponse deleted,
                              raw_->DeleteRange(ctx_, platform::etcd::DeleteRequest{.key = "/nerova/ipam/v2/handle/a"}));

  auto event = Next(*watch);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type, api::kWatchModified);
  EXPECT_EQ(CountOf(*event->oldPair), 1);
  EXPECT_EQ(event->oldPair->revision, std::to_string(start));
  EXPECT_EQ(CountOf(*event->newPair), 2);
  EXPECT_EQ(event->newPair->revision, std::to_string(modified));

  event = Next(*watch);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type, api::kWatchAdded);
  EXPECT_FALSE(event->oldPair);
  EXPECT_EQ(NameOf(event->newPair), "b");
  EXPECT_EQ(event->newPair->revision, std::to_string(added));

  event = Next(*watch);
  ASSERT_TRUE(event) << "the key outside the list gives nothing";
  EXPECT_EQ(event->type, api::kWatchDeleted);
  EXPECT_FALSE(event->newPair);
  EXPECT_EQ(NameOf(event->oldPair), "a");
  // The old pair of a deletion mixes two sources: the value is the last one stored, count 2, but
  // the revision is that of the deletion. In the modification above, the old pair kept the
  // revision of its own put.
  EXPECT_EQ(CountOf(*event->oldPair), 2);
  EXPECT_EQ(event->oldPair->revision, std::to_string(deleted.revision)) << "the deletion's revision";
  EXPECT_LT(modified, deleted.revision);
}

// A watch of every profile leaves the built-in profile out of its first events, also a
// stored entry of that name, while later changes to the stored one are reported.
TEST_F(EtcdV3Watch, LeavesTheDefaultAllowProfileOutOfTheFirstEvents) {
  const std::string profiles = "/nerova/resources/v3/nerova.dev/profiles/";
  const std::string stored = R"({"kind":"Profile","apiVersion":"nerova.dev/v3","metadata":{"name":"NAME"},"spec":{}})";
  // The search is case-sensitive, so it skips the field "name" and replaces the four characters of
  // the placeholder. It works on a copy, which leaves the template intact for the next call.
  auto profileJson = [&](std::string_view name) {
    std::string json = stored;
    json.replace(json.find("NAME"), 4, name);
    return json;
  };
  // Both profiles exist before the watch opens without a revision, so they fall into its initial
  // listing, from which only web may come out.
  PutRaw(profiles + "projectnerova-default-allow", profileJson("projectnerova-default-allow"));
  PutRaw(profiles + "web", profileJson("web"));
  NEROVA_ASSERT_OK_AND_ASSIGN(api::WatchPtr watch,
                              backend_->Watch(ctx_, model::ResourceListOptions{.kind = "Profile"}, {}));
  auto event = Next(*watch);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type, api::kWatchAdded);
  EXPECT_EQ(NameOf(event->newPair), "web");

  PutRaw(profiles + "db", profileJson("db"));
  event = Next(*watch);
  ASSERT_TRUE(event);
  EXPECT_EQ(NameOf(event->newPair), "db") << "no other initial event came before the change";
  PutRaw(profiles + "projectnerova-default-allow", profileJson("projectnerova-default-allow"));
  event = Next(*watch);
  ASSERT_TRUE(event);
  // Modified, not added: the key was already stored in etcd, and being left out of the first
  // events does not change how a later put is classed.
  EXPECT_EQ(event->type, api::kWatchModified);
  EXPECT_EQ(NameOf(event->newPair), "projectnerova-default-allow");
}

// A start revision that the cluster has compacted away gives one error event, then the
// closed queue.
TEST_F(EtcdV3Watch, ACompactedStartRevisionIsOneErrorEvent) {
  const int64_t first = PutRaw("/nerova/ipam/v2/handle/a", HandleJson(1));
  PutRaw("/nerova/ipam/v2/handle/a", HandleJson(2));
  const int64_t last = PutRaw("/nerova/ipam/v2/handle/a", HandleJson(3));
  // Three puts are needed to get below the compaction. If they got revisions 5, 6 and 7, the watch
  // would have to begin at 6, which compacting at 7 has removed; with two puts it would begin
  // exactly at the compacted revision, which etcd still serves.
  Etcdctl({"compact", std::to_string(last)});
  // Opening the watch succeeds even so; the failure arrives through the queue as an event.
  NEROVA_ASSERT_OK_AND_ASSIGN(api::WatchPtr watch, backend_->Watch(ctx_, model::IPAMHandleListOptions{},
                                                                   {.revision = std::to_string(first)}));
  auto event = Next(*watch);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type, api::kWatchError);
  EXPECT_NE(errors::As<platform::etcd::CompactedError>(*event->error), nullptr) << *event->error;
  EXPECT_TRUE(Closes(*watch));
}

// A watch of a server that goes away ends with one error event and the closed queue.
TEST(EtcdV3WatchAlone, EndsWhenTheServerDies) {
  NEROVA_REQUIRE_ETCD();
  NEROVA_ASSERT_OK_AND_ASSIGN(auto server, tests::EtcdServer::Start());
  NEROVA_ASSERT_OK_AND_ASSIGN(auto backend, NewEtcdV3Client({.etcdEndpoints = server->Endpoint()}));
  const Context ctx = Context::Background();
  model::KVPair kv = Handle("a", 1);
  // Stored first so that the listing yields an event. Taking that event before the server stops
  // shows that the watch had got going, so the later error comes from losing the server and not
  // from a failed start.
  ASSERT_OK(backend->Create(ctx, kv));
  NEROVA_ASSERT_OK_AND_ASSIGN(api::WatchPtr watch, backend->Watch(ctx, model::IPAMHandleListOptions{}, {}));
  auto event = Next(*watch);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type, api::kWatchAdded);
  server->Stop();
  event = Next(*watch, 60s);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type, api::kWatchError);
  EXPECT_TRUE(Closes(*watch));
}

}  // namespace
}  // namespace nerova::backend::etcdv3
