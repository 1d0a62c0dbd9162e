// The block store on the in-memory datastore in both modes: every transition of a block
// affinity, hosts racing for one block (on threads, and in exact interleavings), same-host
// tasks converging, releases cut short after each of their writes and repeated, and the
// look-ups of pools and blocks.

#include "lib/ipam/block_store.h"

#include "lib/backend/model/block.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/errors/errors.h"
#include "lib/ipam/engine_testing.h"
#include "lib/ipam/errors.h"
#include "lib/ipam/ipam_client.h"
#include "lib/net/prefix.h"
#include "platform/k8s/meta/time.h"
#include "tests/support/ipam/block_builder.h"
#include "tests/support/ipam/engine.h"
#include "tests/support/ipam/invariants.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace nerova::ipam {
namespace {

namespace model = backend::model;
namespace meta = platform::k8s::meta;
using tests::backend::Datastore;
using tests::backend::KeyTypeOf;
using tests::backend::Op;
using tests::ipam::Attr;
using tests::ipam::BlockBuilder;
using namespace std::chrono_literals;

using ipamtesting::kNodeA;
const AffinityConfig kNodeB{.affinityType = "host", .host = "node-b"};
const net::IPNet kBlock = net::MustParseCIDR("10.0.0.0/26");
const IPAMConfig kConfig{.strictAffinity = true, .autoAllocateBlocks = true};
using ipamtesting::kCtx;

model::BlockAffinityKey AffinityKey(const AffinityConfig& owner, const net::IPNet& cidr = kBlock) {
  return {.cidr = net::PrefixFromIPNet(cidr), .host = owner.host, .affinityType = owner.affinityType};
}
model::BlockKey BlockKey(const net::IPNet& cidr = kBlock) { return {.cidr = net::PrefixFromIPNet(cidr)}; }

template <class E, class T>
bool FailsWith(const Result<T>& r) {
  return !r && errors::As<E>(r.error()) != nullptr;
}

class IPAMBlockStore : public tests::ipam::IPAMEngineTest {
 public:
  // Public: the rows of a table reach them through a reference.
  void StoreAffinity(std::string_view state, const AffinityConfig& owner = kNodeA) {
    backend_->Put({.key = AffinityKey(owner), .value = model::Value::Make(model::BlockAffinity{.state = std::string(state)})});
  }
  void StoreBlock(const BlockBuilder& block) {
    const model::AllocationBlock b = block.Build();
    backend_->Put({.key = BlockKey(net::MustParseCIDR(b.cidr)), .value = model::Value::Make(b)});
  }
  // "absent", or the stored state, with " marked" for a deletion mark.
  std::string AffinityState(const AffinityConfig& owner = kNodeA) {
    std::optional<model::KVPair> kv = backend_->Peek(AffinityKey(owner));
    if (!kv) {
      return "absent";
    }
    const auto* a = kv->value.Get<model::BlockAffinity>();
    return a->state + (a->deleted ? " marked" : "");
  }
  // "absent", "affinity=<text>" or "no affinity", with " marked" for a deletion mark.
  std::string BlockState() {
    std::optional<model::KVPair> kv = backend_->Peek(BlockKey());
    if (!kv) {
      return "absent";
    }
    const auto* b = kv->value.Get<model::AllocationBlock>();
    return (b->affinity ? "affinity=" + *b->affinity : std::string("no affinity")) + (b->deleted ? " marked" : "");
  }
  const model::AllocationBlock* StoredBlock() {
    stored_ = backend_->Peek(BlockKey());
    return stored_ ? stored_->value.Get<model::AllocationBlock>() : nullptr;
  }
  // The claim as callers make it: a pending affinity, then the block.
  Result<model::KVPair> Claim(const BlockReaderWriter& store, const AffinityConfig& owner,
                              const std::optional<HostReservedAttr>& reserved = std::nullopt) {
    NEROVA_TRY(model::KVPair pending, store.GetPendingAffinity(kCtx, owner, kBlock));
    return store.ClaimAffineBlock(kCtx, pending, kConfig, reserved, owner);
  }
  int Writes() { return static_cast<int>(backend_->Writes().size()); }

