// Handle records on the in-memory datastore in both modes: counting up and down with the cap,
// concurrent increments, the pair a caller hands in, ended contexts, IDs with a carriage
// return, the listing of a handle's addresses and the clean-up context.

#include "lib/ipam/handles.h"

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
#include "tests/support/results.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace nerova::ipam {
namespace {

namespace model = backend::model;
namespace meta = platform::k8s::meta;
using tests::backend::KeyTypeOf;
using tests::backend::Op;
using tests::ipam::Attr;
using tests::ipam::BlockBuilder;
using namespace std::chrono_literals;

const net::IPNet kV4 = net::MustParseCIDR("10.0.0.0/26");
const net::IPNet kV6 = net::MustParseCIDR("fd00::/122");
using ipamtesting::kCtx;

class IPAMHandleOps : public tests::ipam::IPAMEngineTest {
 protected:
  // The stored counts of id's record, or nothing.
  std::optional<std::map<std::string, int64_t>> Counts(std::string_view id) {
    std::optional<model::KVPair> kv = backend_->Peek(model::IPAMHandleKey{.handleID = std::string(id)});
    if (!kv) {
      return std::nullopt;
    }
    const auto& counts = kv->value.Get<model::IPAMHandle>()->block;
    return counts ? counts->ToStdMap() : std::map<std::string, int64_t>{};
  }
  void StoreHandle(std::string_view id, std::map<std::string, int64_t> counts) {
    model::IPAMHandle handle;
    handle.block = std::move(counts);
    backend_->Put({.key = model::IPAMHandleKey{.handleID = std::string(id)}, .value = model::Value::Make(handle)});
  }
  int HandleWrites() { return backend_->Calls({.op = Op::kCreate}) + backend_->Calls({.op = Op::kUpdate}) +
                              backend_->Calls({.op = Op::kDeleteKVP}); }
};

INSTANTIATE_TEST_SUITE_P(Datastores, IPAMHandleOps, tests::ipam::BothDatastores(), tests::ipam::DatastoreName);

using Counted = std::map<std::string, int64_t>;

// Counting up creates the record and adds per block; the cap refuses, writing nothing, only for
// the version it is reached in; counting down removes entries, then the record.
TEST_P(IPAMHandleOps, CountsUpAndDown) {
  auto engine = NewEngine();
  ASSERT_OK(engine->IncrementHandle(kCtx, "h1", kV4, 1, 0));
  EXPECT_EQ(Counts("h1"), (Counted{{"10.0.0.0/26", 1}}));

  const int writes = HandleWrites();
  Result<void> capped = engine->IncrementHandle(kCtx, "h1", kV4, 1, 1);
  ASSERT_FALSE(capped.ok());
  const auto* full = errors::As<ErrMaxAllocReached>(capped.error());
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->CurrentCount(), 1);
  EXPECT_EQ(capped.error().Message(), "handle h1 already has 1 allocation(s), cannot allocate more (maxAlloc=1)");
  EXPECT_EQ(HandleWrites(), writes) << "a refused increment writes nothing";
  ASSERT_OK(engine->IncrementHandle(kCtx, "h1", kV6, 1, 1));
  EXPECT_EQ(Counts("h1"), (Counted{{"10.0.0.0/26", 1}, {"fd00::/122", 1}}));

  struct Row {
    net::IPNet block;
    int64_t num;
    std::string_view outcome;
  };
  const Row refused[] = {
      {kV4, 2, "Tried to decrement block 10.0.0.0/26 by 2 but it only has 1 addresses on handle h1"},
      {net::MustParseCIDR("10.0.1.0/26"), 1, "Tried to decrement block 10.0.1.0/26 by 1 but it isn't linked to handle h1"},
  };
  for (const Row& row : refused) {
    const int before = HandleWrites();
    Result<void> r = engine->DecrementHandle(kCtx, "h1", row.block, row.num, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), row.outcome);
    EXPECT_EQ(HandleWrites(), before);
  }

  ASSERT_OK(engine->DecrementHandle(kCtx, "h1", kV4, 1, nullptr));
  EXPECT_EQ(Counts("h1"), (Counted{{"fd00::/122", 1}}));
  ASSERT_OK(engine->DecrementHandle(kCtx, "h1", kV6, 1, nullptr));
  EXPECT_FALSE(Counts("h1").has_value()) << "the last entry takes the record with it";
  Result<void> missing = engine->DecrementHandle(kCtx, "h1", kV6, 1, nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(errors::As<errors::ErrorResourceDoesNotExist>(missing.error()), nullptr);

  // A record that goes between the read and the delete: the decrement has nothing left to do.
  StoreHandle("h2", {{"10.0.0.0/26", 1}});
  backend_->Before({.op = Op::kDeleteKVP, .keyType = KeyTypeOf<model::IPAMHandleKey>()},
                   [&] { backend_->Erase(model::IPAMHandleKey{.handleID = "h2"}); });
  EXPECT_OK(engine->DecrementHandle(kCtx, "h2", kV4, 1, nullptr));
}

