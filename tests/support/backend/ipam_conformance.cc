// The backend contract on the IPAM keys. Each row runs on a fresh client and checks the
// outcome the address-management engine relies on: typed errors, compare-and-swap on the
// stored revision, the lists it makes, and the documented differences between datastores.

#include "tests/support/backend/ipam_conformance.h"

#include "lib/backend/model/block.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/errors/errors.h"
#include "lib/net/ip.h"
#include "lib/net/prefix.h"
#include "tests/support/results.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace nerova::tests::backend {

namespace model = nerova::backend::model;
namespace api = nerova::backend::api;

void PrintTo(const IPAMConformanceBackend& backend, std::ostream* out) { *out << backend.name; }

std::string ConformanceName(const ::testing::TestParamInfo<IPAMConformanceBackend>& info) { return info.param.name; }

void IPAMBackendConformance::SetUp() {
  ASSERT_TRUE(GetParam().make) << "the backend " << GetParam().name << " has no maker";
  auto made = GetParam().make();
  if (IsSkipped()) {
    return;  // the maker found its server missing
  }
  NEROVA_ASSERT_OK_AND_ASSIGN(client_, std::move(made));
  ASSERT_NE(client_, nullptr);
}

namespace {

using model::KVPair;

net::Prefix Prefix(std::string_view cidr) { return net::PrefixFromIPNet(net::MustParseCIDR(cidr)); }

model::AllocationBlock Block(std::string_view cidr, int ordinals, uint64_t sequenceNumber) {
  model::AllocationBlock block;
  block.cidr = std::string(cidr);
  block.affinity = "host:node-a";
  block.allocations = std::vector<std::optional<int64_t>>(static_cast<size_t>(ordinals));
  block.unallocated = std::vector<int64_t>();
  for (int i = 0; i < ordinals; ++i) {
    block.unallocated->push_back(i);
  }
  block.attributes = std::vector<model::AllocationAttribute>();
  block.sequenceNumber = sequenceNumber;
  return block;
}

model::BlockAffinity Affinity(std::string_view state, bool deleted = false) {
  return {.state = std::string(state), .deleted = deleted};
}

model::IPAMHandle Handle(int64_t count) {
  model::IPAMHandle handle;
  handle.block = std::map<std::string, int64_t>{{"10.0.0.0/26", count}};
  return handle;
}

model::IPAMConfig Config(int64_t maxBlocks) {
  model::IPAMConfig config;
  config.strictAffinity = true;
  config.autoAllocateBlocks = true;
  config.maxBlocksPerHost = maxBlocks;
  return config;
}

// One record kind of the IPAM key space: its key and two values that differ.
struct Kind {
  std::string_view name;
  model::Key key;
  model::Value first;
  model::Value second;
  // What the engine compares of a value read back.
  std::function<bool(const model::Value&, const model::Value&)> same;
};

template <class T>
bool SameAs(const model::Value& a, const model::Value& b) {
  return a.Get<T>() != nullptr && b.Get<T>() != nullptr && *a.Get<T>() == *b.Get<T>();
}

bool SameHandle(const model::Value& a, const model::Value& b) {
  // The stored handle carries its ID in the key only; the backends differ in what the value's
  // own ID reads back as.
  const auto* x = a.Get<model::IPAMHandle>();
  const auto* y = b.Get<model::IPAMHandle>();
  return x != nullptr && y != nullptr && x->block == y->block && x->deleted == y->deleted;
}

std::vector<Kind> Kinds() {
  return {
      {"block", model::BlockKey{.cidr = Prefix("10.0.0.0/26")}, model::Value::Make(Block("10.0.0.0/26", 64, 1)),
       model::Value::Make(Block("10.0.0.0/26", 64, 2)), SameAs<model::AllocationBlock>},
      {"affinity", model::BlockAffinityKey{.cidr = Prefix("10.0.0.0/26"), .host = "node-a", .affinityType = "host"},
       model::Value::Make(Affinity("pending")), model::Value::Make(Affinity("confirmed")), SameAs<model::BlockAffinity>},
      {"handle", model::IPAMHandleKey{.handleID = "k8s-pod-network.abc"}, model::Value::Make(Handle(1)),
       model::Value::Make(Handle(2)), SameHandle},
      {"config", model::IPAMConfigKey{}, model::Value::Make(Config(0)), model::Value::Make(Config(4)),
       SameAs<model::IPAMConfig>},
  };
}

template <class E, class T>
bool FailsWith(const Result<T>& r) {
  return !r && errors::As<E>(r.error()) != nullptr;
}

const Context kCtx = Context::Background();

// kind's record created with its first value, then updated to its second; both pairs.
void CreateThenUpdate(api::Client& client, const Kind& kind, KVPair& created, KVPair& updated) {
  KVPair kv{.key = kind.key, .value = kind.first};
  NEROVA_ASSERT_OK_AND_ASSIGN(created, client.Create(kCtx, kv));
  KVPair change = created;
  change.value = kind.second;
  NEROVA_ASSERT_OK_AND_ASSIGN(updated, client.Update(kCtx, change));
}

}  // namespace