  std::optional<model::KVPair> stored_;
};

INSTANTIATE_TEST_SUITE_P(Datastores, IPAMBlockStore, tests::ipam::BothDatastores(), tests::ipam::DatastoreName);

// Every transition of an affinity: from what is stored, one step, and the affinity and block
// it leaves.
TEST_P(IPAMBlockStore, AffinityTransitions) {
  struct Row {
    std::string_view name;
    std::string_view affinityBefore;  // "" for none
    std::function<void(IPAMBlockStore&)> blockBefore;
    std::function<Result<void>(IPAMBlockStore&, const BlockReaderWriter&)> step;
    std::string_view outcome;  // "ok", "conflict", "not empty"
    std::string_view affinityAfter;
    std::string_view blockAfter;
  };
  auto noBlock = [](IPAMBlockStore&) {};
  auto pendingOnly = [](IPAMBlockStore& t, const BlockReaderWriter& s) -> Result<void> {
    NEROVA_TRY(model::KVPair got, s.GetPendingAffinity(kCtx, kNodeA, kBlock));
    EXPECT_EQ(got.value.Get<model::BlockAffinity>()->state, t.AffinityState()) << "the pair given is the one stored";
    return {};
  };
  auto claim = [](IPAMBlockStore& t, const BlockReaderWriter& s) -> Result<void> {
    NEROVA_TRY(model::KVPair block, t.Claim(s, kNodeA));
    return {};
  };
  auto release = [](bool requireEmpty) {
    return [requireEmpty](IPAMBlockStore&, const BlockReaderWriter& s) {
      return s.ReleaseBlockAffinity(kCtx, kConfig, requireEmpty, std::nullopt, kNodeA, kBlock);
    };
  };
  auto blockOf = [](std::string_view affinity) {
    return [affinity](IPAMBlockStore& t) {
      BlockBuilder b("10.0.0.0/26");
      if (!affinity.empty()) {
        b.Affinity(affinity);
      }
      t.StoreBlock(b);
    };
  };
  auto inUseBlockOf = [](std::string_view affinity) {
    return [affinity](IPAMBlockStore& t) { t.StoreBlock(BlockBuilder("10.0.0.0/26").Affinity(affinity).Allocate({5}, Attr("h1"))); };
  };
  const Row rows[] = {
      {"absent -> pending", "", noBlock, pendingOnly, "ok", "pending", "absent"},
      {"pending -> pending", "pending", noBlock, pendingOnly, "ok", "pending", "absent"},
      {"pendingDeletion -> pending", "pendingDeletion", noBlock, pendingOnly, "ok", "pending", "absent"},
      {"confirmed stays", "confirmed", blockOf("host:node-a"), pendingOnly, "ok", "confirmed", "affinity=host:node-a"},
      {"pending -> confirmed, block created", "", noBlock, claim, "ok", "confirmed", "affinity=host:node-a"},
      {"a crashed claim's pending affinity is taken up", "pending", noBlock, claim, "ok", "confirmed",
       "affinity=host:node-a"},
      {"pending -> confirmed, own block exists", "pending", blockOf("host:node-a"), claim, "ok", "confirmed",
       "affinity=host:node-a"},
      {"pending -> deleted, block of another host", "", blockOf("host:node-b"), claim, "conflict", "absent",
       "affinity=host:node-b"},
      {"pending -> deleted, block without affinity", "", blockOf(""), claim, "conflict", "absent", "no affinity"},
      {"stale affinity deleted on release", "confirmed", blockOf("host:node-b"), release(false), "conflict", "absent",
       "affinity=host:node-b"},
      {"released: empty block deleted", "confirmed", blockOf("host:node-a"), release(true), "ok", "absent", "absent"},
      {"released: block kept without affinity", "confirmed", inUseBlockOf("host:node-a"), release(false), "ok",
       "absent", "no affinity"},
      {"release refused: not empty", "confirmed", inUseBlockOf("host:node-a"), release(true), "not empty", "confirmed",
       "affinity=host:node-a"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    backend_ = std::make_shared<tests::backend::InMemoryClient>(GetParam());
    StoreConfig(kConfig);
    if (!row.affinityBefore.empty()) {
      StoreAffinity(row.affinityBefore);
    }
    row.blockBefore(*this);
    auto engine = NewEngine();
    Result<void> r = row.step(*this, engine->BlockStore());
    if (row.outcome == "ok") {
      EXPECT_OK(r);
    } else if (row.outcome == "conflict") {
      EXPECT_TRUE(FailsWith<ErrBlockClaimConflict>(r)) << (r ? "ok" : r.error().Message());
    } else {
      EXPECT_TRUE(FailsWith<ErrBlockNotEmpty>(r)) << (r ? "ok" : r.error().Message());
    }
    EXPECT_EQ(AffinityState(), row.affinityAfter);
    EXPECT_EQ(BlockState(), row.blockAfter);
  }
}

// What a claim writes: the block with its reserved ordinals, affinity text and claim time;
// a claim of the host's own stored block creates nothing and keeps its claim time; a confirmed
// affinity is given back without a write.
TEST_P(IPAMBlockStore, ClaimWritesTheBlockOnce) {
  auto engine = NewEngine();
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair block, Claim(engine->BlockStore(), kNodeA, WindowsHostReservedAttr()));
  const auto* b = block.value.Get<model::AllocationBlock>();
  EXPECT_EQ(b->affinity, "host:node-a");
  EXPECT_EQ(b->affinityClaimTime, meta::Time::Now(clock_));
  EXPECT_EQ((*b->allocations)[0], 0) << "the host-reserved ordinals";
  EXPECT_EQ(b->unallocated->size(), 60u);

  clock_.Advance(90s);
  const int before = Writes();
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair pending, engine->BlockStore().GetPendingAffinity(kCtx, kNodeA, kBlock));
  EXPECT_EQ(Writes(), before) << "a confirmed affinity is not written again";
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair again,
                              engine->BlockStore().ClaimAffineBlock(kCtx, pending, kConfig, std::nullopt, kNodeA));
  EXPECT_EQ(again.value.Get<model::AllocationBlock>()->affinityClaimTime, b->affinityClaimTime);
  EXPECT_EQ(backend_->Calls({.op = Op::kCreate, .keyType = KeyTypeOf<model::BlockKey>()}), 2)
      << "the second create found the block";
  EXPECT_TRUE(tests::ipam::IPAMInvariantsHold(*backend_));
}

