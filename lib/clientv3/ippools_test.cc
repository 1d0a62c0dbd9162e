// The IP pool client over the in-memory backend, with an engine that records what it is
// asked: defaults and checks of writes, block-size conflicts, the "Allocatable" mark, the
// steps of Delete, the read defaults, the pool accessor the engine reads through, and the
// allocatable pool selection.

#include "lib/clientv3/ippools.h"

#include "api/ippool.h"
#include "lib/backend/model/block.h"
#include "lib/backend/model/keys.h"
#include "lib/clientv3/client.h"
#include "lib/clientv3/client_testing.h"
#include "lib/errors/errors.h"
#include "lib/net/ip.h"
#include "lib/net/prefix.h"
#include "lib/apis/internalapi/node.h"
#include "tests/support/backend/in_memory_client.h"
#include "tests/support/etcd_server.h"
#include "tests/support/ipam/fake_engine.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nerova::clientv3 {

namespace model = nerova::backend::model;

namespace {

using namespace std::chrono_literals;
using platform::k8s::meta::Condition;
using testing::Fields;
using tests::backend::CallMatch;
using tests::backend::InMemoryClient;
using tests::backend::KeyTypeOf;
using tests::backend::Op;

using testing::kCtx;

api::IPPool Pool(std::string name, std::string cidr) {
  api::IPPool pool;
  pool.metadata.name = std::move(name);
  pool.spec.cidr = std::move(cidr);
  return pool;
}

model::KVPair StoredPool(const api::IPPool& pool) {
  api::IPPool stored = pool;
  stored.metadata.creationTimestamp = platform::k8s::meta::Time::FromUnix(1000);
  stored.metadata.uid = "uid-" + pool.metadata.name;
  return {.key = model::ResourceKey{.name = pool.metadata.name, .kind = "IPPool"}, .value = model::Value::Make(stored)};
}

class IPPoolClient : public ::testing::Test {
 protected:
  void SetUp() override {
    apiconfig::NerovaAPIConfig config;
    config.spec.datastoreType = std::string(apiconfig::kEtcdV3);
    client_ = NewFromBackend(config, backend_, {.newIPAM = engines_->Factory()});
    pools_ = client_->IPPools();
  }

  std::optional<api::IPPool> Stored(const std::string& name) {
    auto kv = backend_->Peek(model::ResourceKey{.name = name, .kind = "IPPool"});
    if (!kv) {
      return std::nullopt;
    }
    return *kv->value.Get<api::IPPool>();
  }

  void PutBlock(const std::string& cidr) {
    model::AllocationBlock block(api::IPAMBlockSpec{.cidr = cidr});
    backend_->Put({.key = model::BlockKey{.cidr = net::PrefixFromIPNet(net::MustParseCIDR(cidr))},
                   .value = model::Value::Make(block)});
  }