// A created record reads back with its value and revision; a second create of the key fails
// with already-exists and leaves the record alone.
TEST_P(IPAMBackendConformance, CreateThenGetAndCreateAgain) {
  for (const Kind& kind : Kinds()) {
    SCOPED_TRACE(kind.name);
    KVPair kv{.key = kind.key, .value = kind.first};
    NEROVA_ASSERT_OK_AND_ASSIGN(KVPair created, Backend().Create(kCtx, kv));
    EXPECT_FALSE(created.revision.empty());
    EXPECT_TRUE(kind.same(created.value, kind.first));
    NEROVA_ASSERT_OK_AND_ASSIGN(KVPair got, Backend().Get(kCtx, kind.key, ""));
    EXPECT_EQ(got.revision, created.revision);
    EXPECT_TRUE(kind.same(got.value, kind.first));

    KVPair again{.key = kind.key, .value = kind.second};
    EXPECT_TRUE(FailsWith<errors::ErrorResourceAlreadyExists>(Backend().Create(kCtx, again)));
    NEROVA_ASSERT_OK_AND_ASSIGN(KVPair kept, Backend().Get(kCtx, kind.key, ""));
    EXPECT_TRUE(kind.same(kept.value, kind.first)) << "a refused create changed the record";
  }
}

// Update is a compare-and-swap on the revision read: the current one wins and moves the
// revision on, a stale one is a conflict that writes nothing, and a record that was never
// stored does not exist.
TEST_P(IPAMBackendConformance, UpdateIsCompareAndSwap) {
  for (const Kind& kind : Kinds()) {
    SCOPED_TRACE(kind.name);
    KVPair created, updated;
    CreateThenUpdate(Backend(), kind, created, updated);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_NE(updated.revision, created.revision);
    EXPECT_TRUE(kind.same(updated.value, kind.second));

    KVPair stale = created;
    stale.value = kind.first;
    EXPECT_TRUE(FailsWith<errors::ErrorResourceUpdateConflict>(Backend().Update(kCtx, stale)));
    NEROVA_ASSERT_OK_AND_ASSIGN(KVPair got, Backend().Get(kCtx, kind.key, ""));
    EXPECT_EQ(got.revision, updated.revision);
    EXPECT_TRUE(kind.same(got.value, kind.second));
  }
  KVPair never{.key = model::BlockKey{.cidr = Prefix("10.9.0.0/26")},
               .value = model::Value::Make(Block("10.9.0.0/26", 64, 1)),
               .revision = "12345"};
  EXPECT_TRUE(FailsWith<errors::ErrorResourceDoesNotExist>(Backend().Update(kCtx, never)));
}

// Of several writers that read the same revision, exactly one update wins.
TEST_P(IPAMBackendConformance, RacingUpdatesHaveOneWinner) {
  const Kind kind = Kinds()[0];
  KVPair kv{.key = kind.key, .value = kind.first};
  NEROVA_ASSERT_OK_AND_ASSIGN(KVPair created, Backend().Create(kCtx, kv));
  constexpr int kWriters = 8;
  std::atomic<int> won{0};
  std::atomic<int> conflicts{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      KVPair mine = created;
      mine.value = model::Value::Make(Block("10.0.0.0/26", 64, 100 + static_cast<uint64_t>(i)));
      Result<KVPair> r = Backend().Update(kCtx, mine);
      if (r) {
        ++won;
      } else if (errors::As<errors::ErrorResourceUpdateConflict>(r.error()) != nullptr) {
        ++conflicts;
      }
    });
  }
  for (std::thread& t : writers) {
    t.join();
  }
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(conflicts.load(), kWriters - 1);
}