// A confirm whose write loses to another task that confirmed the affinity first succeeds with
// the stored pair; one that loses to anything else fails with the write's error.
TEST_P(IPAMBlockStore, ConfirmAfterALostWrite) {
  auto engine = NewEngine();
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair pending, engine->BlockStore().GetPendingAffinity(kCtx, kNodeA, kBlock));
  backend_->Before({.op = Op::kUpdate, .keyType = KeyTypeOf<model::BlockAffinityKey>()}, [&] { StoreAffinity("confirmed"); });
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair confirmed, engine->BlockStore().ConfirmAffinity(kCtx, pending));
  EXPECT_EQ(confirmed.value.Get<model::BlockAffinity>()->state, "confirmed");

  StoreAffinity("pending");
  NEROVA_ASSERT_OK_AND_ASSIGN(pending, backend_->Get(kCtx, AffinityKey(kNodeA), ""));
  backend_->Before({.op = Op::kUpdate, .keyType = KeyTypeOf<model::BlockAffinityKey>()},
                   [&] { StoreAffinity("pendingDeletion"); });
  EXPECT_TRUE(FailsWith<errors::ErrorResourceUpdateConflict>(engine->BlockStore().ConfirmAffinity(kCtx, pending)));
}

// Hosts racing for one block on threads: one owns it, every loser's pending affinity is gone.
TEST_P(IPAMBlockStore, HostsRacingOnThreadsLeaveOneOwner) {
  constexpr int kHosts = 8;
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    const net::IPNet cidr = net::MustParseCIDR("10.0." + std::to_string(round) + ".0/26");
    std::vector<std::unique_ptr<IPAMClient>> engines;
    for (int i = 0; i < kHosts; ++i) {
      engines.push_back(NewEngine());
    }
    std::atomic<int> owners{0};
    std::atomic<int> losers{0};
    std::vector<std::thread> hosts;
    for (int i = 0; i < kHosts; ++i) {
      hosts.emplace_back([&, i] {
        const AffinityConfig me{.affinityType = "host", .host = "node-" + std::to_string(i)};
        const BlockReaderWriter& store = engines[static_cast<size_t>(i)]->BlockStore();
        Result<model::KVPair> pending = store.GetPendingAffinity(kCtx, me, cidr);
        ASSERT_OK(pending);
        Result<model::KVPair> claimed = store.ClaimAffineBlock(kCtx, *pending, kConfig, std::nullopt, me);
        if (claimed) {
          ++owners;
        } else if (errors::As<ErrBlockClaimConflict>(claimed.error()) != nullptr) {
          ++losers;
        }
      });
    }
    for (std::thread& t : hosts) {
      t.join();
    }
    EXPECT_EQ(owners.load(), 1);
    EXPECT_EQ(losers.load(), kHosts - 1);
  }
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPairList affinities,
                              backend_->List(kCtx, model::BlockAffinityListOptions{.host = "", .affinityType = "host", .ipVersion = 0}, ""));
  EXPECT_EQ(affinities.kvPairs.size(), static_cast<size_t>(kRounds)) << "one affinity per block, no loser's";
  EXPECT_TRUE(tests::ipam::IPAMInvariantsHold(*backend_));
}

