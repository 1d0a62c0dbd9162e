// The block walks against Go's hash/fnv (the seed) and Python's ipaddress module (every block
// once, at the right address), and the free-block search on the in-memory datastore in both
// modes: what it offers first, and when it takes over another host's empty block.

#include "lib/ipam/block_search.h"

#include "lib/backend/model/block.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/errors/errors.h"
#include "lib/ipam/addr_filter.h"
#include "lib/ipam/block.h"
#include "lib/ipam/block_store.h"
#include "lib/ipam/errors.h"
#include "lib/ipam/ipam_client.h"
#include "lib/net/prefix.h"
#include "lib/std/hash/encoding.h"
#include "platform/k8s/meta/time.h"
#include "tests/support/go_reference.h"
#include "tests/support/golden.h"
#include "tests/support/ipam/block_builder.h"
#include "tests/support/ipam/engine.h"
#include "tests/support/ipam/invariants.h"
#include "tests/support/process.h"
#include "tests/support/python.h"
#include "tests/support/require.h"
#include "tests/support/results.h"
#include "tests/support/text.h"

#include <absl/strings/str_join.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace nerova::ipam {
namespace {

namespace model = backend::model;
namespace meta = platform::k8s::meta;
using net::BigInt;
using stdx::clock::FakeClock;
using tests::backend::KeyTypeOf;
using tests::backend::Op;
using tests::ipam::Attr;
using tests::ipam::BlockBuilder;
using namespace std::chrono_literals;

api::IPPool PoolOf(std::string_view cidr, int64_t blockSize) {
  api::IPPool pool = tests::ipam::Pool("pool", cidr);
  pool.spec.blockSize = blockSize;
  return pool;
}

// Every block a walk gives, as texts.
std::vector<std::string> Walk(RandomBlockWalk& walk, size_t most = SIZE_MAX) {
  std::vector<std::string> out;
  while (out.size() < most) {
    std::optional<net::IPNet> block = walk.Next();
    if (!block) {
      break;
    }
    out.push_back(block->String());
  }
  return out;
}

// A host name whose walk over count blocks starts at start.
std::string HostStartingAt(const net::IPMask& mask, int64_t count, int64_t start) {
  FakeClock clock;
  for (int i = 0;; ++i) {
    std::string host = "host-" + std::to_string(i);
    if (DrawBlockStart(DetermineSeed(mask, host, clock), BigInt(count)) == BigInt(start)) {
      return host;
    }
  }
}

// The seed of a host's walk is the 32-bit FNV-1 hash of its name, as Go's hash/fnv New32 gives it.
TEST(DetermineSeed, IsGoFnv1OfTheHostName) {
  NEROVA_REQUIRE_GO();
  std::vector<std::string> names = {"", "node-a", "Node-A", "worker-10.cluster.local", "n\xc5\x93ud", "a"};
  std::mt19937 rng(36);
  for (int i = 0; i < 200; ++i) {
    std::string name(static_cast<size_t>(rng() % 40), '\0');
    for (char& c : name) {
      c = static_cast<char>(rng() & 0xff);
    }
    names.push_back(std::move(name));
  }
  std::string input;
  for (const std::string& name : names) {
    input += stdx::hash::HexEncode(name) + "\n";
  }
  NEROVA_ASSERT_OK_AND_ASSIGN(std::string goOut, tests::RunGoReferenceFile("lib/ipam/testdata/seed.go", input));
  const std::vector<std::string> expected = tests::SplitLines(goOut);
  ASSERT_EQ(expected.size(), names.size());
  FakeClock clock;
  const net::IPMask mask = *net::IPMask::CIDRMask(26, 32);
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(std::to_string(DetermineSeed(mask, names[i], clock)), expected[i]) << stdx::hash::HexEncode(names[i]);
  }
}

