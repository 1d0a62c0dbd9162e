// Releases on the in-memory datastore in both modes: addresses given one by one over several
// blocks (guards, handle records read up front or one by one, cooldowns, tasks sharing handle
// records, a context ending while tasks wait), every address of a handle (its second phase),
// and the write-back of cooled addresses.

#include "lib/ipam/release.h"

#include "lib/backend/model/block.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/errors/errors.h"
#include "lib/ipam/engine_testing.h"
#include "lib/ipam/ipam_client.h"
#include "lib/net/prefix.h"
#include "platform/k8s/meta/time.h"
#include "tests/support/ipam/block_builder.h"
#include "tests/support/ipam/engine.h"
#include "tests/support/ipam/invariants.h"
#include "tests/support/results.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <map>
#include <string>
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

using ipamtesting::kCtx;
using ipamtesting::Texts;
using Counted = std::map<std::string, int64_t>;

model::BlockKey BlockAt(std::string_view cidr) { return {.cidr = net::PrefixFromIPNet(net::MustParseCIDR(cidr))}; }

std::vector<std::string> Texts(const std::vector<net::IP>& ips) {
  std::vector<std::string> out;
  for (const net::IP& ip : ips) {
    out.push_back(ip.String());
  }
  return out;
}

class IPAMRelease : public tests::ipam::IPAMEngineTest {
 protected:
  IPAMRelease() { pools_->SetPools({tests::ipam::Pool("pool-v4", "10.0.0.0/24"), tests::ipam::Pool("pool-v6", "fd00::/120")}); }

  // Three host blocks of node-a: 10.0.0.5 and 10.0.0.69 under h1, 10.0.0.133 under h2.
  void SeedThreeBlocks() {
    const char* cidrs[] = {"10.0.0.0/26", "10.0.0.64/26", "10.0.0.128/26"};
    const char* handles[] = {"h1", "h1", "h2"};
    for (int i = 0; i < 3; ++i) {
      backend_->Put(BlockBuilder(cidrs[i]).Affinity("host:node-a").Allocate({5}, Attr(handles[i])).Pair());
      StoreAffinity(cidrs[i], "node-a");
    }
    StoreHandle("h1", {{"10.0.0.0/26", 1}, {"10.0.0.64/26", 1}});
    StoreHandle("h2", {{"10.0.0.128/26", 1}});
  }
  std::optional<model::AllocationBlock> Block(std::string_view cidr) {
    std::optional<model::KVPair> kv = backend_->Peek(BlockAt(cidr));
    if (!kv) {
      return std::nullopt;
    }
    return *kv->value.Get<model::AllocationBlock>();
  }
};

INSTANTIATE_TEST_SUITE_P(Datastores, IPAMRelease, tests::ipam::BothDatastores(), tests::ipam::DatastoreName);

// A wrong handle on one address leaves its whole block as it was and fails it with a
// conflict; the other blocks of the call are released, and their handle records counted down.
// Three options list every handle record once; two read the records one by one.
TEST_P(IPAMRelease, ReleasesPerBlockAndReadsHandlesByCount) {
  struct Row {
    std::vector<ReleaseOptions> options;
    int handleLists;
    int handleGetsAtLeast;
  };
  const Row rows[] = {
      {{{.address = "10.0.0.5", .handle = "h1"}, {.address = "10.0.0.69", .handle = "h1"},
        {.address = "10.0.0.133", .handle = "wrong"}},
       1, 0},
      {{{.address = "10.0.0.5", .handle = "h1"}, {.address = "10.0.0.133", .handle = "wrong"}}, 0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.options.size());
    SeedThreeBlocks();
    const model::AllocationBlock untouched = *Block("10.0.0.128/26");
    backend_->ResetCounters();
    auto engine = NewEngine();

    ReleaseIPsResult got = engine->ReleaseIPs(kCtx, row.options);
    ASSERT_TRUE(got.error.has_value());
    EXPECT_NE(errors::As<errors::ErrorResourceUpdateConflict>(*got.error), nullptr) << *got.error;
    EXPECT_EQ(Block("10.0.0.128/26"), untouched);
    EXPECT_TRUE(got.unallocated.empty());
    EXPECT_EQ(got.released.size(), row.options.size() - 1);
    EXPECT_EQ(HandleCounts("h2"), (Counted{{"10.0.0.128/26", 1}}));
    EXPECT_EQ(backend_->Calls({.op = Op::kList, .keyType = KeyTypeOf<model::IPAMHandleKey>()}), row.handleLists);
    EXPECT_GE(backend_->Calls({.op = Op::kGet, .keyType = KeyTypeOf<model::IPAMHandleKey>()}), row.handleGetsAtLeast);
    if (row.handleLists == 1) {
      EXPECT_EQ(backend_->Calls({.op = Op::kGet, .keyType = KeyTypeOf<model::IPAMHandleKey>()}), 1)
          << "the listed record serves the first attempt of each decrement; of h1's two, the later "
             "one meets the other's write and reads the record again";
      EXPECT_FALSE(HandleCounts("h1").has_value());
    } else {
      EXPECT_EQ(HandleCounts("h1"), (Counted{{"10.0.0.64/26", 1}}));
    }
    EXPECT_TRUE(tests::ipam::IPAMInvariantsHold(*backend_));
  }
}