// The same race in one exact interleaving: node-a's whole claim runs between node-b's pending
// affinity and node-b's block create.
TEST_P(IPAMBlockStore, HostLosingAnInterleavedRaceDropsItsAffinity) {
  auto a = NewEngine();
  auto b = NewEngine();
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair pendingB, b->BlockStore().GetPendingAffinity(kCtx, kNodeB, kBlock));
  backend_->Before({.op = Op::kCreate, .keyType = KeyTypeOf<model::BlockKey>()}, [&] { EXPECT_OK(Claim(a->BlockStore(), kNodeA)); });
  EXPECT_TRUE(FailsWith<ErrBlockClaimConflict>(b->BlockStore().ClaimAffineBlock(kCtx, pendingB, kConfig, std::nullopt, kNodeB)));
  EXPECT_EQ(AffinityState(kNodeA), "confirmed");
  EXPECT_EQ(AffinityState(kNodeB), "absent");
  EXPECT_EQ(BlockState(), "affinity=host:node-a");
  EXPECT_TRUE(tests::ipam::IPAMInvariantsHold(*backend_));
}

// Tasks of one host claiming one block at once, each retrying conflicts as callers do, all
// succeed on one block with one confirmed affinity.
TEST_P(IPAMBlockStore, SameHostTasksConverge) {
  constexpr int kTasks = 8;
  std::vector<std::unique_ptr<IPAMClient>> engines;
  for (int i = 0; i < kTasks; ++i) {
    engines.push_back(NewEngine());
  }
  std::atomic<int> done{0};
  std::vector<std::thread> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.emplace_back([&, i] {
      for (int attempt = 0; attempt < kMaxRetries; ++attempt) {
        Result<model::KVPair> r = Claim(engines[static_cast<size_t>(i)]->BlockStore(), kNodeA);
        if (r) {
          ++done;
          return;
        }
        if (errors::As<errors::ErrorResourceUpdateConflict>(r.error()) == nullptr) {
          ADD_FAILURE() << r.error();
          return;
        }
      }
    });
  }
  for (std::thread& t : tasks) {
    t.join();
  }
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_EQ(AffinityState(), "confirmed");
  EXPECT_EQ(BlockState(), "affinity=host:node-a");
  EXPECT_EQ(backend_->Size(), 3u) << "the configuration, one affinity and one block";
  EXPECT_TRUE(tests::ipam::IPAMInvariantsHold(*backend_));
}