// With single-address blocks the seed is the clock's time, so the start moves between calls;
// otherwise one host always starts at the same block, and hosts mostly start apart.
TEST(DetermineSeed, ClockOnlyForSingleAddressBlocks) {
  FakeClock clock;
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
  EXPECT_EQ(DetermineSeed(net::IPMask::CIDRMask(32, 32), "node-a", clock), now);
  EXPECT_EQ(DetermineSeed(net::IPMask::CIDRMask(128, 128), "node-a", clock), now);
  EXPECT_EQ(DetermineSeed(std::nullopt, "node-a", clock), now) << "no mask counts as 0 of 0";

  const api::IPPool single = PoolOf("10.0.0.0/16", 32);
  const BigInt first = RandomBlockGenerator(single, "node-a", clock).Start();
  clock.Advance(1ns);
  EXPECT_NE(RandomBlockGenerator(single, "node-a", clock).Start(), first);

  const api::IPPool pool = PoolOf("10.0.0.0/16", 26);
  EXPECT_EQ(RandomBlockGenerator(pool, "node-a", clock).Start(), RandomBlockGenerator(pool, "node-a", clock).Start());
  std::set<std::string> starts;
  for (int i = 0; i < 10; ++i) {
    starts.insert(RandomBlockGenerator(pool, "node-" + std::to_string(i), clock).Start().String());
  }
  EXPECT_GE(starts.size(), 8u);
}

// The draw is ours over std::mt19937_64, whose output the standard fixes: these starts are the
// same on every platform and standard library.
TEST(DrawBlockStart, SameOnEveryPlatform) {
  struct Row {
    int64_t seed;
    BigInt count;
    std::string_view start;
  };
  const Row rows[] = {
      {0, BigInt(int64_t{0}), "0"},
      {12345, BigInt(int64_t{1}), "0"},
      {12345, BigInt(int64_t{4}), "2"},
      {2166136261, BigInt(int64_t{65536}), "8584"},
      {987654321, BigInt::Pow2(74), "368311398923758343995"},
      {42, BigInt::Pow2(128), "217451115237662903212992445002274955990"},
      {42, BigInt(int64_t{1000}), "726"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.seed);
    const BigInt start = DrawBlockStart(row.seed, row.count);
    EXPECT_EQ(start.String(), row.start);
    EXPECT_LT(start, row.count == BigInt() ? BigInt(int64_t{1}) : row.count);
  }
}

// Walks over pools of both versions give every block once, in order from the start and round,
// at the addresses Python's ipaddress computes; an IPv6 /48 of /122 blocks (2^74 of them) is
// checked over its first 2,000.
TEST(RandomBlockGenerator, AgreesWithPython) {
  const std::string python = tests::PythonWith({"ipaddress"});
  NEROVA_REQUIRE(!python.empty(), "python3", "python3");
  struct Case {
    std::string_view cidr;
    int64_t blockSize;
    std::string host;
    size_t most;
  };
  std::vector<Case> cases;
  for (int i = 0; i < 8; ++i) {
    cases.push_back({"10.0.0.0/22", 26, "node-" + std::to_string(i), SIZE_MAX});
  }
  cases.push_back({"10.0.0.0/16", 26, "node-a", SIZE_MAX});
  cases.push_back({"10.96.0.0/12", 24, "node-b", SIZE_MAX});
  cases.push_back({"fd00::/112", 122, "node-a", SIZE_MAX});
  cases.push_back({"fd00:1::/48", 122, "node-a", 2000});
  cases.push_back({"fd00:2::/48", 122, "node-b", 2000});
  cases.push_back({"10.0.0.0/24", 24, "node-a", SIZE_MAX});
  cases.push_back({"10.0.0.0/24", 22, "node-a", SIZE_MAX});

  FakeClock clock;
  std::string input;
  std::vector<std::vector<std::string>> ours;
  std::vector<std::string> counts;
  for (const Case& c : cases) {
    RandomBlockWalk walk = RandomBlockGenerator(PoolOf(c.cidr, c.blockSize), c.host, clock);
    counts.push_back(walk.Count().String());
    input += fmt::format("{} {} {} {}\n", c.cidr, c.blockSize, walk.Start().String(), c.most == SIZE_MAX ? 1 << 30 : c.most);
    ours.push_back(Walk(walk, c.most));
    if (c.most == SIZE_MAX) {
      EXPECT_FALSE(walk.Next().has_value());
      EXPECT_FALSE(walk.Next().has_value()) << "and none ever after";
    }
  }
  NEROVA_ASSERT_OK_AND_ASSIGN(
      tests::ProcessResult py,
      tests::RunProcess({python, (tests::SourceDir() / "lib/ipam/testdata/walk_reference.py").string()}, {.stdinText = input}));
  ASSERT_EQ(py.exitCode, 0) << py.err;
  const std::vector<std::string> lines = tests::SplitLines(py.out);
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(std::string(cases[i].cidr) + " /" + std::to_string(cases[i].blockSize) + " " + cases[i].host);
    const std::string expected = lines[i];
    const std::string got = absl::StrJoin(std::vector<std::string>{counts[i]}, "") +
                            (ours[i].empty() ? "" : " " + absl::StrJoin(ours[i], " "));
    EXPECT_EQ(got, expected);
    const std::set<std::string> distinct(ours[i].begin(), ours[i].end());
    EXPECT_EQ(distinct.size(), ours[i].size()) << "a block given twice";
  }
}