  std::shared_ptr<InMemoryClient> backend_ = std::make_shared<InMemoryClient>();
  std::shared_ptr<tests::ipam::FakeEngineRecord> engines_ = std::make_shared<tests::ipam::FakeEngineRecord>();
  InterfacePtr client_;
  std::unique_ptr<IPPoolInterface> pools_;
};

// Refused creates name the field and store nothing; the value of "not strictly masked" is
// the rewritten CIDR, and the caller's record keeps its own CIDR.
TEST_F(IPPoolClient, CreateRefusesBadCIDRs) {
  struct Case {
    std::string cidr;
    std::string field;
  };
  const Case cases[] = {
      {"", "IPPool.Spec.CIDR||IPPool CIDR must be specified"},
      {"10.0.0.0/33", "IPPool.Spec.CIDR|10.0.0.0/33|IPPool CIDR must be a valid subnet"},
      {"10.0.0.5/16", "IPPool.Spec.CIDR|10.0.0.0/16|IPPool CIDR is not strictly masked"},
  };
  for (const Case& c : cases) {
    api::IPPool pool = Pool("p", c.cidr);
    auto created = pools_->Create(kCtx, pool, {});
    EXPECT_EQ(Fields(created.error), std::vector<std::string>{c.field}) << c.cidr;
    EXPECT_EQ(pool.spec.cidr, c.cidr);
  }
  EXPECT_FALSE(Stored("p"));
  EXPECT_EQ(backend_->Calls({.op = Op::kCreate}), 0);
}

// A create fills the defaults (block size by family); a pool stored without them reads back
// with the same defaults, while a watch gives it as stored.
TEST_F(IPPoolClient, DefaultsOnWriteAndOnRead) {
  api::IPPool v4 = Pool("v4", "10.0.0.0/16");
  api::IPPool v6 = Pool("v6", "fd00::/48");
  auto created4 = pools_->Create(kCtx, v4, {});
  ASSERT_TRUE(created4) << *created4.error;
  EXPECT_EQ(v4.spec.blockSize, 0);  // the caller's record keeps its values
  auto created6 = pools_->Create(kCtx, v6, {});
  ASSERT_TRUE(created6) << *created6.error;
  EXPECT_EQ(Stored("v4")->spec.blockSize, 26);
  const api::IPPoolSpec spec = Stored("v6")->spec;
  EXPECT_EQ(spec.blockSize, 122);
  EXPECT_EQ(spec.nodeSelector, "all()");
  EXPECT_EQ(spec.ipipMode, "Never");
  EXPECT_EQ(spec.vxlanMode, "Never");
  EXPECT_EQ(spec.allowedUses, (std::vector<std::string>{"Workload", "Tunnel"}));
  EXPECT_EQ(spec.assignmentMode, std::optional<std::string>("Automatic"));

  backend_->Put(StoredPool(Pool("bare", "fd01::/48")));
  NEROVA_ASSERT_OK_AND_ASSIGN(api::IPPool bare, pools_->Get(kCtx, "bare", {}));
  EXPECT_EQ(bare.spec.blockSize, 122);
  EXPECT_EQ(bare.spec.nodeSelector, "all()");
  NEROVA_ASSERT_OK_AND_ASSIGN(api::IPPoolList list, pools_->List(kCtx, {}));
  ASSERT_EQ(list.items->size(), 3u);
  EXPECT_EQ((*list.items)[0].spec.blockSize, 122);  // "bare" lists first

  NEROVA_ASSERT_OK_AND_ASSIGN(auto watch, pools_->Watch(kCtx, {}));
  bool sawBare = false;
  for (int i = 0; i < 3; ++i) {
    auto [ctx, cancel] = stdx::context::WithTimeout(kCtx, 30s);
    auto event = watch->ResultChan().Recv(ctx);
    ASSERT_TRUE(event);
    ASSERT_TRUE(event->object);
    const auto* pool = platform::k8s::runtime::RecordOf<api::IPPool>(*event->object);
    ASSERT_NE(pool, nullptr);
    if (pool->metadata.name == "bare") {
      sawBare = true;
      EXPECT_EQ(pool->spec.blockSize, 0);
      EXPECT_EQ(pool->spec.nodeSelector, "");
    }
  }
  EXPECT_TRUE(sawBare);
  watch->Stop();
}

// The overlap check of a create: one field per overlapping pool in list order; a pool of the
// new pool's name and a stored pool whose CIDR does not parse are passed over.
TEST_F(IPPoolClient, CreateReportsEveryOverlap) {
  api::IPPool wide = Pool("a-wide", "10.0.0.0/8");
  api::IPPool narrow = Pool("b-narrow", "10.1.0.0/16");
  ASSERT_TRUE(pools_->Create(kCtx, wide, {}).ok());
  ASSERT_TRUE(pools_->UnsafeCreate(kCtx, narrow, {}).ok());
  api::IPPool broken = Pool("c-broken", "not-a-cidr");
  broken.spec.blockSize = 26;
  backend_->Put(StoredPool(broken));

  api::IPPool both = Pool("new", "10.0.0.0/12");
  EXPECT_EQ(Fields(pools_->Create(kCtx, both, {}).error),
            (std::vector<std::string>{
                "IPPool.Spec.CIDR|10.0.0.0/12|IPPool(new) CIDR overlaps with IPPool(a-wide) CIDR 10.0.0.0/8",
                "IPPool.Spec.CIDR|10.0.0.0/12|IPPool(new) CIDR overlaps with IPPool(b-narrow) CIDR 10.1.0.0/16"}));

  // Same name: not compared, so the create reaches the datastore, which has the pool.
  api::IPPool solo = Pool("solo", "172.16.0.0/16");
  ASSERT_TRUE(pools_->Create(kCtx, solo, {}).ok());
  api::IPPool again = Pool("solo", "172.16.0.0/16");
  auto created = pools_->Create(kCtx, again, {});
  ASSERT_TRUE(created.error);
  EXPECT_NE(errors::As<errors::ErrorResourceAlreadyExists>(*created.error), nullptr) << *created.error;

  api::IPPool clear = Pool("clear", "192.168.0.0/16");
  EXPECT_TRUE(pools_->Create(kCtx, clear, {}).ok());
}

// What an update may change: the CIDR may not move or resize, the block size may not change
// (a stored 0 counts as its default), and a pool with the use "LoadBalancer" keeps only it.
TEST_F(IPPoolClient, UpdateRules) {
  api::IPPool plain = Pool("plain", "10.0.0.0/16");
  ASSERT_TRUE(pools_->Create(kCtx, plain, {}).ok());
  api::IPPool lb = Pool("lb", "10.1.0.0/16");
  lb.spec.allowedUses = std::vector<std::string>{"LoadBalancer"};
  ASSERT_TRUE(pools_->Create(kCtx, lb, {}).ok());
  backend_->Put(StoredPool(Pool("zero", "10.2.0.0/16")));

  struct Case {
    std::string name;
    std::string pool;
    std::string cidr;
    int64_t blockSize;
    std::optional<std::vector<std::string>> uses;
    std::vector<std::string> fields;
  };
  const std::vector<Case> cases = {
      {"unchanged", "plain", "10.0.0.0/16", 26, std::nullopt, {}},
      {"moved", "plain", "10.9.0.0/16", 26, std::nullopt, {"IPPool.Spec.CIDR|10.9.0.0/16|IPPool CIDR cannot be modified"}},
      {"block size", "plain", "10.0.0.0/16", 28, std::nullopt, {"IPPool.Spec.BlockSize|28|IPPool BlockSize cannot be modified"}},
      {"both", "plain", "10.0.0.0/17", 28, std::nullopt,
       {"IPPool.Spec.CIDR|10.0.0.0/17|IPPool CIDR cannot be modified",
        "IPPool.Spec.BlockSize|28|IPPool BlockSize cannot be modified"}},
      {"load balancer to workload", "lb", "10.9.0.0/16", 26, std::vector<std::string>{"Workload"},
       {"IPPool.Spec.AllowedUses|[Workload]|IPPool allowed use cannot be changed from LoadBalacer to Workload or Tunnel"}},
      {"load balancer kept", "lb", "10.1.0.0/16", 26, std::vector<std::string>{"LoadBalancer"}, {}},
      {"stored block size 0", "zero", "10.2.0.0/16", 0, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    NEROVA_ASSERT_OK_AND_ASSIGN(api::IPPool pool, pools_->Get(kCtx, c.pool, {}));
    pool.spec.cidr = c.cidr;
    pool.spec.blockSize = c.blockSize;
    if (c.uses) {
      pool.spec.allowedUses = c.uses;
    }
    auto updated = pools_->Update(kCtx, pool, {});
    EXPECT_EQ(Fields(updated.error), c.fields) << c.name;
    if (c.fields.empty()) {
      EXPECT_TRUE(updated.ok()) << c.name << ": " << *updated.error;
    }
  }
  api::IPPool missing = Pool("missing", "10.3.0.0/16");
  auto updated = pools_->Update(kCtx, missing, {});
  ASSERT_TRUE(updated.error);
  EXPECT_NE(errors::As<errors::ErrorResourceDoesNotExist>(*updated.error), nullptr);
}

// A respelled CIDR is accepted only in canonical form and only for the same network and mask.
TEST(CIDRChangeOK, RespellButNeverMoveOrResize) {
  struct Case {
    const char* before;
    const char* after;
    bool ok;
  };
  const Case cases[] = {
      {"10.0.0.0/16", "10.0.0.0/16", true},   {"fd00:0::/48", "fd00::/48", true},
      {"fd00::/48", "fd00:0::/48", false},    {"10.0.0.0/16", "10.1.0.0/16", false},
      {"10.0.0.0/16", "10.0.0.0/17", false},  {"bogus", "10.0.0.0/16", false},
      {"10.0.0.0/16", "bogus", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CIDRChangeOK(c.before, c.after), c.ok) << c.before << " -> " << c.after;
  }
}

// A stored block of another size inside (or around) the new pool refuses the create; one
// outside or of the same size does not; a datastore without block listing lets it pass.
TEST_F(IPPoolClient, BlockSizeConflicts) {
  PutBlock("10.0.0.0/26");   // inside 10.0.0.0/16, same size as the default
  PutBlock("10.1.0.0/28");   // inside 10.1.0.0/16, another size
  PutBlock("10.9.0.0/28");   // outside both
  PutBlock("fd00::/122");    // another version
  PutBlock("10.7.0.0/24");   // around 10.7.0.0/25
  const std::string conflict =
      "IPPool.Spec.BlockSize|26|IPPool blocksSize conflicts with existing allocations that use a different blockSize";
  struct Case {
    std::string name;
    std::string cidr;
    std::vector<std::string> fields;
  };
  const std::vector<Case> cases = {
      {"same-size", "10.0.0.0/16", {}},
      {"conflict", "10.1.0.0/16", {conflict}},
      {"around", "10.7.0.0/25", {conflict}},
      {"outside", "10.2.0.0/16", {}},
  };
  for (const Case& c : cases) {
    api::IPPool pool = Pool(c.name, c.cidr);
    auto created = pools_->Create(kCtx, pool, {});
    EXPECT_EQ(Fields(created.error), c.fields) << c.name;
  }

  backend_->Fail({.op = Op::kList, .keyType = KeyTypeOf<model::BlockKey>()},
                 Error::Make<errors::ErrorOperationNotSupported>("List", "blocks"));
  api::IPPool unlisted = Pool("unlisted", "10.1.0.0/16");
  EXPECT_TRUE(pools_->Create(kCtx, unlisted, {}).ok());

  backend_->Fail({.op = Op::kList, .keyType = KeyTypeOf<model::BlockKey>()}, Error::New("datastore down"));
  api::IPPool failing = Pool("failing", "10.3.0.0/16");
  auto created = pools_->Create(kCtx, failing, {});
  ASSERT_TRUE(created.error);
  EXPECT_EQ(created.error->Message(), "datastore down");
}

// A created enabled pool carries the "Allocatable" condition; a failed status write still
// gives the created pool; disabled pools and UnsafeCreate carry none.
TEST_F(IPPoolClient, CreateMarksEnabledPoolsAllocatable) {
  api::IPPool pool = Pool("marked", "10.0.0.0/16");
  auto created = pools_->Create(kCtx, pool, {});
  ASSERT_TRUE(created) << *created.error;
  ASSERT_TRUE(created->status && created->status->conditions);
  ASSERT_EQ(created->status->conditions->size(), 1u);
  const Condition& condition = created->status->conditions->front();
  EXPECT_EQ(condition.type, "Allocatable");
  EXPECT_EQ(condition.status, "True");
  EXPECT_EQ(condition.reason, "OK");
  EXPECT_EQ(condition.message, "IPPool is available for IP allocation.");
  EXPECT_FALSE(condition.lastTransitionTime.IsZero());
  EXPECT_TRUE(api::IPPoolMarkedAllocatable(*Stored("marked")));

  backend_->Fail({.op = Op::kUpdate}, Error::New("status refused"));
  api::IPPool unmarked = Pool("unmarked", "10.1.0.0/16");
  auto failed = pools_->Create(kCtx, unmarked, {});
  ASSERT_TRUE(failed) << *failed.error;
  EXPECT_FALSE(failed->status);
  EXPECT_TRUE(Stored("unmarked"));

  api::IPPool disabled = Pool("disabled", "10.2.0.0/16");
  disabled.spec.disabled = true;
  auto off = pools_->Create(kCtx, disabled, {});
  ASSERT_TRUE(off) << *off.error;
  EXPECT_FALSE(off->status);

  api::IPPool overlapping = Pool("unsafe", "10.0.0.0/24");
  auto unsafe = pools_->UnsafeCreate(kCtx, overlapping, {});
  ASSERT_TRUE(unsafe) << *unsafe.error;
  EXPECT_FALSE(unsafe->status);
  EXPECT_EQ(backend_->Calls({.op = Op::kUpdate}), 2);  // the status writes of "marked" and the refused one
}

// Delete, from the backend's log: read, the disabling update, at least the pause, the release
// of the pool's affinities with the caller's context, the delete. An already disabled pool is
// not rewritten.
TEST_F(IPPoolClient, DeleteDisablesPausesReleasesDeletes) {
  api::IPPool enabled = Pool("enabled", "10.0.0.0/16");
  ASSERT_TRUE(pools_->Create(kCtx, enabled, {}).ok());
  api::IPPool disabled = Pool("disabled", "10.1.0.0/16");
  disabled.spec.disabled = true;
  ASSERT_TRUE(pools_->Create(kCtx, disabled, {}).ok());

  static constexpr stdx::context::ValueKey<std::string> kTag{"tag"};
  const Context ctx = stdx::context::WithValue(kCtx, kTag, std::string("caller"));
  for (const std::string name : {"enabled", "disabled"}) {
    backend_->ResetCounters();
    const size_t before = backend_->Log().size();
    auto deleted = pools_->Delete(ctx, name, {});
    ASSERT_TRUE(deleted) << *deleted.error;
    EXPECT_TRUE(deleted->spec.disabled) << name;
    EXPECT_FALSE(Stored(name));

    std::vector<tests::backend::CallRecord> log = backend_->Log();
    log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(before));
    std::vector<std::string> ops;
    for (const auto& call : log) {
      ops.push_back(std::string(tests::backend::OpName(call.op)));
    }
    if (name == "enabled") {
      EXPECT_EQ(ops, (std::vector<std::string>{"Get", "Get", "Update", "DeleteKVP"}));
      EXPECT_GE(log[3].at - log[2].at, 500ms);
      EXPECT_TRUE(log[3].revision.empty());  // the disabling write changed it
    } else {
      EXPECT_EQ(ops, (std::vector<std::string>{"Get", "DeleteKVP"}));
      EXPECT_GE(log[1].at - log[0].at, 500ms);
    }
  }
  auto releases = engines_->PoolReleases();
  ASSERT_EQ(releases.size(), 2u);
  EXPECT_EQ(releases[0].pool.String(), "10.0.0.0/16");
  EXPECT_EQ(releases[1].pool.String(), "10.1.0.0/16");
  ASSERT_NE(releases[0].ctx.Value(kTag), nullptr);
  EXPECT_EQ(*releases[0].ctx.Value(kTag), "caller");
}

// A stale revision fails at the disabling write and leaves the pool enabled and unreleased; a
// release error leaves the pool stored and disabled; a datastore that cannot release
// affinities still gets the pool deleted; UnsafeDelete neither pauses nor releases.
TEST_F(IPPoolClient, DeleteFailures) {
  api::IPPool pool = Pool("p", "10.0.0.0/16");
  auto created = pools_->Create(kCtx, pool, {});
  ASSERT_TRUE(created);

  auto stale = pools_->Delete(kCtx, "p", {.resourceVersion = "1"});
  ASSERT_TRUE(stale.error);
  EXPECT_NE(errors::As<errors::ErrorResourceUpdateConflict>(*stale.error), nullptr) << *stale.error;
  EXPECT_FALSE(Stored("p")->spec.disabled);
  EXPECT_TRUE(engines_->PoolReleases().empty());

  engines_->FailPoolReleases(Error::New("release failed"));
  auto failed = pools_->Delete(kCtx, "p", {.resourceVersion = created->metadata.resourceVersion});
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->Message(), "release failed");
  ASSERT_TRUE(Stored("p"));
  EXPECT_TRUE(Stored("p")->spec.disabled);