// Increments from many tasks at once, each retrying its conflicts, add up exactly.
TEST_P(IPAMHandleOps, ConcurrentIncrementsAreExact) {
  constexpr int kTasks = 8;
  constexpr int kEach = 25;
  auto engine = NewEngine();
  std::vector<std::thread> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.emplace_back([&] {
      for (int n = 0; n < kEach; ++n) {
        EXPECT_OK(engine->IncrementHandle(kCtx, "shared", kV4, 1, 0));
      }
    });
  }
  for (std::thread& t : tasks) {
    t.join();
  }
  EXPECT_EQ(Counts("shared"), (Counted{{"10.0.0.0/26", kTasks * kEach}}));
}

// A decrement works on a copy of the pair it is given, also when it deletes the record (which
// the Kubernetes datastore does by marking the pair first), and re-reads when that pair is stale.
TEST_P(IPAMHandleOps, GivenPairIsNeverChanged) {
  auto engine = NewEngine();
  StoreHandle("h1", {{"10.0.0.0/26", 1}});
  NEROVA_ASSERT_OK_AND_ASSIGN(const model::KVPair given, backend_->Get(kCtx, model::IPAMHandleKey{.handleID = "h1"}, ""));
  const model::KVPair copy = given;
  ASSERT_OK(engine->DecrementHandle(kCtx, "h1", kV4, 1, &given));
  EXPECT_TRUE(given.value.SameAs(copy.value));
  EXPECT_EQ(given.revision, copy.revision);
  EXPECT_FALSE(given.value.Get<model::IPAMHandle>()->deleted);
  EXPECT_FALSE(Counts("h1").has_value());

  StoreHandle("h1", {{"10.0.0.0/26", 2}});
  NEROVA_ASSERT_OK_AND_ASSIGN(const model::KVPair stale, backend_->Get(kCtx, model::IPAMHandleKey{.handleID = "h1"}, ""));
  StoreHandle("h1", {{"10.0.0.0/26", 3}});
  ASSERT_OK(engine->DecrementHandle(kCtx, "h1", kV4, 1, &stale));
  EXPECT_EQ(Counts("h1"), (Counted{{"10.0.0.0/26", 2}})) << "the stale pair lost, the fresh read won";
}

// An ended context costs one round trip and gives its own error; one that ends while an
// increment writes stops it at once instead of spending every attempt.
TEST_P(IPAMHandleOps, EndedContextStopsAtOnce) {
  auto engine = NewEngine();
  auto [ended, cancel] = stdx::context::WithCancel(kCtx);
  cancel();
  Result<void> r = engine->IncrementHandle(ended, "h1", kV4, 1, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), stdx::context::Canceled()));
  EXPECT_EQ(backend_->Calls(), 1);

  backend_->ResetCounters();
  auto [ending, end] = stdx::context::WithCancel(kCtx);
  backend_->Before({.op = Op::kCreate, .keyType = KeyTypeOf<model::IPAMHandleKey>()}, [end = end] { end(); });
  r = engine->IncrementHandle(ending, "h1", kV4, 1, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), stdx::context::Canceled())) << r.error();
  // The failed write may have been sent: it is settled under a fresh context (made once
  // more, since the record is still absent) and, the request having ended, counted off again;
  // there is no further attempt at counting.
  std::vector<std::string> writes;
  for (const tests::backend::WriteRecord& w : backend_->Writes()) {
    writes.push_back(std::string(tests::backend::OpName(w.op)) + (w.deleted ? " deleted" : ""));
  }
  EXPECT_EQ(std::count(writes.begin(), writes.end(), "Create"), 1) << fmt::format("{}", fmt::join(writes, ", "));
  EXPECT_TRUE(!writes.empty() && writes.back().ends_with("deleted")) << fmt::format("{}", fmt::join(writes, ", "));
  EXPECT_FALSE(Counts("h1").has_value());
}

