// The resource watch over the in-memory backend: event conversion, the queue of 100 with its
// stop and cancellation, the end of the backend's watch, and a failed start.

#include "lib/clientv3/client.h"
#include "lib/clientv3/client_testing.h"
#include "lib/clientv3/resources.h"

#include "api/profile.h"
#include "lib/backend/model/resource.h"
#include "lib/errors/errors.h"
#include "tests/support/backend/in_memory_client.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace nerova::clientv3 {
namespace {

using namespace std::chrono_literals;
using platform::k8s::runtime::RecordOf;
using tests::backend::Datastore;
using tests::backend::InMemoryClient;
using tests::backend::Op;

using testing::kCtx;

apiconfig::NerovaAPIConfig KubernetesConfig() {
  apiconfig::NerovaAPIConfig config;
  config.spec.datastoreType = std::string(apiconfig::kKubernetes);
  return config;
}

// The next event, waiting at most a while (a bound against hangs, not a timing assumption).
std::optional<watch::Event> Next(const watch::Interface& w) {
  auto [ctx, cancel] = stdx::context::WithTimeout(kCtx, 30s);
  return w.ResultChan().Recv(ctx);
}

// Whether the queue is closed once what it holds is read; how many events it still held.
bool DrainsToClosed(const watch::Interface& w, int* held = nullptr) {
  auto [ctx, cancel] = stdx::context::WithTimeout(kCtx, 30s);
  int n = 0;
  while (true) {
    auto received = w.ResultChan().RecvWithStatus(ctx);
    if (received.status == stdx::chans::Status::kOk) {
      ++n;
      continue;
    }
    if (held != nullptr) {
      *held = n;
    }
    return received.status == stdx::chans::Status::kClosed;
  }
}

std::string NameOf(const watch::ObjectPtr& object) {
  const auto* profile = object ? RecordOf<api::Profile>(*object) : nullptr;
  return profile != nullptr ? profile->metadata.name : "<none>";
}

class ResourceWatch : public ::testing::Test {
 protected:
  std::shared_ptr<InMemoryClient> backend_ = std::make_shared<InMemoryClient>(Datastore::kEtcdV3);
  InterfacePtr client_ = NewFromBackend(KubernetesConfig(), backend_);
};

// Added, modified and deleted reach the consumer as the kind's records with their revisions;
// an error event passes and the watch goes on; a bookmark arrives with an empty type.
TEST_F(ResourceWatch, ConvertsEvents) {
  NEROVA_ASSERT_OK_AND_ASSIGN(watch::InterfacePtr w, client_->Profiles()->Watch(kCtx, {}));
  api::Profile profile{.metadata = {.name = "p1"}};
  auto created = client_->Profiles()->Create(kCtx, profile, {});
  ASSERT_TRUE(created) << *created.error;
  api::Profile changed = *created.object;
  changed.spec.labelsToApply = stdx::sortedmap::StringMap{{"a", "b"}};
  auto updated = client_->Profiles()->Update(kCtx, changed, {});
  ASSERT_TRUE(updated) << *updated.error;
  backend_->SendWatchEvent({.type = "ERROR", .error = Error::New("scripted failure")});
  backend_->SendWatchEvent({.type = "BOOKMARK", .newPair = backend::model::KVPair{.revision = "99"}});
  ASSERT_TRUE(client_->Profiles()->Delete(kCtx, "p1", {}));
  backend_->SendWatchEvent(
      {.type = "DELETED",
       .oldPair = backend::model::KVPair{.key = backend::model::ResourceKey{.name = "gone", .kind = "Profile"},
                                         .revision = "120"}});

  auto added = Next(*w);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->type, "ADDED");
  EXPECT_EQ(NameOf(added->object), "p1");
  EXPECT_EQ(added->previous, nullptr);
  EXPECT_EQ(RecordOf<api::Profile>(*added->object)->metadata.resourceVersion, created->metadata.resourceVersion);

  auto modified = Next(*w);
  ASSERT_TRUE(modified);
  EXPECT_EQ(modified->type, "MODIFIED");
  EXPECT_EQ(NameOf(modified->object), "p1");
  EXPECT_EQ(NameOf(modified->previous), "p1");
  EXPECT_EQ(RecordOf<api::Profile>(*modified->object)->metadata.resourceVersion, updated->metadata.resourceVersion);

  auto error = Next(*w);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->type, "ERROR");
  ASSERT_TRUE(error->error);
  EXPECT_EQ(error->error->Message(), "scripted failure");

  auto bookmark = Next(*w);
  ASSERT_TRUE(bookmark);
  EXPECT_EQ(bookmark->type, "");
  EXPECT_EQ(bookmark->object, nullptr);

  auto deleted = Next(*w);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->type, "DELETED");
  EXPECT_EQ(NameOf(deleted->previous), "p1");
  EXPECT_EQ(deleted->object, nullptr);

  // A deletion without the old value gives no object rather than a broken one.
  auto bare = Next(*w);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->type, "DELETED");
  EXPECT_EQ(bare->previous, nullptr);
}