  engines_->FailPoolReleases(Error::Make<errors::ErrorOperationNotSupported>("ReleasePoolAffinities", "p"));
  EXPECT_TRUE(pools_->Delete(kCtx, "p", {}).ok());
  EXPECT_FALSE(Stored("p"));

  api::IPPool other = Pool("q", "10.1.0.0/16");
  ASSERT_TRUE(pools_->Create(kCtx, other, {}).ok());
  const size_t releases = engines_->PoolReleases().size();
  auto unsafe = pools_->UnsafeDelete(kCtx, "q", {});
  ASSERT_TRUE(unsafe) << *unsafe.error;
  EXPECT_TRUE(unsafe->spec.disabled);
  EXPECT_EQ(engines_->PoolReleases().size(), releases);

  auto absent = pools_->Delete(kCtx, "gone", {});
  ASSERT_TRUE(absent.error);
  EXPECT_NE(errors::As<errors::ErrorResourceDoesNotExist>(*absent.error), nullptr);
}

// The IPAM accessor builds a new engine on every call over the client's backend; the pool
// accessor it hands the engine lists afresh and selects the allocatable pools.
TEST_F(IPPoolClient, IPAMAccessorWiresThePoolAccessor) {
  ipam::InterfacePtr first = client_->IPAM();
  ipam::InterfacePtr second = client_->IPAM();
  ASSERT_EQ(engines_->Engines(), 2);
  const auto built = engines_->Built();
  EXPECT_EQ(built[0].client.get(), backend_.get());
  EXPECT_NE(built[0].pools.get(), built[1].pools.get());

  auto& accessor = *built[0].pools;
  NEROVA_ASSERT_OK_AND_ASSIGN(auto none, accessor.GetAllPools(kCtx));
  EXPECT_TRUE(none.empty());
  api::IPPool v4 = Pool("v4", "10.0.0.0/16");
  ASSERT_TRUE(pools_->Create(kCtx, v4, {}).ok());
  backend_->Put(StoredPool(Pool("shadowed", "10.0.1.0/24")));
  NEROVA_ASSERT_OK_AND_ASSIGN(auto all, accessor.GetAllPools(kCtx));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].spec.blockSize, 24 + 2);  // read defaults
  NEROVA_ASSERT_OK_AND_ASSIGN(auto enabled, accessor.GetEnabledPools(kCtx, 4));
  ASSERT_EQ(enabled.size(), 1u);
  EXPECT_EQ(enabled[0].metadata.name, "v4");
  NEROVA_ASSERT_OK_AND_ASSIGN(auto v6, accessor.GetEnabledPools(kCtx, 6));
  EXPECT_TRUE(v6.empty());

  backend_->Fail({.op = Op::kList}, Error::New("list failed"));
  auto failed = accessor.GetEnabledPools(kCtx, 4);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "list failed");

  NEROVA_ASSERT_OK_AND_ASSIGN(auto reservations, built[0].reservations->List(kCtx));
  EXPECT_TRUE(!reservations.items || reservations.items->empty());
}