// An ID with a carriage return names the handle of the text before it: its record is stored,
// counted, listed and counted down under that text, and a record stored under the whole ID is
// still found and kept.
TEST_P(IPAMHandleOps, CarriageReturnCutsTheID) {
  const std::string id = "k8s-pod-network.abc\r\neth0";
  pools_->SetPools({tests::ipam::Pool("pool", "10.0.0.0/24")});
  backend_->Put(BlockBuilder("10.0.0.0/26").Affinity("host:node-a").Allocate({5}, Attr(id)).Pair());
  auto engine = NewEngine();

  ASSERT_OK(engine->IncrementHandle(kCtx, id, kV4, 1, 0));
  EXPECT_EQ(Counts("k8s-pod-network.abc"), (Counted{{"10.0.0.0/26", 1}}));
  EXPECT_FALSE(Counts(id).has_value());
  NEROVA_ASSERT_OK_AND_ASSIGN(std::vector<net::IP> ips, engine->IPsByHandle(kCtx, id));
  EXPECT_EQ(ips, std::vector<net::IP>{net::MustParseIP("10.0.0.5")}) << "allocations match by the cut ID";
  NEROVA_ASSERT_OK_AND_ASSIGN(ips, engine->IPsByHandle(kCtx, "k8s-pod-network.abc"));
  EXPECT_EQ(ips.size(), 1u);
  ASSERT_OK(engine->DecrementHandle(kCtx, id, kV4, 1, nullptr));
  EXPECT_FALSE(Counts("k8s-pod-network.abc").has_value());

  StoreHandle(id, {{"10.0.0.0/26", 1}});
  ASSERT_OK(engine->IncrementHandle(kCtx, id, kV4, 1, 0));
  EXPECT_EQ(Counts(id), (Counted{{"10.0.0.0/26", 2}})) << "the whole-ID record is the one counted";
  EXPECT_FALSE(Counts("k8s-pod-network.abc").has_value());
  NEROVA_ASSERT_OK_AND_ASSIGN(ips, engine->IPsByHandle(kCtx, id));
  EXPECT_EQ(ips.size(), 1u);
}

// A handle's addresses are those its record's blocks hold under it, in both versions; a
// block that is gone is passed over and cooling addresses are not listed.
TEST_P(IPAMHandleOps, ListsTheHandlesAddresses) {
  backend_->Put(BlockBuilder("10.0.0.0/26").Affinity("host:node-a").Allocate({3, 9}, Attr("h1")).Allocate({4}, Attr("h2")).Pair());
  backend_->Put(BlockBuilder("fd00::/122").Affinity("host:node-a").Allocate({1}, Attr("h1"))
                    .Cooling({2}, meta::Time::Now(clock_)).Pair());
  StoreHandle("h1", {{"10.0.0.0/26", 2}, {"fd00::/122", 1}, {"10.0.1.0/26", 1}});
  auto engine = NewEngine();
  NEROVA_ASSERT_OK_AND_ASSIGN(std::vector<net::IP> ips, engine->IPsByHandle(kCtx, "h1"));
  std::vector<std::string> texts;
  for (const net::IP& ip : ips) {
    texts.push_back(ip.String());
  }
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"10.0.0.3", "10.0.0.9", "fd00::1"}));

  Result<std::vector<net::IP>> none = engine->IPsByHandle(kCtx, "h3");
  ASSERT_FALSE(none.ok());
  EXPECT_NE(errors::As<errors::ErrorResourceDoesNotExist>(none.error()), nullptr);
}

// The undo context: with less than 30 seconds left it outlives the caller's context and ends 30
// seconds later by the engine's clock; with more left, or no deadline, it is the caller's
// child, so a cancel of the caller drops the undo (the handle count then stays one too high).
TEST_P(IPAMHandleOps, CleanupContext) {
  auto engine = NewEngine();
  auto [soon, cancelSoon] = clock_.WithTimeout(kCtx, 5s);
  auto [cleanup, done] = engine->ContextForCleanup(soon);
  cancelSoon();
  EXPECT_FALSE(cleanup.Done()) << "the caller's end does not reach it";
  ASSERT_TRUE(cleanup.Deadline().has_value());
  EXPECT_EQ(*cleanup.Deadline(), clock_.Monotonic() + 30s);
  clock_.Advance(29s);
  EXPECT_FALSE(cleanup.Done());
  clock_.Advance(1s);
  EXPECT_TRUE(cleanup.Done());
  done();

  for (bool withDeadline : {true, false}) {
    SCOPED_TRACE(withDeadline ? "60 s left" : "no deadline");
    auto [parent, cancelParent] = withDeadline ? clock_.WithTimeout(kCtx, 60s) : stdx::context::WithCancel(kCtx);
    auto [child, cancelChild] = engine->ContextForCleanup(parent);
    EXPECT_FALSE(child.Done());
    cancelParent();
    EXPECT_TRUE(child.Done());
    cancelChild();
  }
}

// Pod handle IDs: the network, a dot and a container ID without dots, up to a carriage return.
TEST(ParsePodHandleID, Forms) {
  struct Row {
    std::string_view id;
    std::optional<std::string_view> container;
  };
  const Row rows[] = {
      {"net.abc123", "abc123"},
      {"net.abc123\rpod-x.y", "abc123"},
      {"net.abc.123", std::nullopt},
      {"net.", std::nullopt},
      {"other.abc123", std::nullopt},
      {"net", std::nullopt},
      {"netx.abc", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    std::optional<PodHandleID> parsed = ParsePodHandleID(row.id, "net");
    ASSERT_EQ(parsed.has_value(), row.container.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->network, "net");
      EXPECT_EQ(parsed->containerID, *row.container);
    }
  }
}

}  // namespace
}  // namespace nerova::ipam