// The call's edges: nothing to release, an option without address, addresses outside every
// pool (found by one scan of the blocks, or in no block), an address given twice, and a free
// address guarded by a sequence number.
TEST_P(IPAMRelease, Edges) {
  auto engine = NewEngine();
  {
    ReleaseIPsResult got = engine->ReleaseIPs(kCtx, {});
    EXPECT_FALSE(got.error.has_value());
    EXPECT_TRUE(got.unallocated.empty() && got.released.empty());
    EXPECT_EQ(backend_->Writes().size(), 0u);
  }
  {
    const ReleaseOptions options[] = {{.address = "10.0.0.5"}, {.address = "", .handle = "h\rx"}};
    ReleaseIPsResult got = engine->ReleaseIPs(kCtx, options);
    ASSERT_TRUE(got.error.has_value());
    EXPECT_EQ(got.error->Message(), "No IP address specified in options: {Address: Handle:h\rx SequenceNumber:<nil>}");
  }
  {
    // 10.9.0.0/26 lies in no pool any more but its block is stored; 10.9.1.1 is in no block.
    backend_->Put(BlockBuilder("10.9.0.0/26").Allocate({1, 2}, Attr("h9")).Pair());
    StoreHandle("h9", {{"10.9.0.0/26", 2}});
    backend_->ResetCounters();
    const ReleaseOptions options[] = {{.address = "10.9.0.1"}, {.address = "10.9.1.1"}, {.address = "10.9.0.2"}};
    ReleaseIPsResult got = engine->ReleaseIPs(kCtx, options);
    ASSERT_FALSE(got.error.has_value()) << *got.error;
    EXPECT_EQ(Texts(got.unallocated), std::vector<std::string>{"10.9.1.1"});
    EXPECT_EQ(got.released.size(), 2u) << "an address in no block is not among the released";
    EXPECT_EQ(backend_->Calls({.op = Op::kList, .keyType = KeyTypeOf<model::BlockKey>()}), 1)
        << "one scan of the blocks serves every address outside the pools";
    EXPECT_FALSE(HandleCounts("h9").has_value());
  }
  {
    // The same address twice is released once and not reported unallocated; a free address is
    // unallocated, yet its option is among the released ones of its block.
    backend_->Put(BlockBuilder("10.0.0.0/26").Affinity("host:node-a").Allocate({7}, Attr("h7")).Pair());
    StoreAffinity("10.0.0.0/26", "node-a");
    StoreHandle("h7", {{"10.0.0.0/26", 1}});
    const ReleaseOptions options[] = {{.address = "10.0.0.7"}, {.address = "10.0.0.7", .handle = "h7"},
                                      {.address = "10.0.0.8"}};
    ReleaseIPsResult got = engine->ReleaseIPs(kCtx, options);
    ASSERT_FALSE(got.error.has_value()) << *got.error;
    EXPECT_EQ(Texts(got.unallocated), std::vector<std::string>{"10.0.0.8"});
    EXPECT_EQ(got.released.size(), 3u);
    EXPECT_FALSE(HandleCounts("h7").has_value());
    EXPECT_TRUE(tests::ipam::IPAMInvariantsHold(*backend_));
  }
  {
    // Kept as it is: a guarded release of a free address conflicts, recorded number 0.
    const auto before = Block("10.0.0.0/26");
    const ReleaseOptions options[] = {{.address = "10.0.0.9", .sequenceNumber = 5}};
    ReleaseIPsResult got = engine->ReleaseIPs(kCtx, options);
    ASSERT_TRUE(got.error.has_value());
    EXPECT_NE(errors::As<errors::ErrorResourceUpdateConflict>(*got.error), nullptr) << *got.error;
    EXPECT_EQ(Block("10.0.0.0/26"), before);
  }
}