// Release edge cases that write nothing, and those that meet a concurrent deletion.
TEST_P(IPAMBlockStore, ReleaseRefusalsAndRaces) {
  auto engine = NewEngine();
  const BlockReaderWriter& store = engine->BlockStore();

  const int calls = backend_->Calls();
  Result<void> noHost = store.ReleaseBlockAffinity(kCtx, kConfig, false, std::nullopt, {.affinityType = "host", .host = ""}, kBlock);
  ASSERT_FALSE(noHost.ok());
  EXPECT_EQ(noHost.error().Message(), "Hostname must be specified to release block affinity");
  EXPECT_EQ(backend_->Calls(), calls) << "nothing is read";

  StoreAffinity("confirmed");
  StoreBlock(BlockBuilder("10.0.0.0/26").Affinity("host:node-a").SequenceNumber(7));
  int writes = Writes();
  Result<void> moved = store.ReleaseBlockAffinity(kCtx, kConfig, true, uint64_t{6}, kNodeA, kBlock);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().Message(), "IPAM block updated since we last read it");
  EXPECT_EQ(Writes(), writes);

  // A block whose only addresses are the Windows host's reserved ones counts as empty.
  StoreBlock(BlockBuilder("10.0.0.0/26").Affinity("host:node-a").HostReserved(3, 1).SequenceNumber(7));
  EXPECT_OK(store.ReleaseBlockAffinity(kCtx, kConfig, true, uint64_t{7}, kNodeA, kBlock));
  EXPECT_EQ(BlockState(), "absent");
  EXPECT_EQ(AffinityState(), "absent");

  // A block deleted by someone else while the release runs: the affinity still goes.
  StoreAffinity("confirmed");
  StoreBlock(BlockBuilder("10.0.0.0/26").Affinity("host:node-a"));
  backend_->Before({.op = Op::kDeleteKVP, .keyType = KeyTypeOf<model::BlockKey>()}, [&] { backend_->Erase(BlockKey()); });
  EXPECT_OK(store.ReleaseBlockAffinity(kCtx, kConfig, true, std::nullopt, kNodeA, kBlock));
  EXPECT_EQ(AffinityState(), "absent");

  // A non-empty block keeps its addresses, loses its affinity and claim time, and moves its
  // sequence number on by one.
  StoreAffinity("confirmed");
  StoreBlock(BlockBuilder("10.0.0.0/26").Affinity("host:node-a").Allocate({4}, Attr("h1")).SequenceNumber(7));
  EXPECT_OK(store.ReleaseBlockAffinity(kCtx, kConfig, false, std::nullopt, kNodeA, kBlock));
  const model::AllocationBlock* kept = StoredBlock();
  ASSERT_NE(kept, nullptr);
  EXPECT_FALSE(kept->affinity.has_value());
  EXPECT_FALSE(kept->affinityClaimTime.has_value());
  EXPECT_EQ(kept->sequenceNumber, 8u);
  EXPECT_EQ((*kept->allocations)[4], 0);
  EXPECT_TRUE(tests::ipam::IPAMInvariantsHold(*backend_));
}

// A release stopped after each of its writes leaves exactly the documented leftovers; a fresh
// engine repeating it completes, or stops at does-not-exist once the block is gone, and the
// datastore is consistent afterwards.
TEST_P(IPAMBlockStore, ReleaseStoppedAfterEachWrite) {
  struct Leftover {
    std::string affinity;
    std::string block;
    bool repeatCompletes;
  };
  // Per block kind, per number of writes that took effect: what is left and what a repeat does.
  const bool k8s = GetParam() == Datastore::kKubernetes;
  const std::map<int, Leftover> emptyBlock =
      k8s ? std::map<int, Leftover>{{1, {"pendingDeletion", "affinity=host:node-a", true}},
                                    {2, {"pendingDeletion", "affinity=host:node-a marked", false}},
                                    {3, {"pendingDeletion", "absent", false}},
                                    {4, {"pendingDeletion marked", "absent", false}}}
          : std::map<int, Leftover>{{1, {"pendingDeletion", "affinity=host:node-a", true}},
                                    {2, {"pendingDeletion", "absent", false}}};
  const std::map<int, Leftover> inUseBlock =
      k8s ? std::map<int, Leftover>{{1, {"pendingDeletion", "affinity=host:node-a", true}},
                                    {2, {"pendingDeletion", "no affinity", true}},
                                    {3, {"pendingDeletion marked", "no affinity", false}}}
          : std::map<int, Leftover>{{1, {"pendingDeletion", "affinity=host:node-a", true}},
                                    {2, {"pendingDeletion", "no affinity", true}}};

  for (bool empty : {true, false}) {
    const std::map<int, Leftover>& table = empty ? emptyBlock : inUseBlock;
    for (const auto& [stopAfter, leftover] : table) {
      SCOPED_TRACE((empty ? "empty block, stopped after write " : "block in use, stopped after write ") +
                   std::to_string(stopAfter));
      backend_ = std::make_shared<tests::backend::InMemoryClient>(GetParam());
      StoreConfig(kConfig);
      StoreAffinity("confirmed");
      BlockBuilder block("10.0.0.0/26");
      block.Affinity("host:node-a");
      if (!empty) {
        block.Allocate({4}, Attr("h1"));
      }
      StoreBlock(block);
      backend_->ResetCounters();

      backend_->CrashAfterWrites(stopAfter);
      EXPECT_FALSE(NewEngine()->BlockStore().ReleaseBlockAffinity(kCtx, kConfig, false, std::nullopt, kNodeA, kBlock).ok());
      backend_->Restart();
      EXPECT_EQ(AffinityState(), leftover.affinity);
      EXPECT_EQ(BlockState(), leftover.block);

      Result<void> repeat = NewEngine()->BlockStore().ReleaseBlockAffinity(kCtx, kConfig, false, std::nullopt, kNodeA, kBlock);
      if (leftover.repeatCompletes) {
        EXPECT_OK(repeat);
        EXPECT_EQ(AffinityState(), "absent");
        EXPECT_EQ(BlockState(), empty ? "absent" : "no affinity");
      } else {
        EXPECT_TRUE(FailsWith<errors::ErrorResourceDoesNotExist>(repeat)) << (repeat ? "ok" : repeat.error().Message());
      }
      EXPECT_TRUE(tests::ipam::IPAMInvariantsHold(*backend_));
    }
  }
  // The tables list every write but the last: a full release makes one more.
  backend_ = std::make_shared<tests::backend::InMemoryClient>(GetParam());
  StoreConfig(kConfig);
  StoreAffinity("confirmed");
  StoreBlock(BlockBuilder("10.0.0.0/26").Affinity("host:node-a"));
  backend_->ResetCounters();
  EXPECT_OK(NewEngine()->BlockStore().ReleaseBlockAffinity(kCtx, kConfig, false, std::nullopt, kNodeA, kBlock));
  EXPECT_EQ(Writes(), static_cast<int>(emptyBlock.size()) + 1);
}