// Over a pool of four blocks a walk starting at block 2 gives 2, 3, 0, 1.
TEST(RandomBlockGenerator, FourBlocksFromStartTwo) {
  const std::string host = HostStartingAt(*net::IPMask::CIDRMask(26, 32), 4, 2);
  FakeClock clock;
  RandomBlockWalk walk = RandomBlockGenerator(PoolOf("10.0.0.0/24", 26), host, clock);
  EXPECT_EQ(walk.Start(), BigInt(int64_t{2}));
  EXPECT_EQ(Walk(walk), (std::vector<std::string>{"10.0.0.128/26", "10.0.0.192/26", "10.0.0.0/26", "10.0.0.64/26"}));
}

// The sequential walk gives a CIDR's blocks in address order, for both versions; a block
// size that does not fit gives nothing.
TEST(BlockGenerator, InAddressOrder) {
  auto all = [](SequentialBlockWalk walk) {
    std::vector<std::string> out;
    while (std::optional<net::IPNet> b = walk.Next()) {
      out.push_back(b->String());
    }
    return out;
  };
  EXPECT_EQ(all(BlockGenerator(PoolOf("10.0.0.0/16", 26), net::MustParseCIDR("10.0.1.0/24"))),
            (std::vector<std::string>{"10.0.1.0/26", "10.0.1.64/26", "10.0.1.128/26", "10.0.1.192/26"}));
  EXPECT_EQ(all(BlockGenerator(PoolOf("fd00::/64", 122), net::MustParseCIDR("fd00::/121"))),
            (std::vector<std::string>{"fd00::/122", "fd00::40/122"}));
  EXPECT_EQ(all(BlockGenerator(PoolOf("255.255.255.0/24", 26), net::MustParseCIDR("255.255.255.128/25"))),
            (std::vector<std::string>{"255.255.255.128/26", "255.255.255.192/26"}))
      << "the walk ends at the top of the address space";
  EXPECT_TRUE(all(BlockGenerator(PoolOf("10.0.0.0/16", 33), net::MustParseCIDR("10.0.1.0/24"))).empty());
}

class IPAMFindUsableBlock : public tests::ipam::IPAMEngineTest {
 protected:
  const AffinityConfig nodeA_{.affinityType = "host", .host = "node-a"};
  const IPAMConfig config_{.strictAffinity = true, .autoAllocateBlocks = true};