// DeleteKVP at the revision read removes the record; afterwards it does not exist. A stale
// revision is refused, except for the configuration on the Kubernetes datastore, which deletes
// it whatever the revision.
TEST_P(IPAMBackendConformance, DeleteKVPAtTheRevisionRead) {
  for (const Kind& kind : Kinds()) {
    SCOPED_TRACE(kind.name);
    KVPair created, updated;
    CreateThenUpdate(Backend(), kind, created, updated);
    ASSERT_FALSE(HasFatalFailure());

    KVPair stale = created;
    Result<KVPair> staleDelete = Backend().DeleteKVP(kCtx, stale);
    const bool staleDeletes = Kubernetes() && kind.name == "config";
    if (staleDeletes) {
      EXPECT_OK(staleDelete);
    } else {
      EXPECT_TRUE(FailsWith<errors::ErrorResourceUpdateConflict>(staleDelete)) << "a stale revision deleted the record";
      KVPair current = updated;
      EXPECT_OK(Backend().DeleteKVP(kCtx, current));
    }
    EXPECT_TRUE(FailsWith<errors::ErrorResourceDoesNotExist>(Backend().Get(kCtx, kind.key, "")));
    KVPair gone = updated;
    EXPECT_TRUE(FailsWith<errors::ErrorResourceDoesNotExist>(Backend().DeleteKVP(kCtx, gone)));
  }
}

// Delete by key: the etcd datastore deletes any record, checking a revision when one is given;
// the Kubernetes datastore refuses it for blocks, affinities and handles (only DeleteKVP
// deletes them) and deletes the configuration without looking at the revision.
TEST_P(IPAMBackendConformance, DeleteByKey) {
  for (const Kind& kind : Kinds()) {
    SCOPED_TRACE(kind.name);
    KVPair created, updated;
    CreateThenUpdate(Backend(), kind, created, updated);
    ASSERT_FALSE(HasFatalFailure());

    Result<KVPair> stale = Backend().Delete(kCtx, kind.key, created.revision);
    if (!Kubernetes()) {
      EXPECT_TRUE(FailsWith<errors::ErrorResourceUpdateConflict>(stale));
      EXPECT_OK(Backend().Delete(kCtx, kind.key, ""));
    } else if (kind.name == "config") {
      EXPECT_OK(stale);
    } else {
      EXPECT_TRUE(FailsWith<errors::ErrorOperationNotSupported>(stale));
      EXPECT_OK(Backend().Get(kCtx, kind.key, "")) << "a refused delete removed the record";
      continue;
    }
    EXPECT_TRUE(FailsWith<errors::ErrorResourceDoesNotExist>(Backend().Get(kCtx, kind.key, "")));
    EXPECT_TRUE(FailsWith<errors::ErrorResourceDoesNotExist>(Backend().Delete(kCtx, kind.key, "")));
  }
}

// Apply creates an absent record and replaces one at its current revision; over a stored record
// without a revision, the etcd datastore replaces it and the Kubernetes datastore reports a
// conflict.
TEST_P(IPAMBackendConformance, ApplyCreatesOrReplaces) {
  const model::Key key = model::IPAMConfigKey{};
  KVPair first{.key = key, .value = model::Value::Make(Config(0))};
  NEROVA_ASSERT_OK_AND_ASSIGN(KVPair created, Backend().Apply(kCtx, first));
  KVPair atRevision{.key = key, .value = model::Value::Make(Config(2)), .revision = created.revision};
  NEROVA_ASSERT_OK_AND_ASSIGN(KVPair replaced, Backend().Apply(kCtx, atRevision));
  EXPECT_EQ(replaced.value.Get<model::IPAMConfig>()->maxBlocksPerHost, 2);

  KVPair blind{.key = key, .value = model::Value::Make(Config(3))};
  Result<KVPair> applied = Backend().Apply(kCtx, blind);
  NEROVA_ASSERT_OK_AND_ASSIGN(KVPair now, Backend().Get(kCtx, key, ""));
  if (Kubernetes()) {
    EXPECT_TRUE(FailsWith<errors::ErrorResourceUpdateConflict>(applied));
    EXPECT_EQ(now.value.Get<model::IPAMConfig>()->maxBlocksPerHost, 2);
  } else {
    EXPECT_OK(applied);
    EXPECT_EQ(now.value.Get<model::IPAMConfig>()->maxBlocksPerHost, 3);
  }
}