// Addresses of both IP versions outside every pool, in one call: each version's blocks are
// listed once and serve every address of that version, so an IPv6 address after an IPv4 one
// is found in its block (and the reverse).
TEST_P(IPAMRelease, AddressesOutsideThePoolsOfBothVersions) {
  backend_->Put(BlockBuilder("10.9.0.0/26").Allocate({1, 2}, Attr("h4")).Pair());
  backend_->Put(BlockBuilder("fd09::/122").Allocate({1, 2}, Attr("h6")).Pair());
  const std::vector<ReleaseOptions> orders[] = {
      {{.address = "10.9.0.1"}, {.address = "fd09::1"}, {.address = "10.9.0.2"}, {.address = "fd09::2"}},
      {{.address = "fd09::1"}, {.address = "10.9.0.1"}, {.address = "fd09::2"}, {.address = "10.9.0.2"}},
  };
  for (const std::vector<ReleaseOptions>& options : orders) {
    SCOPED_TRACE(options.front().address);
    backend_->Put(BlockBuilder("10.9.0.0/26").Allocate({1, 2}, Attr("h4")).Pair());
    backend_->Put(BlockBuilder("fd09::/122").Allocate({1, 2}, Attr("h6")).Pair());
    StoreHandle("h4", {{"10.9.0.0/26", 2}});
    StoreHandle("h6", {{"fd09::/122", 2}});
    backend_->ResetCounters();
    ReleaseIPsResult got = NewEngine()->ReleaseIPs(kCtx, options);
    ASSERT_FALSE(got.error.has_value()) << *got.error;
    EXPECT_TRUE(got.unallocated.empty()) << fmt::format("{}", fmt::join(Texts(got.unallocated), " "));
    EXPECT_EQ(got.released.size(), 4u);
    EXPECT_FALSE(HandleCounts("h4").has_value());
    EXPECT_FALSE(HandleCounts("h6").has_value());
    const int lists = backend_->Calls({.op = Op::kList, .keyType = KeyTypeOf<model::BlockKey>()});
    EXPECT_GE(lists, 1);
    EXPECT_LE(lists, 2) << "one listing per IP version at most";
  }
}

