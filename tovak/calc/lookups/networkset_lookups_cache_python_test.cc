/*
 * Cross-checks the cache's longest-prefix lookup against Python's ipaddress module on random data.
 * One seeded generator makes 300 named CIDRs and 400 addresses; the CIDRs go into the cache
 * through the dispatcher and, as text, to a Python script that scans them linearly. The script
 * prints one answer per address, and answers are matched to addresses by position.
 */
#include "tovak/calc/lookups/networkset_lookups_cache.h"

#include "tests/support/calc/updates.h"
#include "tests/support/process.h"
#include "tests/support/python.h"
#include "tests/support/require.h"
#include "tovak/calc/lookups/networkset_lookups_cache_testing.h"

#include <absl/strings/str_split.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

using namespace networksettesting;  // NOLINT: the fixtures of this test
namespace model = backend::model;
using tests::calc::Deletion;
using tests::calc::Put;

TEST(NetworkSetLookupsCache, RandomLongestPrefixMatchesPython) {
  const std::string python = tests::PythonWith({"ipaddress"});
  NEROVA_REQUIRE(!python.empty(), "python3", "python3");
  std::mt19937 rng(4242);
  Fixture f;
  std::string sets, queries;
  auto v4 = [&](int len) {
    uint32_t a = rng() & (len == 0 ? 0 : ~0u << (32 - len));
    // The two masks leave 10, 11, 14 or 15 as the first byte and 0 to 15 in the second and third.
    a = (a & 0x0f0f0fffu) | 0x0a000000u;  // cluster in 10/8-ish space so prefixes overlap
    return net::IP::V4(a >> 24, a >> 16, a >> 8, a).String();
  };
  auto v6 = [&] {
    return fmt::format("fd00:{:x}::{:x}", rng() % 4, rng() % 65536);
  };
  for (int i = 0; i < 300; ++i) {
    const bool six = i % 5 == 0;
    // IPv6 lengths run from 16 to 128, IPv4 lengths from 4 to 32.
    const int len = six ? 16 + static_cast<int>(rng() % 113) : 4 + static_cast<int>(rng() % 29);
    auto parsed = net::ParseCIDR((six ? v6() : v4(32)) + "/" + std::to_string(len));
    ASSERT_TRUE(parsed);
    // The network is sent rather than the address as typed, because ip_network rejects host bits
    // by default.
    const std::string cidr = parsed->net.String();
    const std::string name = "s" + std::to_string(rng() % 200);
    f.all.OnUpdate(Put(NS(name), Set({cidr})));  // a name stored again replaces its CIDR
    sets += name + " " + cidr + "\n";
  }
  std::vector<std::string> addrs;
  for (int i = 0; i < 400; ++i) addrs.push_back(i % 5 == 0 ? v6() : v4(32));
  for (const auto& a : addrs) queries += a + "\n";
  // The smallest tuple wins: the negated length puts a /24 before a /16, and the lower name
  // settles equal lengths.
  const std::string script = R"PY(
import ipaddress, sys
sets_text, queries_text = sys.stdin.read().split("===\n")
sets = {}
for line in sets_text.splitlines():
    name, cidr = line.split()
    sets[name] = ipaddress.ip_network(cidr)
for q in queries_text.splitlines():
    a = ipaddress.ip_address(q)
    best = None
    for name, net in sets.items():
        if net.version == a.version and a in net:
            cand = (-net.prefixlen, "NetworkSet(name=%s)" % name, name)
            if best is None or cand < best:
                best = cand
    print(best[2] if best else "none")
)PY";
  auto run = tests::RunProcess({python, "-c", script}, {.stdinText = sets + "===\n" + queries});
  ASSERT_TRUE(run) << run.error().Message();
  ASSERT_EQ(run->exitCode, 0) << run->err;
  // A miss prints "none", so dropping empty pieces removes no answer and the indexes stay aligned.
  std::vector<std::string> want = absl::StrSplit(run->out, '\n', absl::SkipEmpty());
  ASSERT_EQ(want.size(), addrs.size());
  // Counting real matches keeps the test from passing when both sides answer "none" throughout.
  int found = 0;
  for (size_t i = 0; i < addrs.size(); ++i) {
    EXPECT_EQ(f.Find(addrs[i]), want[i]) << addrs[i];
    found += want[i] != "none";
  }
  EXPECT_GT(found, 100);  // the addresses mostly fall inside some set
}

}  // namespace
}  // namespace nerova::tovak::calc