// A watch's converter passes every object of its events, old and new, before the consumer
// sees them.
TEST_F(ResourceWatch, ConverterPassesEveryObject) {
  Resources resources(backend_);
  WatcherConverter mark = [](watch::ObjectPtr object) {
    RecordOf<api::Profile>(*object)->metadata.labels["converted"] = "yes";
    return object;
  };
  NEROVA_ASSERT_OK_AND_ASSIGN(watch::InterfacePtr w, resources.Watch<api::Profile>(kCtx, {}, "Profile", mark));
  api::Profile profile{.metadata = {.name = "p1"}};
  auto created = client_->Profiles()->Create(kCtx, profile, {});
  ASSERT_TRUE(created);
  ASSERT_TRUE(client_->Profiles()->Update(kCtx, *created.object, {}));
  auto added = Next(*w);
  ASSERT_TRUE(added);
  EXPECT_EQ(RecordOf<api::Profile>(*added->object)->metadata.labels.at("converted"), "yes");
  auto modified = Next(*w);
  ASSERT_TRUE(modified);
  EXPECT_EQ(RecordOf<api::Profile>(*modified->object)->metadata.labels.at("converted"), "yes");
  EXPECT_EQ(RecordOf<api::Profile>(*modified->previous)->metadata.labels.at("converted"), "yes");
  EXPECT_FALSE(backend_->Peek(backend::model::ResourceKey{.name = "p1", .kind = "Profile"})
                   ->value.Get<api::Profile>()
                   ->metadata.labels.contains("converted"));
}

// Stop while the consumer reads nothing and the queue holds 100 events ends the task: the
// queue closes after those 100, and the event the task held is lost.
TEST_F(ResourceWatch, StopWithAFullQueue) {
  NEROVA_ASSERT_OK_AND_ASSIGN(watch::InterfacePtr w, client_->Profiles()->Watch(kCtx, {}));
  for (int i = 0; i < 105; ++i) {
    api::Profile profile{.metadata = {.name = "p" + std::to_string(i)}};
    ASSERT_TRUE(client_->Profiles()->Create(kCtx, profile, {}));
  }
  auto [waitCtx, cancelWait] = stdx::context::WithTimeout(kCtx, 30s);
  while (w->ResultChan().Len() < 100 && !waitCtx.WaitFor(1ms)) {
  }
  ASSERT_EQ(w->ResultChan().Len(), 100u);
  w->Stop();
  w->Stop();  // any number of times
  int held = 0;
  EXPECT_TRUE(DrainsToClosed(*w, &held));
  EXPECT_EQ(held, 100);
}

// Cancelling the caller's context ends the watch as Stop does, and ends the backend's watch.
TEST_F(ResourceWatch, CallerCancellationEndsIt) {
  auto [ctx, cancel] = stdx::context::WithCancel(kCtx);
  NEROVA_ASSERT_OK_AND_ASSIGN(watch::InterfacePtr w, client_->Profiles()->Watch(ctx, {}));
  EXPECT_EQ(backend_->RunningWatches(), 1);
  cancel();
  EXPECT_TRUE(DrainsToClosed(*w));
  EXPECT_EQ(backend_->RunningWatches(), 0);
}

// A backend watch whose queue closes ends the resource watch without an error event.
TEST_F(ResourceWatch, EndsWithTheBackendWatch) {
  NEROVA_ASSERT_OK_AND_ASSIGN(watch::InterfacePtr w, client_->Profiles()->Watch(kCtx, {}));
  backend_->CloseWatches();
  int held = -1;
  EXPECT_TRUE(DrainsToClosed(*w, &held));
  EXPECT_EQ(held, 0);
}

// A watch the backend cannot start is the backend's error, and leaves nothing running.
TEST_F(ResourceWatch, FailedStartLeavesNoTask) {
  const Error refused = Error::Make<errors::ErrorOperationNotSupported>("Watch", errors::AnyValue("Profile"));
  backend_->Fail({.op = Op::kWatch}, refused);
  auto w = client_->Profiles()->Watch(kCtx, {});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), refused.Message());
  EXPECT_EQ(backend_->RunningWatches(), 0);
}

// Destroying the handle of a watch whose task is blocked on a full queue stops and joins it.
TEST_F(ResourceWatch, DestroyingTheHandleJoinsTheTask) {
  for (int round = 0; round < 5; ++round) {
    NEROVA_ASSERT_OK_AND_ASSIGN(watch::InterfacePtr w, client_->Profiles()->Watch(kCtx, {}));
    for (int i = 0; i < 110; ++i) {
      api::Profile profile{.metadata = {.name = "r" + std::to_string(round) + "-" + std::to_string(i)}};
      ASSERT_TRUE(client_->Profiles()->Create(kCtx, profile, {}));
    }
    w.reset();
    EXPECT_EQ(backend_->RunningWatches(), 0);
  }
}

}  // namespace
}  // namespace nerova::clientv3