api::IPPool Selectable(std::string name, std::string cidr, std::vector<std::string> conditions = {},
                       bool disabled = false, bool deleting = false) {
  api::IPPool pool = Pool(std::move(name), std::move(cidr));
  pool.spec.disabled = disabled;
  if (!conditions.empty()) {
    pool.status = api::IPPoolStatus{.conditions = std::vector<Condition>{}};
    for (const std::string& status : conditions) {
      pool.status->conditions->push_back({.type = "Allocatable", .status = status});
    }
  }
  if (deleting) {
    pool.metadata.deletionTimestamp = platform::k8s::meta::Time::FromUnix(1000);
  }
  return pool;
}

// The selection over its cases: names of the selected pools, in input order.
TEST(SelectAllocatablePools, Cases) {
  struct Case {
    std::string name;
    std::vector<api::IPPool> pools;
    int version;
    std::vector<std::string> selected;
  };
  const std::vector<Case> cases = {
      {"empty", {}, 4, {}},
      {"other version only", {Selectable("a", "fd00::/48")}, 4, {}},
      {"both marked overlapping", {Selectable("a", "10.0.0.0/16", {"True"}), Selectable("b", "10.0.0.0/24", {"True"})},
       4, {"a", "b"}},
      {"unmarked inside marked", {Selectable("a", "10.0.0.0/16", {"True"}), Selectable("b", "10.0.1.0/24")}, 4, {"a"}},
      {"unmarked around marked", {Selectable("b", "10.0.0.0/8"), Selectable("a", "10.0.0.0/16", {"True"})}, 4, {"a"}},
      {"unmarked alone", {Selectable("a", "10.0.0.0/16", {"True"}), Selectable("b", "10.1.0.0/24")}, 4, {"a", "b"}},
      {"being deleted shadows", {Selectable("a", "10.0.0.0/16", {}, false, true), Selectable("b", "10.0.1.0/24")}, 4,
       {}},
      {"disabled never shadows", {Selectable("a", "10.0.0.0/16", {"True"}, true), Selectable("b", "10.0.1.0/24")}, 4,
       {"b"}},
      {"unknown status unmarked", {Selectable("a", "10.0.0.0/16", {"True"}), Selectable("b", "10.0.1.0/24", {"Unknown"}),
                                   Selectable("c", "10.2.0.0/24", {"Unknown"})},
       4, {"a", "c"}},
      {"true then false", {Selectable("a", "10.0.0.0/16", {"True", "False"}), Selectable("b", "10.0.1.0/24")}, 4, {}},
      {"false", {Selectable("a", "10.0.0.0/16", {"False"})}, 4, {}},
      {"unparsable passed over", {Selectable("x", "bogus"), Selectable("a", "10.0.0.0/16")}, 4, {"a"}},
      {"v6", {Selectable("a", "10.0.0.0/16"), Selectable("b", "fd00::/48", {"True"}), Selectable("c", "fd00:1::/64")},
       6, {"b", "c"}},
      {"order kept", {Selectable("z", "10.9.0.0/16"), Selectable("m", "10.1.0.0/16"), Selectable("a", "10.5.0.0/16")}, 4,
       {"z", "m", "a"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    for (const api::IPPool& pool : SelectAllocatablePools(c.pools, c.version)) {
      names.push_back(pool.metadata.name);
    }
    EXPECT_EQ(names, c.selected) << c.name;
  }
}

// Over a real etcd with the real engine: an address assigned from a pool claims a block affine
// to the host; deleting the pool releases that affinity before the pool goes.
TEST(IPPoolOverEtcd, DeleteReleasesTheAffinitiesOfAssignedBlocks) {
  NEROVA_REQUIRE_ETCD();
  tests::SuiteEtcdServer etcd;
  etcd.Start();
  ASSERT_NE(etcd.Get(), nullptr);
  apiconfig::NerovaAPIConfig config;
  config.spec.datastoreType = std::string(apiconfig::kEtcdV3);
  config.spec.etcdConfig.etcdEndpoints = etcd.Get()->Endpoint();
  NEROVA_ASSERT_OK_AND_ASSIGN(InterfacePtr client, New(config));
  auto* accessor = dynamic_cast<backend::api::BackendAccessor*>(client.get());
  ASSERT_NE(accessor, nullptr);
  apis::internalapi::Node node;
  node.metadata.name = "node-a";
  model::KVPair nodePair{.key = model::ResourceKey{.name = "node-a", .kind = "Node"}, .value = model::Value::Make(node)};
  ASSERT_OK(accessor->Backend()->Create(kCtx, nodePair));

  api::IPPool pool = Pool("e2e", "10.50.0.0/16");
  auto created = client->IPPools()->Create(kCtx, pool, {});
  ASSERT_TRUE(created) << *created.error;

  const Context linux = stdx::context::WithValue(kCtx, ipam::kWindowsHostKey, std::string("linux"));
  ipam::AutoAssignResult assigned = client->IPAM()->AutoAssign(
      linux, {.num4 = 1, .handleID = "h1", .hostname = "node-a", .intendedUse = "Workload"});
  ASSERT_FALSE(assigned.error) << *assigned.error;
  ASSERT_TRUE(assigned.v4);
  ASSERT_EQ(assigned.v4->ips.size(), 1u);
  EXPECT_TRUE(net::MustParseCIDR("10.50.0.0/16").Contains(assigned.v4->ips[0].ip));

  auto affinities = [&] {
    auto out = etcd.Get()->EtcdctlOk({"get", "--prefix", "--keys-only", "/nerova/ipam/v2/host/node-a/"});
    EXPECT_TRUE(out) << out.error();
    return out ? *out : std::string();
  };
  EXPECT_NE(affinities().find("10.50."), std::string::npos) << affinities();

  auto deleted = client->IPPools()->Delete(linux, "e2e", {});
  ASSERT_TRUE(deleted) << *deleted.error;
  EXPECT_EQ(affinities().find("10.50."), std::string::npos) << affinities();
  EXPECT_OK(client->Close());
}

}  // namespace
}  // namespace nerova::clientv3