// Release writes whose answer is lost (a deadline, or the server unavailable, after the
// request was sent) are settled, never guessed: a block write that applied has its counts
// taken off the handle, a handle write is made once more while the record stands as read, and
// a count that cannot be taken off fails the release instead of passing as done.
TEST_P(IPAMRelease, WritesOfUnknownOutcomeAreSettled) {
  const Error lost = Error::Make<errors::ErrorDatastoreError>(stdx::context::DeadlineExceeded(), "write");
  const ReleaseOptions one{.address = "10.0.0.5", .handle = "h"};
  struct Row {
    std::string_view name;
    std::function<void()> fault;
    bool byHandle;
    bool released;  // the call reports success
    std::optional<Counted> left;
  };
  const Row rows[] = {
      {"by handle, block write applied",
       [&] { backend_->FailAfterServing({.op = Op::kUpdate, .keyType = KeyTypeOf<model::BlockKey>()}, lost); },
       true, true, std::nullopt},
      {"by address, block write applied",
       [&] { backend_->FailAfterServing({.op = Op::kUpdate, .keyType = KeyTypeOf<model::BlockKey>()}, lost); },
       false, true, Counted{{"10.0.0.0/26", 1}}},
      {"by handle, record's deletion not applied",
       [&] { backend_->Fail({.op = Op::kDeleteKVP, .keyType = KeyTypeOf<model::IPAMHandleKey>()}, lost); }, true,
       true, std::nullopt},
      {"by address, record's update not applied",
       [&] { backend_->Fail({.op = Op::kUpdate, .keyType = KeyTypeOf<model::IPAMHandleKey>()}, lost); }, false,
       true, Counted{{"10.0.0.0/26", 1}}},
      {"by handle, the record cannot be read to count down",
       [&] {
         backend_->Fail({.op = Op::kGet, .keyType = KeyTypeOf<model::IPAMHandleKey>(), .skip = 1, .times = 0}, lost);
       },
       true, false, Counted{{"10.0.0.0/26", 2}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    backend_->Restart();
    backend_->Put(BlockBuilder("10.0.0.0/26").Affinity("host:node-a").Allocate({5, 6}, Attr("h")).Pair());
    StoreAffinity("10.0.0.0/26", "node-a");
    StoreHandle("h", {{"10.0.0.0/26", 2}});
    row.fault();
    auto engine = NewEngine();
    bool ok = false;
    if (row.byHandle) {
      Result<void> got = engine->ReleaseByHandle(kCtx, "h");
      ok = got.ok();
    } else {
      ReleaseIPsResult got = engine->ReleaseIPs(kCtx, {&one, 1});
      ok = !got.error;
    }
    EXPECT_EQ(ok, row.released);
    EXPECT_EQ(HandleCounts("h"), row.left);
    backend_->Restart();
    if (row.released) {
      EXPECT_TRUE(tests::ipam::IPAMInvariantsHold(*backend_));
    }
    // Whatever happened, releasing by handle once the datastore answers leaves nothing held.
    Result<void> again = engine->ReleaseByHandle(kCtx, "h");
    EXPECT_TRUE(again || errors::IsResourceDoesNotExist(again.error())) << again.error();
    const model::AllocationBlock block = *Block("10.0.0.0/26");
    for (const std::optional<int64_t>& index : block.allocations.value_or(std::vector<std::optional<int64_t>>{})) {
      EXPECT_FALSE(index && block.attributes && block.attributes->at(static_cast<size_t>(*index)).handleID == "h")
          << "the block still holds an address of the handle";
    }
    if (row.released) {
      EXPECT_FALSE(HandleCounts("h").has_value());
    }
  }
}

// Released addresses cool down for the configured time on the engine's clock: a negative time
// frees them in the release itself (the last one takes a block without affinity with it); 0
// frees them at the next collection at a later second; a positive time keeps them until it
// has passed.
TEST_P(IPAMRelease, Cooldown) {
  struct Row {
    int64_t cooldown;
    bool deletedByRelease;
    std::chrono::seconds later;
    bool freedLater;
  };
  const Row rows[] = {{-1, true, 0s, true}, {0, false, 1s, true}, {60, false, 30s, false}, {60, false, 61s, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.cooldown << " " << row.later.count());
    StoreConfig({.strictAffinity = true, .autoAllocateBlocks = true, .ipCooldownSeconds = row.cooldown});
    backend_->Put(BlockBuilder("10.0.0.64/26").Allocate({1}, Attr("c1")).Pair());
    StoreHandle("c1", {{"10.0.0.64/26", 1}});
    auto engine = NewEngine();
    const ReleaseOptions options[] = {{.address = "10.0.0.65", .handle = "c1"}};
    ReleaseIPsResult got = engine->ReleaseIPs(kCtx, options);
    ASSERT_FALSE(got.error.has_value()) << *got.error;
    EXPECT_TRUE(got.unallocated.empty());
    EXPECT_FALSE(HandleCounts("c1").has_value());
    if (row.deletedByRelease) {
      EXPECT_FALSE(Block("10.0.0.64/26").has_value());
      continue;
    }
    ASSERT_TRUE(Block("10.0.0.64/26").has_value()) << "a cooling address keeps the block";
    Result<model::AllocationAttribute> attrs = engine->GetAssignmentAttributes(kCtx, net::MustParseIP("10.0.0.65"));
    EXPECT_FALSE(attrs.ok()) << "a cooling address is not assigned";

    clock_.Advance(row.later);
    const auto before = backend_->Writes().size();
    ASSERT_OK(engine->GarbageCollectColdIPs(kCtx, *engine->GetIPAMConfig(kCtx), *backend_->Peek(BlockAt("10.0.0.64/26"))));
    const model::AllocationBlock after = *Block("10.0.0.64/26");
    EXPECT_EQ(!(*after.allocations)[1].has_value(), row.freedLater);
    EXPECT_EQ(backend_->Writes().size(), before + (row.freedLater ? 1 : 0)) << "a collection that frees nothing writes nothing";
    backend_->Erase(BlockAt("10.0.0.64/26"));
  }
}

// Tasks of one call share the handle record listed up front: each decrement works on a copy of
// its own, and their conflicts are retried, so the record goes exactly when its last address
// does. (Run under the thread sanitizer with the concurrency label.)
TEST_P(IPAMRelease, TasksShareListedHandleRecords) {
  Counted counts;
  std::vector<ReleaseOptions> options;
  for (int block = 0; block < 4; ++block) {
    const std::string cidr = fmt::format("10.0.0.{}/26", block * 64);
    backend_->Put(BlockBuilder(cidr).Affinity("host:node-a").Allocate({2, 3}, Attr("shared")).Pair());
    StoreAffinity(cidr, "node-a");
    counts[cidr] = 2;
    options.push_back({.address = fmt::format("10.0.0.{}", block * 64 + 2)});
    options.push_back({.address = fmt::format("10.0.0.{}", block * 64 + 3), .handle = "shared"});
  }
  StoreHandle("shared", counts);
  pools_->SetPools({tests::ipam::Pool("pool-v4", "10.0.0.0/24")});
  std::unique_ptr<IPAMClient> engine = std::make_unique<IPAMClient>(IPAMClientOptions{
      .client = backend_, .pools = pools_, .reservations = reservations_, .clock = &clock_,
      .hostNames = hostName_.get(), .releaseTasks = 4});

  ReleaseIPsResult got = engine->ReleaseIPs(kCtx, options);
  ASSERT_FALSE(got.error.has_value()) << *got.error;
  EXPECT_EQ(got.released.size(), options.size());
  EXPECT_FALSE(HandleCounts("shared").has_value());
  EXPECT_TRUE(tests::ipam::IPAMInvariantsHold(*backend_));
}

// A context that ends while the call waits for a task's unit: no further task starts, the
// started one delivers its result, and the call returns the context's error first with that
// task's lists. Blocks never started are neither released nor reported.
TEST_P(IPAMRelease, ContextEndsWhileWaitingForAUnit) {
  SeedThreeBlocks();
  auto [ctx, cancel] = stdx::context::WithCancel(kCtx);
  // The started task looks up the node of its block's affinity after its write: the context
  // ends there, while the call waits for the only unit.
  backend_->Before({.op = Op::kGet, .keyType = KeyTypeOf<model::ResourceKey>()}, [cancel = cancel] { cancel(); });
  std::unique_ptr<IPAMClient> engine = std::make_unique<IPAMClient>(IPAMClientOptions{
      .client = backend_, .pools = pools_, .reservations = reservations_, .clock = &clock_,
      .hostNames = hostName_.get(), .releaseTasks = 1});
  const ReleaseOptions options[] = {{.address = "10.0.0.5"}, {.address = "10.0.0.69"}, {.address = "10.0.0.133"}};

  ReleaseIPsResult got = engine->ReleaseIPs(ctx, options);
  ASSERT_TRUE(got.error.has_value());
  EXPECT_TRUE(errors::Is(*got.error, stdx::context::Canceled())) << *got.error;
  EXPECT_EQ(got.released.size(), 1u);
  EXPECT_TRUE(got.unallocated.empty());
  int written = 0;
  for (const auto& w : backend_->Writes()) {
    written += w.key.Get<model::BlockKey>() != nullptr ? 1 : 0;
  }
  EXPECT_EQ(written, 1) << "only the started block is released";
}

// Every attempt losing to another writer leads to a second phase of reads, ending in "Hit max
// retries"; an empty load-balancer block met there is deleted instead.
TEST_P(IPAMRelease, ReleaseByHandleSecondPhase) {
  StoreConfig({.strictAffinity = true, .autoAllocateBlocks = true, .ipCooldownSeconds = -1});
  backend_->Put(BlockBuilder("10.0.0.0/26").Affinity("virtual:load-balancer").Allocate({4}, Attr("lb1")).Pair());
  StoreAffinity("10.0.0.0/26", "load-balancer", "virtual");
  StoreHandle("lb1", {{"10.0.0.0/26", 1}});
  auto engine = NewEngine();

  backend_->Conflict({.op = Op::kUpdate, .keyType = KeyTypeOf<model::BlockKey>(), .times = 0});
  backend_->ResetCounters();
  Result<void> exhausted = engine->ReleaseByHandle(kCtx, "lb1");
  ASSERT_FALSE(exhausted.ok());
  EXPECT_EQ(exhausted.error().Message(), "Hit max retries");
  EXPECT_EQ(backend_->Calls({.op = Op::kGet, .keyType = KeyTypeOf<model::BlockKey>()}), 2 * kMaxRetries);
  EXPECT_TRUE(Block("10.0.0.0/26").has_value()) << "a block still holding addresses stays";

  // Another writer empties the block during the last attempt: the second phase deletes it.
  backend_->Restart();
  backend_->Conflict({.op = Op::kUpdate, .keyType = KeyTypeOf<model::BlockKey>(), .times = kMaxRetries});
  backend_->Before({.op = Op::kUpdate, .keyType = KeyTypeOf<model::BlockKey>(), .skip = kMaxRetries - 1},
                   [&] { backend_->Put(BlockBuilder("10.0.0.0/26").Affinity("virtual:load-balancer").Pair()); });
  EXPECT_OK(engine->ReleaseByHandle(kCtx, "lb1"));
  EXPECT_FALSE(Block("10.0.0.0/26").has_value());
}

// Release by handle over an IPv4 and an IPv6 block, with an ID whose carriage return is cut,
// a record naming a block that is gone, and a drifted entry, which stays as it is.
TEST_P(IPAMRelease, ReleaseByHandle) {
  backend_->Put(BlockBuilder("10.0.0.0/26").Affinity("host:node-a").Allocate({3}, Attr("pod\rextra")).Pair());
  StoreAffinity("10.0.0.0/26", "node-a");
  backend_->Put(BlockBuilder("fd00::/122").Affinity("host:node-a").Allocate({9}, Attr("pod")).Pair());
  StoreAffinity("fd00::/122", "node-a");
  backend_->Put(BlockBuilder("10.0.0.64/26").Affinity("host:node-a").Pair());
  StoreAffinity("10.0.0.64/26", "node-a");
  StoreHandle("pod", {{"10.0.0.0/26", 1}, {"fd00::/122", 1}, {"10.0.0.128/26", 1}, {"10.0.0.64/26", 1}});
  auto engine = NewEngine();

  ASSERT_OK(engine->ReleaseByHandle(kCtx, "pod\rsandbox-2"));
  EXPECT_EQ(HandleCounts("pod"), (Counted{{"10.0.0.128/26", 1}, {"10.0.0.64/26", 1}}))
      << "entries of a missing block and of a block holding nothing of the handle stay";
  for (const char* cidr : {"10.0.0.0/26", "fd00::/122"}) {
    const auto block = Block(cidr);
    ASSERT_TRUE(block.has_value()) << "an affine block is written, not deleted";
    Result<std::vector<net::IP>> held = engine->IPsByHandle(kCtx, "pod");
    ASSERT_OK(held);
    EXPECT_TRUE(held->empty());
  }
  Result<void> missing = engine->ReleaseByHandle(kCtx, "nobody");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(errors::As<errors::ErrorResourceDoesNotExist>(missing.error()), nullptr);
}

}  // namespace
}  // namespace nerova::ipam