// Blocks list by IP version on the etcd datastore; the Kubernetes datastore lists every block
// whatever the version asked for. A list without a version has all of them.
TEST_P(IPAMBackendConformance, ListsBlocks) {
  for (std::string_view cidr : {"10.0.0.0/26", "10.0.0.64/26", "fd00::/122"}) {
    KVPair kv{.key = model::BlockKey{.cidr = Prefix(cidr)}, .value = model::Value::Make(Block(cidr, 64, 1))};
    ASSERT_OK(Backend().Create(kCtx, kv));
  }
  struct Row {
    int ipVersion;
    size_t etcd;
    size_t kubernetes;
  };
  for (const Row& row : {Row{0, 3, 3}, Row{4, 2, 3}, Row{6, 1, 3}}) {
    SCOPED_TRACE(row.ipVersion);
    NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPairList listed,
                                Backend().List(kCtx, model::BlockListOptions{.ipVersion = row.ipVersion}, ""));
    EXPECT_EQ(listed.kvPairs.size(), Kubernetes() ? row.kubernetes : row.etcd);
    for (const auto& kv : listed.kvPairs) {
      ASSERT_NE(kv->key.Get<model::BlockKey>(), nullptr);
      ASSERT_NE(kv->value.Get<model::AllocationBlock>(), nullptr);
      EXPECT_EQ(net::PrefixFromIPNet(net::MustParseCIDR(kv->value.Get<model::AllocationBlock>()->cidr)),
                kv->key.Get<model::BlockKey>()->cidr.Masked());
    }
  }
}

// Affinities list by host, type and IP version. Options without a type list only "host"
// affinities on the etcd datastore and every type on the Kubernetes datastore.
TEST_P(IPAMBackendConformance, ListsAffinities) {
  struct Stored {
    std::string_view cidr, host, type;
  };
  for (const Stored& s : {Stored{"10.0.0.0/26", "node-a", "host"}, Stored{"fd00::/122", "node-a", "host"},
                          Stored{"10.0.0.64/26", "node-b", "host"}, Stored{"10.0.1.0/26", "load-balancer", "virtual"}}) {
    KVPair kv{.key = model::BlockAffinityKey{.cidr = Prefix(s.cidr), .host = std::string(s.host),
                                             .affinityType = std::string(s.type)},
              .value = model::Value::Make(Affinity("confirmed"))};
    ASSERT_OK(Backend().Create(kCtx, kv));
  }
  struct Row {
    model::BlockAffinityListOptions options;
    size_t etcd;
    size_t kubernetes;
  };
  auto options = [](std::string host, std::string type, int ipVersion) {
    model::BlockAffinityListOptions o;
    o.host = std::move(host);
    o.affinityType = std::move(type);
    o.ipVersion = ipVersion;
    return o;
  };
  const Row rows[] = {
      {options("node-a", "host", 0), 2, 2},    {options("node-a", "host", 6), 1, 1}, {options("node-a", "", 0), 2, 2},
      {options("", "host", 0), 3, 3},          {options("", "virtual", 0), 1, 1},    {options("", "", 0), 3, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.options.host + "/" + row.options.affinityType + "/" + std::to_string(row.options.ipVersion));
    NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPairList listed, Backend().List(kCtx, row.options, ""));
    EXPECT_EQ(listed.kvPairs.size(), Kubernetes() ? row.kubernetes : row.etcd);
    for (const auto& kv : listed.kvPairs) {
      const auto* key = kv->key.Get<model::BlockAffinityKey>();
      ASSERT_NE(key, nullptr);
      EXPECT_FALSE(key->affinityType.empty()) << "a listed affinity names its type";
      if (!row.options.host.empty()) {
        EXPECT_EQ(key->host, row.options.host);
      }
    }
  }
}