  void Store(const BlockBuilder& block, std::optional<AffinityConfig> owner = std::nullopt) {
    const model::AllocationBlock b = block.Build();
    const net::IPNet cidr = net::MustParseCIDR(b.cidr);
    backend_->Put({.key = model::BlockKey{.cidr = net::PrefixFromIPNet(cidr)}, .value = model::Value::Make(b)});
    if (owner) {
      backend_->Put({.key = model::BlockAffinityKey{.cidr = net::PrefixFromIPNet(cidr), .host = owner->host,
                                                    .affinityType = owner->affinityType},
                     .value = model::Value::Make(model::BlockAffinity{.state = "confirmed"})});
    }
  }
  Result<net::IPNet> Find(const std::vector<api::IPPool>& pools, const AddrFilter& reserved = NilAddrFilter(),
                          const Context& ctx = Context::Background()) {
    return NewEngine()->BlockStore().FindUsableBlock(ctx, nodeA_, pools, reserved, config_);
  }
  std::vector<api::IPPool> Pools(std::string_view cidr, int64_t blockSize = 26) { return {PoolOf(cidr, blockSize)}; }
};

INSTANTIATE_TEST_SUITE_P(Datastores, IPAMFindUsableBlock, tests::ipam::BothDatastores(), tests::ipam::DatastoreName);

std::string SearchOutcome(const Result<net::IPNet>& r) { return r ? r->String() : r.error().Message(); }

// What is offered without taking anything over: the first block from the host's start that is
// not stored, or the host's own with room; reserved, full and foreign blocks are passed over,
// and blocks of the other version never match.
TEST_P(IPAMFindUsableBlock, OffersFreeOrOwnBlocks) {
  EXPECT_EQ(SearchOutcome(Find({})), "no configured Nerova pools for host:node-a");

  EXPECT_EQ(SearchOutcome(Find(Pools("10.0.0.0/26"))), "10.0.0.0/26") << "nothing stored";
  Store(BlockBuilder("fd00::/122").Affinity("host:node-b"));
  EXPECT_EQ(SearchOutcome(Find(Pools("10.0.0.0/26"))), "10.0.0.0/26") << "an IPv6 block is no IPv4 candidate";

  Store(BlockBuilder("10.0.0.0/26").Affinity("host:node-a").Allocate({1, 2}, Attr("h1")), nodeA_);
  EXPECT_EQ(SearchOutcome(Find(Pools("10.0.0.0/26"))), "10.0.0.0/26") << "the host's own block with room";

  const CIDRSliceFilter coveringFree({net::MustParseCIDR("10.0.0.0/31"), net::MustParseCIDR("10.0.0.3/32"),
                                      net::MustParseCIDR("10.0.0.4/30"), net::MustParseCIDR("10.0.0.8/29"),
                                      net::MustParseCIDR("10.0.0.16/28"), net::MustParseCIDR("10.0.0.32/27")});
  EXPECT_TRUE(errors::As<NoFreeBlocksError>(Find(Pools("10.0.0.0/26"), coveringFree).error()) != nullptr)
      << "every free address reserved: no room";

  const CIDRSliceFilter wholeFirst({net::MustParseCIDR("10.0.1.0/26")});
  EXPECT_EQ(SearchOutcome(Find(Pools("10.0.1.0/25"), wholeFirst)), "10.0.1.64/26") << "a wholly reserved candidate is skipped";

  Store(BlockBuilder("10.0.2.0/26").Affinity("host:node-b").Allocate({1}, Attr("h2")));
  Store(BlockBuilder("10.0.2.64/26").Affinity("virtual:node-a").Allocate({1}, Attr("h3")));
  EXPECT_EQ(SearchOutcome(Find(Pools("10.0.2.0/25"))), "No Free Blocks")
      << "another host's block, and this host's under the other type, are not offered";
}

