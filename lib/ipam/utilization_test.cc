// The utilization report on the in-memory datastore in both modes (the pools and reservations
// named, orphaned blocks, overlapping pools, saturation), and its exact counting against
// Python's ipaddress on random pools, reservations and blocks (testdata/utilization_reference.py).

#include "lib/ipam/utilization.h"

#include "lib/ipam/engine_testing.h"
#include "lib/ipam/ipam_client.h"
#include "tests/support/ipam/block_builder.h"
#include "tests/support/golden.h"
#include "tests/support/ipam/engine.h"
#include "tests/support/process.h"
#include "tests/support/python.h"
#include "tests/support/require.h"
#include "tests/support/results.h"
#include "tests/support/text.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace nerova::ipam {
namespace {

using tests::ipam::Attr;
using tests::ipam::BlockBuilder;

using ipamtesting::kCtx;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

class Utilization : public tests::ipam::IPAMEngineTest {
 protected:
  Utilization() {
    // 4 host-reserved and 2 pod addresses in the pool's first block.
    backend_->Put(BlockBuilder("10.0.0.0/26").Affinity("host:node-a").HostReserved(3, 1).Allocate({3, 4}, Attr("pod")).Pair());
  }
  std::vector<PoolUtilization> Report(std::vector<std::string> pools = {}) {
    Result<std::vector<PoolUtilization>> got = NewEngine()->GetUtilization(kCtx, {.pools = std::move(pools)});
    EXPECT_OK(got);
    return got.ok() ? *got : std::vector<PoolUtilization>{};
  }
};

INSTANTIATE_TEST_SUITE_P(Datastores, Utilization, tests::ipam::BothDatastores(), tests::ipam::DatastoreName);

BlockUtilization Counts(std::string_view cidr, int64_t capacity, int64_t inUse, int64_t reserved, int64_t available) {
  return {.cidr = net::MustParseCIDR(cidr), .capacity = capacity, .inUse = inUse, .reserved = reserved,
          .available = available};
}

std::array<int64_t, 4> Totals(const PoolUtilization& pool) {
  return {pool.capacity, pool.inUse, pool.reserved, pool.available};
}

// A pool's block and the pool itself, without and with reservations (one inside the block,
// one outside the pool); the pools a request names by name or CIDR.
TEST_P(Utilization, PoolsAndBlocks) {
  pools_->SetPools({tests::ipam::Pool("pool-a", "10.0.0.0/24")});
  std::vector<PoolUtilization> report = Report();
  ASSERT_EQ(report.size(), 2u);
  EXPECT_EQ(report[0].name, "pool-a");
  EXPECT_EQ(report[0].blocks, std::vector<BlockUtilization>{Counts("10.0.0.0/26", 64, 6, 0, 58)});
  EXPECT_EQ(Totals(report[0]), (std::array<int64_t, 4>{256, 6, 0, 250}));
  EXPECT_EQ(report[1].name, "orphaned allocation blocks");
  EXPECT_EQ(report[1].cidr.String(), "0.0.0.0/0");

  reservations_->SetReservations({tests::ipam::Reservation("r", {"10.0.0.0/30", "10.1.0.0/16"})});
  report = Report();
  EXPECT_EQ(report[0].reserved, 4);
  EXPECT_EQ(report[0].blocks, std::vector<BlockUtilization>{Counts("10.0.0.0/26", 64, 6, 4, 58)});
  EXPECT_EQ(report[0].available, 250);

  EXPECT_EQ(Report({"10.0.0.0/24"}).size(), 1u) << "named by its CIDR text";
  EXPECT_EQ(Report({"pool-a"}).size(), 1u) << "named by its name";
  EXPECT_TRUE(Report({"nothing"}).empty()) << "no orphans entry when pools are named";
}

// Blocks outside every pool: an IPv4 one is listed under the orphans, whose own counts stay 0;
// an IPv6 one is not reported. A block under two pools counts for the first only. An IPv6 /48
// saturates. A pool whose CIDR does not parse fails the report.
TEST_P(Utilization, OrphansOverlapsAndSaturation) {
  backend_->Put(BlockBuilder("10.9.0.0/26").Allocate({1}, Attr("x")).Pair());
  backend_->Put(BlockBuilder("fd99::/122").Pair());
  pools_->SetPools({tests::ipam::Pool("wide", "10.0.0.0/16"), tests::ipam::Pool("narrow", "10.0.0.0/24"),
                    tests::ipam::Pool("v6", "fd00::/48")});
  std::vector<PoolUtilization> report = Report();
  ASSERT_EQ(report.size(), 4u);
  EXPECT_EQ(report[0].blocks.size(), 1u);
  EXPECT_TRUE(report[1].blocks.empty()) << "a block is reported under the first pool it overlaps";
  EXPECT_EQ(report[2].capacity, kMax);
  EXPECT_EQ(report[2].available, kMax);
  EXPECT_EQ(report[3].blocks, std::vector<BlockUtilization>{Counts("10.9.0.0/26", 64, 1, 0, 63)});
  EXPECT_EQ(Totals(report[3]), (std::array<int64_t, 4>{0, 0, 0, 0}));

  api::IPPool broken = tests::ipam::Pool("broken", "10.0.0.0/24");
  broken.spec.cidr = "not-a-cidr";
  pools_->SetPools({tests::ipam::Pool("wide", "10.0.0.0/16"), broken});
  EXPECT_FALSE(NewEngine()->GetUtilization(kCtx, {}).ok());
}

// Random pools of both families, with reservations nested in, around, across and outside
// them and blocks inside them: the counts before clamping and the minimal prefixes of the pool
// less its reservations agree with Python's ipaddress.
TEST(PoolSpace, AgreesWithPythonOnRandomPools) {
  std::mt19937_64 rng(20261227);
  auto random = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // p's address with random bits from bit `from` on, as a prefix of length len.
  auto within = [&](const net::Prefix& p, int from, int len) {
    std::array<uint8_t, 16> bytes{};
    const auto in = p.GetAddr().Bytes();
    std::copy(in.begin(), in.end(), bytes.begin());
    for (int bit = std::max(from, 0); bit < p.GetAddr().BitLen(); ++bit) {
      const uint8_t m = static_cast<uint8_t>(0x80 >> (bit % 8));
      bytes[static_cast<size_t>(bit / 8)] = random(0, 1) ? (bytes[static_cast<size_t>(bit / 8)] | m)
                                                          : (bytes[static_cast<size_t>(bit / 8)] & ~m);
    }
    const net::Addr a = p.GetAddr().Is4() ? net::Addr::V4({bytes[0], bytes[1], bytes[2], bytes[3]}) : net::Addr::V6(bytes);
    return net::Prefix(a, std::clamp(len, 0, a.BitLen())).Masked();
  };

  struct Case {
    net::Prefix pool;
    std::vector<net::IPNet> reserved;
    std::vector<BlockUtilization> blocks;
    std::string query;
  };
  std::vector<Case> cases;
  std::string input;
  for (int i = 0; i < 300; ++i) {
    const bool v6 = i % 2 == 1;
    const int width = v6 ? 128 : 32;
    const int len = v6 ? (i % 10 == 1 ? 48 : random(0, 124)) : random(4, 30);
    const net::Prefix base = v6 ? net::PrefixFromIPNet(net::MustParseCIDR("fd00::/8")) : net::PrefixFromIPNet(net::MustParseCIDR("10.0.0.0/8"));
    Case c{.pool = within(base, v6 ? 8 : 4, len), .reserved = {}, .blocks = {}, .query = ""};
    std::string reservedText;
    for (int r = random(0, 6); r > 0; --r) {
      const net::Prefix p = within(c.pool, len - 2, len + random(-1, std::min(12, width - len)));
      c.reserved.push_back(net::IPNetFromPrefix(p));
      reservedText += " " + p.String();
    }
    std::string blocksText;
    const int blockLen = std::min(width, len + random(1, 6));
    for (int b = random(0, 5); b > 0; --b) {
      const net::Prefix p = within(c.pool, len, blockLen);
      c.blocks.push_back({.cidr = net::IPNetFromPrefix(p)});
      blocksText += " " + p.String();
    }
    c.query = c.pool.String() + " |" + reservedText + " |" + blocksText;
    input += c.query + "\n";
    cases.push_back(std::move(c));
  }

  const std::string python = tests::PythonWith({"ipaddress"});
  NEROVA_REQUIRE(!python.empty(), "python3", "python3");
  const std::string program = (tests::SourceDir() / "lib/ipam/testdata/utilization_reference.py").string();
  Result<tests::ProcessResult> py = tests::RunProcess({python, program}, {.stdinText = input});
  ASSERT_OK(py);
  ASSERT_EQ(py->exitCode, 0) << py->err;
  const std::vector<std::string> lines = tests::SplitLines(py->out);
  ASSERT_EQ(lines.size(), cases.size());

  int differences = 0;
  for (size_t i = 0; i < cases.size() && differences < 10; ++i) {
    const Case& c = cases[i];
    Result<net::IPSet> unreserved = internal::SubtractReservations(c.pool, c.reserved).Build();
    ASSERT_OK(unreserved);
    net::IPSetBuilder outside = internal::SubtractReservations(c.pool, c.reserved);
    for (const BlockUtilization& b : c.blocks) {
      outside.RemovePrefix(*internal::PrefixFromCIDR(b.cidr));
    }
    const net::BigInt size = internal::NumIPsInPrefix(c.pool);
    const net::BigInt reserved = size - internal::NumIPsInSet(*unreserved);
    const net::BigInt free = internal::NumIPsInSet(*outside.Build());
    std::string ours = size.String() + " " + reserved.String() + " " + free.String() + " |";
    for (const net::Prefix& p : unreserved->Prefixes()) {
      ours += " " + p.String();
    }
    if (ours != lines[i]) {
      ++differences;
      ADD_FAILURE() << c.query << "\n  ours   " << ours << "\n  Python " << lines[i];
    }
    Result<internal::PoolSpace> space = internal::CountPoolSpace(net::IPNetFromPrefix(c.pool), c.reserved, c.blocks);
    ASSERT_OK(space);
    EXPECT_EQ(space->capacity, internal::ClampToInt(size));
    EXPECT_EQ(space->reserved, internal::ClampToInt(reserved));
    EXPECT_EQ(space->freeOutsideBlocks, internal::ClampToInt(free));
  }
}

// Only exact prefixes count: a mask that is not a run of leading ones, or one of the other
// family's width, is refused.
TEST(PoolSpace, PrefixFromCIDR) {
  EXPECT_EQ(internal::PrefixFromCIDR(net::MustParseCIDR("10.0.0.0/24"))->String(), "10.0.0.0/24");
  net::IPNet odd = net::MustParseCIDR("10.0.0.0/24");
  odd.mask = net::IPMask::FromBytes({0xff, 0x00, 0xff, 0x00});
  Result<net::Prefix> refused = internal::PrefixFromCIDR(odd);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "CIDR 10.0.0.0/ff00ff00 cannot be represented as a prefix");
  net::IPNet mixed = net::MustParseCIDR("fd00::/64");
  mixed.mask = *net::IPMask::CIDRMask(24, 32);
  EXPECT_FALSE(internal::PrefixFromCIDR(mixed).ok());
  EXPECT_EQ(internal::ClampToInt(net::BigInt::Pow2(63)), kMax);
  EXPECT_EQ(internal::ClampToInt(net::BigInt::Pow2(63) - net::BigInt(int64_t{1})), kMax);
  EXPECT_EQ(internal::ClampToInt(net::BigInt::Pow2(128)), kMax);
}

}  // namespace
}  // namespace nerova::ipam
