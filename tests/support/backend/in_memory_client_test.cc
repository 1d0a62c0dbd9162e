// The in-memory backend: the IPAM contract suite in both datastore modes, then its knobs
// (faults, hooks, crashes), its counters and the behaviours the suite does not reach.

#include "tests/support/backend/in_memory_client.h"

#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/errors/errors.h"
#include "lib/net/ip.h"
#include "lib/net/prefix.h"
#include "tests/support/backend/ipam_conformance.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace nerova::tests::backend {

namespace model = nerova::backend::model;
namespace api = nerova::backend::api;

namespace {

using model::KVPair;

IPAMConformanceBackend InMemory(Datastore datastore) {
  return {.name = "inmemory_" + std::string(DatastoreName(datastore)),
          .datastore = datastore,
          .make = [datastore]() -> Result<api::ClientSharedPtr> { return std::make_shared<InMemoryClient>(datastore); }};
}

INSTANTIATE_TEST_SUITE_P(InMemory, IPAMBackendConformance,
                         ::testing::Values(InMemory(Datastore::kEtcdV3), InMemory(Datastore::kKubernetes)),
                         ConformanceName);

const Context kCtx = Context::Background();

model::BlockAffinityKey AffinityKey(std::string_view host) {
  return {.cidr = net::PrefixFromIPNet(net::MustParseCIDR("10.0.0.0/26")), .host = std::string(host), .affinityType = "host"};
}

KVPair AffinityPair(std::string_view host, std::string_view state) {
  return {.key = AffinityKey(host), .value = model::Value::Make(model::BlockAffinity{.state = std::string(state)})};
}

std::string State(const KVPair& kv) { return kv.value.Get<model::BlockAffinity>()->state; }

class InMemoryClientModes : public ::testing::TestWithParam<Datastore> {
 protected:
  InMemoryClient backend_{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Modes, InMemoryClientModes, ::testing::Values(Datastore::kEtcdV3, Datastore::kKubernetes),
                         [](const auto& info) { return std::string(DatastoreName(info.param)); });

// A fault lets its skipped calls pass, fails the next ones it covers with its error (writing
// nothing), then lets calls pass again; every call is counted.
TEST_P(InMemoryClientModes, FaultsSkipThenFail) {
  KVPair kv = AffinityPair("node-a", "pending");
  NEROVA_ASSERT_OK_AND_ASSIGN(KVPair stored, backend_.Create(kCtx, kv));
  const Error injected = Error::New("injected");
  backend_.Fail({.op = Op::kUpdate, .keyType = KeyTypeOf<model::BlockAffinityKey>(), .skip = 1, .times = 2}, injected);
  std::vector<bool> outcomes;
  for (int i = 0; i < 4; ++i) {
    KVPair next = stored;
    next.value = model::Value::Make(model::BlockAffinity{.state = "confirmed"});
    Result<KVPair> r = backend_.Update(kCtx, next);
    outcomes.push_back(r.ok());
    if (r) {
      stored = *r;
    } else {
      EXPECT_TRUE(Is(r.error(), injected));
    }
  }
  EXPECT_EQ(outcomes, (std::vector<bool>{true, false, false, true}));
  EXPECT_EQ(backend_.Calls({.op = Op::kUpdate}), 4);
  EXPECT_EQ(backend_.Calls({.op = Op::kUpdate, .keyType = KeyTypeOf<model::BlockKey>()}), 0);
  EXPECT_EQ(backend_.Writes().size(), 3u) << "the create and two updates";
}

// A hook runs a foreign write just before the call it matches, which then meets the newer
// revision: the exact interleaving of a race, counted as a conflict.
TEST_P(InMemoryClientModes, HookInterleavesAForeignWrite) {
  KVPair kv = AffinityPair("node-a", "pending");
  NEROVA_ASSERT_OK_AND_ASSIGN(KVPair read, backend_.Create(kCtx, kv));
  backend_.Before({.op = Op::kUpdate, .key = model::Key(AffinityKey("node-a"))},
                  [&] { backend_.Put(AffinityPair("node-a", "pendingDeletion")); });
  KVPair mine = read;
  mine.value = model::Value::Make(model::BlockAffinity{.state = "confirmed"});
  Result<KVPair> r = backend_.Update(kCtx, mine);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(errors::As<errors::ErrorResourceUpdateConflict>(r.error()), nullptr);
  EXPECT_EQ(backend_.Conflicts({.op = Op::kUpdate}), 1);
  EXPECT_EQ(State(*backend_.Peek(AffinityKey("node-a"))), "pendingDeletion");
}

// After the given number of writes every call fails, reads included, until a restart; the
// entries written before the crash stay.
TEST_P(InMemoryClientModes, CrashAfterWrites) {
  backend_.CrashAfterWrites(2);
  for (std::string_view host : {"a", "b"}) {
    KVPair kv = AffinityPair(host, "pending");
    ASSERT_OK(backend_.Create(kCtx, kv));
  }
  EXPECT_TRUE(backend_.Crashed());
  KVPair third = AffinityPair("c", "pending");
  Result<KVPair> lost = backend_.Create(kCtx, third);
  ASSERT_FALSE(lost.ok());
  EXPECT_NE(errors::As<errors::ErrorDatastoreError>(lost.error()), nullptr);
  EXPECT_FALSE(backend_.Get(kCtx, AffinityKey("a"), "").ok());
  backend_.Restart();
  EXPECT_OK(backend_.Get(kCtx, AffinityKey("a"), ""));
  EXPECT_FALSE(backend_.Peek(AffinityKey("c")).has_value());
  EXPECT_EQ(backend_.Size(), 2u);
}

// Every read decodes the stored bytes afresh: readers never share a value.
TEST_P(InMemoryClientModes, ReadsDecodeAfresh) {
  backend_.Put(AffinityPair("node-a", "confirmed"));
  const int64_t before = backend_.BytesDecoded();
  NEROVA_ASSERT_OK_AND_ASSIGN(KVPair first, backend_.Get(kCtx, AffinityKey("node-a"), ""));
  NEROVA_ASSERT_OK_AND_ASSIGN(KVPair second, backend_.Get(kCtx, AffinityKey("node-a"), ""));
  EXPECT_FALSE(first.value.SameAs(second.value));
  EXPECT_GT(backend_.BytesDecoded(), before);
}

// What differs between the modes beyond the contract suite: empty and zero revisions on
// update, handle IDs that differ in case only, and whether a write hands the caller's pair its
// new revision.
TEST_P(InMemoryClientModes, ModeDifferences) {
  const bool k8s = GetParam() == Datastore::kKubernetes;

  KVPair noRevision = AffinityPair("node-a", "pending");
  Result<KVPair> r = backend_.Update(kCtx, noRevision);
  ASSERT_FALSE(r.ok());
  if (k8s) {
    EXPECT_NE(errors::As<errors::ErrorResourceDoesNotExist>(r.error()), nullptr);
  } else {
    EXPECT_NE(errors::As<errors::ErrorValidation>(r.error()), nullptr);
  }

  KVPair zero = AffinityPair("node-a", "pending");
  zero.revision = "0";
  EXPECT_EQ(backend_.Update(kCtx, zero).ok(), !k8s) << "revision 0 creates on etcd only";

  KVPair upper{.key = model::IPAMHandleKey{.handleID = "Net.ABC"}, .value = model::Value::Make(model::IPAMHandle{})};
  ASSERT_OK(backend_.Create(kCtx, upper));
  EXPECT_EQ(upper.revision.empty(), k8s) << "etcd hands the caller's pair its revision";
  KVPair lower{.key = model::IPAMHandleKey{.handleID = "net.abc"}, .value = model::Value::Make(model::IPAMHandle{})};
  EXPECT_EQ(backend_.Create(kCtx, lower).ok(), !k8s) << "one Kubernetes object per lower-cased handle ID";

  if (k8s) {
    NEROVA_ASSERT_OK_AND_ASSIGN(KVPair stored, backend_.Get(kCtx, upper.key, ""));
    KVPair blind = stored;
    blind.revision.clear();
    Result<KVPair> written = backend_.Update(kCtx, blind);
    ASSERT_FALSE(written.ok());
    EXPECT_NE(errors::As<errors::ErrorResourceUpdateConflict>(written.error()), nullptr);
  }
}

// On the Kubernetes datastore DeleteKVP of an affinity first stores it marked (the caller's pair
// gets the marked copy) and then deletes it; a crash between the two leaves the mark, and the
// next read finishes the deletion.
// The events a watch has queued, as "<type> <host>@<revision>", until nothing more is queued.
std::vector<std::string> Drain(api::WatchInterface& watch) {
  std::vector<std::string> out;
  for (;;) {
    auto event = watch.ResultChan().TryRecv();
    if (!event) {
      return out;
    }
    if (event->type == api::kWatchError) {
      out.push_back("ERROR " + event->error->Message());
      continue;
    }
    const std::optional<KVPair>& pair = event->newPair ? event->newPair : event->oldPair;
    const auto* key = pair->key.Get<model::BlockAffinityKey>();
    out.push_back(event->type + " " + (key ? key->host : "") + "@" + pair->revision);
  }
}

// A watch from a revision first replays the later changes, deletions with revisions of their
// own; after a compaction, one from before it gets an "Expired" error and ends.
TEST_P(InMemoryClientModes, WatchReplaysHistoryUntilCompacted) {
  const model::ListInterface affinities = model::BlockAffinityListOptions{};
  backend_.Put(AffinityPair("a", "pending"));                     // 1
  const std::string from = std::to_string(backend_.Revision());
  backend_.Put(AffinityPair("b", "pending"));                     // 2
  backend_.Put(AffinityPair("a", "confirmed"));                   // 3
  ASSERT_TRUE(backend_.Erase(AffinityKey("b")));                  // 4
  EXPECT_EQ(backend_.Revision(), 4);
  NEROVA_ASSERT_OK_AND_ASSIGN(api::WatchPtr replaying, backend_.Watch(kCtx, affinities, {.revision = from}));
  EXPECT_EQ(Drain(*replaying), (std::vector<std::string>{"ADDED b@2", "MODIFIED a@3", "DELETED b@2"}));

  backend_.Compact(3);
  NEROVA_ASSERT_OK_AND_ASSIGN(api::WatchPtr recent, backend_.Watch(kCtx, affinities, {.revision = "3"}));
  EXPECT_EQ(Drain(*recent), (std::vector<std::string>{"DELETED b@2"}));
  NEROVA_ASSERT_OK_AND_ASSIGN(api::WatchPtr expired, backend_.Watch(kCtx, affinities, {.revision = from}));
  EXPECT_EQ(Drain(*expired), (std::vector<std::string>{"ERROR too old resource version: 1 (4)"}));
  EXPECT_TRUE(expired->HasTerminated());
  EXPECT_EQ(backend_.RunningWatches(), 2);

  // Bookmarks reach the watches that asked for them, at the current revision.
  NEROVA_ASSERT_OK_AND_ASSIGN(api::WatchPtr marked,
                              backend_.Watch(kCtx, affinities, {.revision = "4", .allowWatchBookmarks = true}));
  backend_.SendBookmark();
  auto bookmark = marked->ResultChan().TryRecv();
  ASSERT_TRUE(bookmark);
  EXPECT_EQ(bookmark->type, api::kWatchBookmark);
  EXPECT_EQ(bookmark->newPair->revision, "4");
  EXPECT_TRUE(Drain(*recent).empty());
}

// Scripted list revisions answer the matching lists, then the real revision returns.
TEST_P(InMemoryClientModes, ListRevisionAnswersTheScriptedRevision) {
  const model::ListInterface affinities = model::BlockAffinityListOptions{};
  backend_.Put(AffinityPair("a", "pending"));
  backend_.ListRevision({.times = 2}, "0");
  for (const char* want : {"0", "0", "1"}) {
    NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPairList listed, backend_.List(kCtx, affinities, ""));
    EXPECT_EQ(listed.revision, want);
    EXPECT_EQ(listed.kvPairs.size(), 1u);
  }
}

TEST(InMemoryClient, KubernetesDeletesByMarkingFirst) {
  InMemoryClient backend(Datastore::kKubernetes);
  KVPair kv = AffinityPair("node-a", "pendingDeletion");
  NEROVA_ASSERT_OK_AND_ASSIGN(KVPair stored, backend.Create(kCtx, kv));
  backend.CrashAfterWrites(1);
  KVPair mine = stored;
  EXPECT_FALSE(backend.DeleteKVP(kCtx, mine).ok());
  EXPECT_TRUE(mine.value.Get<model::BlockAffinity>()->deleted) << "the caller's pair holds the marked copy";
  EXPECT_FALSE(stored.value.Get<model::BlockAffinity>()->deleted) << "the shared value itself is unchanged";
  backend.Restart();
  std::optional<KVPair> left = backend.Peek(AffinityKey("node-a"));
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(left->value.Get<model::BlockAffinity>()->deleted);

  Result<KVPair> read = backend.Get(kCtx, AffinityKey("node-a"), "");
  ASSERT_FALSE(read.ok());
  EXPECT_NE(errors::As<errors::ErrorResourceDoesNotExist>(read.error()), nullptr);
  EXPECT_FALSE(backend.Peek(AffinityKey("node-a")).has_value());
  const std::vector<WriteRecord> writes = backend.Writes();
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_FALSE(writes[1].deleted) << "the mark";
  EXPECT_TRUE(writes[3].deleted) << "the reader's deletion";
}

}  // namespace
}  // namespace nerova::tests::backend