// An empty block of another owner is taken over only when its claim is at least 60 seconds
// old: its affinity is released (the block deleted) and its CIDR offered. That includes a
// block holding only the Windows host's reserved addresses, although that host's start-up made
// it its network. An empty block with no owner is never taken over.
TEST_P(IPAMFindUsableBlock, ReclaimsEmptyBlocksAfterSixtySeconds) {
  struct Owner {
    std::string_view affinity;
    bool windowsReserved;
  };
  for (const Owner& o : {Owner{"host:node-b", false}, Owner{"virtual:node-a", false}, Owner{"host:node-b", true}}) {
    const std::string_view owner = o.affinity;
    SCOPED_TRACE(std::string(owner) + (o.windowsReserved ? " with reserved addresses" : ""));
    backend_ = std::make_shared<tests::backend::InMemoryClient>(GetParam());
    StoreConfig(config_);
    BlockBuilder block("10.0.0.0/26");
    block.Affinity(owner).SequenceNumber(5);
    if (o.windowsReserved) {
      block.HostReserved(3, 1);
    }
    model::AllocationBlock b = block.Build();
    b.affinityClaimTime = meta::Time::Now(clock_);
    backend_->Put({.key = model::BlockKey{.cidr = net::PrefixFromIPNet(net::MustParseCIDR("10.0.0.0/26"))},
                   .value = model::Value::Make(b)});
    const AffinityConfig holder = *GetAffinityConfig(b);
    backend_->Put({.key = model::BlockAffinityKey{.cidr = net::PrefixFromIPNet(net::MustParseCIDR("10.0.0.0/26")),
                                                  .host = holder.host, .affinityType = holder.affinityType},
                   .value = model::Value::Make(model::BlockAffinity{.state = "confirmed"})});

    clock_.Advance(59s);
    EXPECT_EQ(SearchOutcome(Find(Pools("10.0.0.0/26"))), "No Free Blocks");
    EXPECT_EQ(backend_->Size(), 3u) << "nothing taken over at 59 s";
    clock_.Advance(1s);
    EXPECT_EQ(SearchOutcome(Find(Pools("10.0.0.0/26"))), "10.0.0.0/26");
    EXPECT_EQ(backend_->Size(), 1u) << "block and affinity gone; the configuration stays";
    EXPECT_TRUE(tests::ipam::IPAMInvariantsHold(*backend_));
  }

  Store(BlockBuilder("10.0.0.0/26"));
  clock_.Advance(1h);
  EXPECT_EQ(SearchOutcome(Find(Pools("10.0.0.0/26"))), "No Free Blocks");
  EXPECT_TRUE(backend_->Peek(model::BlockKey{.cidr = net::PrefixFromIPNet(net::MustParseCIDR("10.0.0.0/26"))}).has_value());
}

// A context that ends while the search takes blocks over ends the search with its error.
TEST_P(IPAMFindUsableBlock, EndedContextStopsTheReclaim) {
  Store(BlockBuilder("10.0.0.0/26").Affinity("host:node-b"), AffinityConfig{.affinityType = "host", .host = "node-b"});
  Store(BlockBuilder("10.0.0.64/26").Affinity("host:node-c"), AffinityConfig{.affinityType = "host", .host = "node-c"});
  clock_.Advance(1h);
  auto [ctx, cancel] = stdx::context::WithCancel(Context::Background());
  backend_->Before({.op = Op::kGet, .keyType = KeyTypeOf<model::BlockAffinityKey>()}, [cancel = cancel] { cancel(); });
  Result<net::IPNet> r = Find(Pools("10.0.0.0/25"), NilAddrFilter(), ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), stdx::context::Canceled())) << r.error();
  EXPECT_EQ(backend_->Calls({.op = Op::kGet, .keyType = KeyTypeOf<model::BlockAffinityKey>()}), 1)
      << "the second candidate is not tried";
}

}  // namespace
}  // namespace nerova::ipam
