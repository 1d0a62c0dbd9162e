// The backend contract on the IPAM keys, continued: reads at an older revision, and watches of
// the handle records from the current state and from a listed revision.

#include "tests/support/backend/ipam_conformance.h"

#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/errors/errors.h"
#include "tests/support/results.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace nerova::tests::backend {

namespace model = nerova::backend::model;
namespace api = nerova::backend::api;

namespace {

using model::KVPair;
using namespace std::chrono_literals;

// How long a row waits for a watch event before it fails.
constexpr auto kEventWait = 20s;

const Context kCtx = Context::Background();

// A handle record of id with count addresses in one block.
KVPair Handle(std::string_view id, int64_t count) {
  model::IPAMHandle handle;
  handle.block = std::map<std::string, int64_t>{{"10.0.0.0/26", count}};
  return {.key = model::IPAMHandleKey{.handleID = std::string(id)}, .value = model::Value::Make(std::move(handle))};
}

// The address count of a handle pair; -1 for anything else.
int64_t CountOf(const std::optional<KVPair>& kv) {
  const auto* handle = kv ? kv->value.Get<model::IPAMHandle>() : nullptr;
  if (handle == nullptr || !handle->block || handle->block->empty()) {
    return -1;
  }
  return handle->block->begin()->second;
}

std::string IdOf(const std::optional<KVPair>& kv) {
  const auto* key = kv ? kv->key.Get<model::IPAMHandleKey>() : nullptr;
  return key != nullptr ? key->handleID : "<none>";
}

std::optional<api::WatchEvent> NextEvent(api::WatchInterface& watch) {
  auto [ctx, cancel] = stdx::context::WithTimeout(Context::Background(), kEventWait);
  return watch.ResultChan().Recv(ctx);
}

}  // namespace

// A read at the revision a record was created with: on the etcd datastore the record as it was
// then (when the backend keeps its history), on the Kubernetes datastore the current one.
TEST_P(IPAMBackendConformance, ReadsAtAnOlderRevision) {
  if (!Kubernetes() && !GetParam().keepsHistory) {
    GTEST_SKIP() << GetParam().name << " keeps no history";
  }
  KVPair kv = Handle("older-read", 1);
  NEROVA_ASSERT_OK_AND_ASSIGN(KVPair created, Backend().Create(kCtx, kv));
  KVPair changed = Handle("older-read", 2);
  changed.revision = created.revision;
  ASSERT_OK(Backend().Update(kCtx, changed));
  NEROVA_ASSERT_OK_AND_ASSIGN(KVPair got, Backend().Get(kCtx, created.key, created.revision));
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPairList listed,
                              Backend().List(kCtx, model::IPAMHandleListOptions{}, created.revision));
  const int64_t expected = Kubernetes() ? 2 : 1;
  EXPECT_EQ(CountOf(got), expected) << "Get at the create's revision";
  ASSERT_EQ(listed.kvPairs.size(), 1u);
  EXPECT_EQ(CountOf(*listed.kvPairs[0]), expected) << "List at the create's revision";
}

// A watch without a revision reports what is stored as ADDED, then each change in order; Stop
// closes the queue, and the watch reports its end once it has.
TEST_P(IPAMBackendConformance, WatchReportsTheCurrentStateThenChanges) {
  KVPair first = Handle("watch-a", 1);
  NEROVA_ASSERT_OK_AND_ASSIGN(KVPair created, Backend().Create(kCtx, first));
  auto opened = Backend().Watch(kCtx, model::IPAMHandleListOptions{}, {});
  if (!opened && errors::As<errors::ErrorOperationNotSupported>(opened.error()) != nullptr) {
    GTEST_SKIP() << GetParam().name << " serves no watches";
  }
  NEROVA_ASSERT_OK_AND_ASSIGN(api::WatchPtr watch, std::move(opened));

  auto event = NextEvent(*watch);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type, api::kWatchAdded);
  EXPECT_EQ(IdOf(event->newPair), "watch-a");

  KVPair changed = Handle("watch-a", 2);
  changed.revision = created.revision;
  NEROVA_ASSERT_OK_AND_ASSIGN(KVPair updated, Backend().Update(kCtx, changed));
  KVPair second = Handle("watch-b", 7);
  ASSERT_OK(Backend().Create(kCtx, second));
  ASSERT_OK(Backend().DeleteKVP(kCtx, updated));

  struct Expected {
    std::string_view type;
    std::string id;
    int64_t count;
  };
  for (const Expected& want : {Expected{api::kWatchModified, "watch-a", 2}, Expected{api::kWatchAdded, "watch-b", 7},
                               Expected{api::kWatchDeleted, "watch-a", -1}}) {
    SCOPED_TRACE(want.type);
    event = NextEvent(*watch);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->type, want.type);
    if (want.type == api::kWatchDeleted) {
      EXPECT_EQ(IdOf(event->oldPair), want.id);
    } else {
      EXPECT_EQ(IdOf(event->newPair), want.id);
      EXPECT_EQ(CountOf(event->newPair), want.count);
    }
  }

  watch->Stop();
  while (NextEvent(*watch)) {
  }
  for (const auto until = std::chrono::steady_clock::now() + kEventWait;
       !watch->HasTerminated() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(watch->HasTerminated());
}

// A watch from a list's revision reports only what changed after the list.
TEST_P(IPAMBackendConformance, WatchFromAListedRevisionReportsOnlyLaterChanges) {
  KVPair before = Handle("before-list", 1);
  ASSERT_OK(Backend().Create(kCtx, before));
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPairList listed, Backend().List(kCtx, model::IPAMHandleListOptions{}, ""));
  auto opened = Backend().Watch(kCtx, model::IPAMHandleListOptions{}, {.revision = listed.revision});
  if (!opened && errors::As<errors::ErrorOperationNotSupported>(opened.error()) != nullptr) {
    GTEST_SKIP() << GetParam().name << " serves no watches";
  }
  NEROVA_ASSERT_OK_AND_ASSIGN(api::WatchPtr watch, std::move(opened));
  KVPair after = Handle("after-list", 2);
  ASSERT_OK(Backend().Create(kCtx, after));
  auto event = NextEvent(*watch);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type, api::kWatchAdded);
  EXPECT_EQ(IdOf(event->newPair), "after-list") << "the listed record is not reported again";
}

}  // namespace nerova::tests::backend