// The look-ups: a pool list given empty is searched, not fetched; an address outside every
// block finds none and hands back the listing, which a second look-up reuses.
TEST_P(IPAMBlockStore, PoolAndBlockLookups) {
  pools_->SetPools({tests::ipam::Pool("a", "10.0.0.0/24"), tests::ipam::Pool("b", "10.1.0.0/24")});
  StoreBlock(BlockBuilder("10.0.0.0/26").Affinity("host:node-a"));
  auto engine = NewEngine();
  const BlockReaderWriter& store = engine->BlockStore();

  const std::vector<api::IPPool> none;
  NEROVA_ASSERT_OK_AND_ASSIGN(std::optional<api::IPPool> fromEmpty, store.GetPoolForIP(kCtx, net::MustParseIP("10.0.0.5"), &none));
  EXPECT_FALSE(fromEmpty.has_value());
  EXPECT_EQ(pools_->EnabledPoolsCalls(), 0) << "an empty list is not absent";
  NEROVA_ASSERT_OK_AND_ASSIGN(std::optional<api::IPPool> fetched, store.GetPoolForIP(kCtx, net::MustParseIP("10.1.0.5"), nullptr));
  ASSERT_TRUE(fetched.has_value());
  EXPECT_EQ(fetched->metadata.name, "b");
  EXPECT_EQ(pools_->EnabledPoolsCalls(), 1);

  NEROVA_ASSERT_OK_AND_ASSIGN(BlockForIP outside, store.GetBlockForIP(kCtx, net::MustParseIP("10.2.0.1"), nullptr));
  EXPECT_FALSE(outside.cidr.has_value());
  ASSERT_NE(outside.blocks, nullptr);
  NEROVA_ASSERT_OK_AND_ASSIGN(BlockForIP inside, store.GetBlockForIP(kCtx, net::MustParseIP("10.0.0.9"), outside.blocks));
  EXPECT_EQ(inside.cidr, kBlock);
  EXPECT_EQ(backend_->Calls({.op = Op::kList}), 1) << "the listing was passed back";

  std::vector<api::IPPool> bad = {tests::ipam::Pool("bad", "10.0.0.0/33")};
  EXPECT_FALSE(BlockReaderWriter::FindContainingPool(bad, net::MustParseIP("10.0.0.1")).ok());
  const std::vector<net::IPNet> blocks = {kBlock, net::MustParseCIDR("10.9.0.0/26")};
  NEROVA_ASSERT_OK_AND_ASSIGN(PoolFilteredBlocks sorted, BlockReaderWriter::FilterBlocksByPools(blocks, pools_->GetAllPools(kCtx).value()));
  EXPECT_EQ(sorted.inPools, std::vector<net::IPNet>{kBlock});
  EXPECT_EQ(sorted.outsidePools, std::vector<net::IPNet>{net::MustParseCIDR("10.9.0.0/26")});

  StoreAffinity("pendingDeletion");
  NEROVA_ASSERT_OK_AND_ASSIGN(std::vector<net::IPNet> affine, store.GetAffineBlocks(kCtx, kNodeA, 4));
  EXPECT_EQ(affine, std::vector<net::IPNet>{kBlock}) << "listed whatever its state";
}

}  // namespace
}  // namespace nerova::ipam