// Every stored handle is listed, and a listed handle's key carries its ID.
TEST_P(IPAMBackendConformance, ListsHandles) {
  for (std::string_view id : {"k8s-pod-network.a", "k8s-pod-network.b", "ipip-tunnel-addr-node-a"}) {
    KVPair kv{.key = model::IPAMHandleKey{.handleID = std::string(id)}, .value = model::Value::Make(Handle(1))};
    ASSERT_OK(Backend().Create(kCtx, kv));
  }
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPairList listed, Backend().List(kCtx, model::IPAMHandleListOptions{}, ""));
  std::vector<std::string> ids;
  for (const auto& kv : listed.kvPairs) {
    ASSERT_NE(kv->key.Get<model::IPAMHandleKey>(), nullptr);
    ids.push_back(kv->key.Get<model::IPAMHandleKey>()->handleID);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"ipip-tunnel-addr-node-a", "k8s-pod-network.a", "k8s-pod-network.b"}));
}

// An affinity marked deleted reads as stored on the etcd datastore; on the Kubernetes datastore
// a read finishes its deletion and reports does-not-exist, and lists leave it out.
TEST_P(IPAMBackendConformance, AffinityMarkedDeleted) {
  const model::Key key = model::BlockAffinityKey{.cidr = Prefix("10.0.0.0/26"), .host = "node-a", .affinityType = "host"};
  KVPair kv{.key = key, .value = model::Value::Make(Affinity("pendingDeletion", true))};
  ASSERT_OK(Backend().Create(kCtx, kv));
  Result<KVPair> got = Backend().Get(kCtx, key, "");
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPairList listed,
                              Backend().List(kCtx, model::BlockAffinityListOptions{.host = "node-a", .affinityType = "", .ipVersion = 0}, ""));
  if (Kubernetes()) {
    EXPECT_TRUE(FailsWith<errors::ErrorResourceDoesNotExist>(got));
    EXPECT_TRUE(listed.kvPairs.empty());
    EXPECT_TRUE(FailsWith<errors::ErrorResourceDoesNotExist>(Backend().Get(kCtx, key, "")));
  } else {
    ASSERT_OK(got);
    EXPECT_TRUE(got->value.Get<model::BlockAffinity>()->deleted);
    EXPECT_EQ(listed.kvPairs.size(), 1u);
  }
}

// IPAM host records are stored on the etcd datastore; the Kubernetes datastore has no store for
// them and refuses every operation on them.
TEST_P(IPAMBackendConformance, IPAMHostRecords) {
  const model::Key key = model::IPAMHostKey{.host = "node-a"};
  KVPair kv{.key = key, .value = model::Value::Make(model::IPAMHost{})};
  Result<KVPair> created = Backend().Create(kCtx, kv);
  if (Kubernetes()) {
    EXPECT_TRUE(FailsWith<errors::ErrorOperationNotSupported>(created));
    EXPECT_TRUE(FailsWith<errors::ErrorOperationNotSupported>(Backend().Get(kCtx, key, "")));
    EXPECT_TRUE(FailsWith<errors::ErrorOperationNotSupported>(Backend().Delete(kCtx, key, "")));
    return;
  }
  ASSERT_OK(created);
  EXPECT_OK(Backend().Get(kCtx, key, ""));
  EXPECT_OK(Backend().Delete(kCtx, key, ""));
  EXPECT_TRUE(FailsWith<errors::ErrorResourceDoesNotExist>(Backend().Get(kCtx, key, "")));
}

// A call whose context has ended fails and writes nothing.
TEST_P(IPAMBackendConformance, EndedContextWritesNothing) {
  auto [ctx, cancel] = stdx::context::WithCancel(Context::Background());
  cancel();
  const model::Key key = model::IPAMHandleKey{.handleID = "h"};
  KVPair kv{.key = key, .value = model::Value::Make(Handle(1))};
  EXPECT_FALSE(Backend().Create(ctx, kv).ok());
  EXPECT_FALSE(Backend().Get(ctx, key, "").ok());
  EXPECT_TRUE(FailsWith<errors::ErrorResourceDoesNotExist>(Backend().Get(kCtx, key, "")));
}

}  // namespace nerova::tests::backend
