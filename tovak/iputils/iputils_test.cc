/*
 * Checks IntersectCIDRs in three ways: hand-worked rows run in both argument orders, malformed
 * text in either list, and random lists compared with a Python script. For the random part,
 * RandomEntry makes the texts and Join packs each pair of lists into one input line. The script
 * answers one line per pair in the same order, so the comparison holds only while cases and output
 * lines stay in step.
 */
#include "tovak/iputils/iputils.h"

#include "lib/std/errors/panic.h"
#include "tests/support/process.h"
#include "tests/support/python.h"
#include "tests/support/require.h"
#include "tests/support/results.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace nerova::tovak::iputils {
namespace {

using Texts = std::vector<std::string>;

// Worked cases: containment both ways, equal networks once, single addresses as /32,
// families apart, and the sort as text.
TEST(IntersectCIDRs, Cases) {
  struct Row {
    const char* name;
    Texts first;
    Texts second;
    // Compared element by element, so it must be written in text order with each network once.
    Texts want;
  };
  const Row rows[] = {
      {"address inside a network", {"10.1.0.0/16"}, {"10.1.2.3"}, {"10.1.2.3/32"}},
      {"network inside, second side", {"10.1.2.0/24"}, {"10.0.0.0/8"}, {"10.1.2.0/24"}},
      {"equal networks once", {"10.0.0.0/8", "10.0.0.0/8"}, {"10.0.0.0/8"}, {"10.0.0.0/8"}},
      {"host bits cleared", {"10.1.2.3/16"}, {"10.1.0.0/16"}, {"10.1.0.0/16"}},
      {"disjoint", {"10.0.0.0/8"}, {"192.168.0.0/16", "11.0.0.1"}, {}},
      {"families never meet", {"::/0", "0.0.0.0/0"}, {"fd00::1", "10.0.0.1"}, {"10.0.0.1/32", "fd00::1/128"}},
      {"IPv6 only", {"fd00::/8"}, {"fd00:1::/32", "fe80::1"}, {"fd00:1::/32"}},
      {"sorted as text", {"10.0.0.0/24"}, {"10.0.0.2", "10.0.0.10", "10.0.0.1"},
       {"10.0.0.1/32", "10.0.0.10/32", "10.0.0.2/32"}},
      {"empty side", {}, {"10.0.0.0/8"}, {}},
      {"both sides give entries", {"10.0.0.0/8", "192.168.1.1"}, {"10.9.0.0/16", "192.168.0.0/16"},
       {"10.9.0.0/16", "192.168.1.1/32"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(IntersectCIDRs(row.first, row.second), row.want);
    // The swapped call exercises the other of the two covering loops for the same row.
    EXPECT_EQ(IntersectCIDRs(row.second, row.first), row.want) << "the intersection is symmetric";
  }
}

TEST(IntersectCIDRs, UnparsableTextIsAPanic) {
  const Texts bad = {"10.0.0.0/33"};
  const Texts good = {"10.0.0.0/8"};
  // Both lists are parsed before anything is matched, so a bad text panics on either side; /33 is
  // one past the longest IPv4 prefix.
  EXPECT_THROW(IntersectCIDRs(bad, good), Panic);
  EXPECT_THROW(IntersectCIDRs(good, Texts{"not-an-address"}), Panic);
}

// The pairwise rule, written with Python's ipaddress: for each pair the longer network is in
// the result when the shorter one holds its network address (equal lengths: equal networks).
constexpr std::string_view kOracle = R"(
import ipaddress, sys
def net(t):
    return ipaddress.ip_network(t if "/" in t else t + ("/128" if ":" in t else "/32"), strict=False)
for line in sys.stdin:
    a, b = line.rstrip("\n").split("|")
    xs = [net(t) for t in a.split(",") if t]
    ys = [net(t) for t in b.split(",") if t]
    out = set()
    for x in xs:
        for y in ys:
            if x.version != y.version:
                continue
            if x.prefixlen == y.prefixlen:
                if x.network_address == y.network_address:
                    out.add(str(x))
            elif x.prefixlen < y.prefixlen:
                if y.network_address in x:
                    out.add(str(y))
            elif x.network_address in y:
                out.add(str(x))
    print(",".join(sorted(out)))
)";

// Of ten equally likely kinds, one gives IPv6, three a bare IPv4 address and six an IPv4 CIDR.
// Bytes run only from 0 to 3, which makes containment and duplicates frequent.
std::string RandomEntry(std::mt19937_64& rng) {
  std::uniform_int_distribution<int> pick(0, 9);
  std::uniform_int_distribution<int> byte(0, 3);
  const int kind = pick(rng);
  if (kind == 0) {
    // IPv6, a small space so that entries meet.
    return fmt::format("fd00::{:x}{}", byte(rng), pick(rng) < 5 ? "" : fmt::format("/{}", 120 + byte(rng)));
  }
  const std::string address = fmt::format("10.{}.{}.{}", byte(rng), byte(rng), byte(rng));
  if (kind < 4) {
    return address;
  }
  std::uniform_int_distribution<int> prefix(8, 32);
  return fmt::format("{}/{}", address, prefix(rng));
}

// An empty list gives an empty string, which the script's "if t" filter reads back as no entries.
std::string Join(const Texts& texts) {
  std::string out;
  for (const std::string& t : texts) {
    if (!out.empty()) {
      out += ',';
    }
    out += t;
  }
  return out;
}

TEST(IntersectCIDRs, AgreesWithPythonOnRandomLists) {
  const std::string python = tests::PythonWith({"ipaddress"});
  NEROVA_REQUIRE(!python.empty(), "python3", "python3");
  // The expected results are computed from the generated input, so changing the seed needs no
  // other edit.
  std::mt19937_64 rng(20261228);
  std::uniform_int_distribution<int> length(0, 30);
  std::vector<std::pair<Texts, Texts>> cases;
  std::string input;
  for (int i = 0; i < 300; ++i) {
    Texts a(length(rng));
    Texts b(length(rng));
    for (auto& t : a) t = RandomEntry(rng);
    for (auto& t : b) t = RandomEntry(rng);
    // Must come before the moves below, which empty both lists.
    input += Join(a) + "|" + Join(b) + "\n";
    cases.emplace_back(std::move(a), std::move(b));
  }
  NEROVA_ASSERT_OK_AND_ASSIGN(auto run, tests::RunProcess({python, "-c", std::string(kOracle)}, {.stdinText = input}));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::istringstream lines(run.out);
  for (const auto& [a, b] : cases) {
    std::string want;
    // An empty intersection still prints a newline, so it reads as an empty string; a failed read
    // means the script printed too few lines.
    ASSERT_TRUE(std::getline(lines, want));
    SCOPED_TRACE(Join(a) + " | " + Join(b));
    // Comparing joined text checks order too: Python sorts these ASCII strings as std::sort does.
    EXPECT_EQ(Join(IntersectCIDRs(a, b)), want);
  }
}

}  // namespace
}  // namespace nerova::tovak::iputils
