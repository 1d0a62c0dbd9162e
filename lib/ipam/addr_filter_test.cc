// The reserved-address filter and the pool selectors: fixed cases, then random IPv4 and IPv6
// reservations and queries answered by Python's ipaddress module (testdata/filter_reference.py),
// block lookups included.

#include "lib/ipam/addr_filter.h"

#include "lib/ipam/block.h"
#include "tests/support/golden.h"
#include "tests/support/process.h"
#include "tests/support/python.h"
#include "tests/support/require.h"
#include "tests/support/results.h"
#include "tests/support/text.h"

#include <absl/strings/str_join.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace nerova::ipam {
namespace {

// Keeps order and repeats, on which the stable sort and the duplicate cases depend.
std::vector<net::IPNet> Nets(const std::vector<std::string>& texts) {
  std::vector<net::IPNet> out;
  for (const std::string& text : texts) {
    out.push_back(net::MustParseCIDR(text));
  }
  return out;
}

// One string per list lets a single comparison check both the members and their order.
std::string Join(const std::vector<net::IPNet>& nets) {
  return absl::StrJoin(nets, " ", [](std::string* out, const net::IPNet& n) { out->append(n.String()); });
}

// One list of reservations with one question; arg is an address for ip and a prefix for some and
// whole.
struct FilterCase {
  std::string name;
  std::vector<std::string> reserved;
  std::string op;  // "ip", "some" or "whole"
  std::string arg;
  bool want;
};

// The matching operations on nested, repeated and mixed-version reservations.
TEST(CIDRSliceFilter, MatchesNestedRepeatedAndMixedReservations) {
  const std::vector<std::string> halves = {"10.0.0.0/25", "10.0.0.128/25"};
  // The whole cases turn on sums: the halves give 128 + 128 = 256, which fills a /24 but not the
  // 512 of a /23. The repeated half would bring the sum to 384 if it were counted twice, which no
  // longer equals 256.
  const std::vector<FilterCase> cases = {
      {"two halves make the /24", halves, "whole", "10.0.0.0/24", true},
      {"two halves are half the /23", halves, "whole", "10.0.0.0/23", false},
      {"halves miss the next /24", halves, "some", "10.0.1.0/24", false},
      {"a repeated half counts once", {"10.0.0.0/25", "10.0.0.0/25", "10.0.0.128/25"}, "whole", "10.0.0.0/24", true},
      {"a covering entry", {"10.0.0.0/24", "10.0.0.0/25"}, "whole", "10.0.0.0/26", true},
      {"a nested entry is not counted twice", {"10.0.0.0/24", "10.0.0.0/25"}, "whole", "10.0.0.0/23", false},
      {"one address touches its block", {"10.0.0.77/32"}, "some", "10.0.0.64/26", true},
      {"one address does not fill its block", {"10.0.0.77/32"}, "whole", "10.0.0.64/26", false},
      {"the address itself", {"10.0.0.77/32"}, "ip", "10.0.0.77", true},
      {"the next address", {"10.0.0.77/32"}, "ip", "10.0.0.78", false},
      {"an unmasked entry is masked", {"10.0.0.77/24"}, "ip", "10.0.0.1", true},
      {"IPv6 never holds an IPv4 address", {"::/0"}, "ip", "10.0.0.1", false},
      {"IPv6 never touches an IPv4 prefix", {"::/0"}, "some", "10.0.0.0/24", false},
      {"IPv6 never fills an IPv4 prefix", {"::/0"}, "whole", "10.0.0.0/24", false},
      {"all of IPv6 in two halves", {"::/1", "8000::/1"}, "whole", "::/0", true},
      {"a mapped IPv4 address is IPv4", {"10.0.0.0/24"}, "ip", "::ffff:10.0.0.9", true},
  };
  for (const FilterCase& c : cases) {
    // Names the case in a failure, as all of them share the one EXPECT_EQ below.
    SCOPED_TRACE(c.name);
    const CIDRSliceFilter filter(Nets(c.reserved));
    bool got = false;
    if (c.op == "ip") {
      got = filter.MatchesIP(net::MustParseIP(c.arg));
    } else if (c.op == "some") {
      got = filter.MatchesSome(net::MustParseCIDR(c.arg));
    } else {
      // Any op other than ip and some ends here, so a misspelt one would be tested as whole.
      got = filter.MatchesWholeCIDR(net::MustParseCIDR(c.arg));
    }
    EXPECT_EQ(got, c.want);
  }
  // With no reservations the answer must be false both for the widest IPv4 prefix and for a single
  // address.
  const NilAddrFilter none;
  EXPECT_FALSE(none.MatchesIP(net::MustParseIP("10.0.0.1")));
  EXPECT_FALSE(none.MatchesSome(net::MustParseCIDR("0.0.0.0/0")));
  EXPECT_FALSE(none.MatchesWholeCIDR(net::MustParseCIDR("10.0.0.1/32")));
}

// The duplicates go (of two equal entries the later stays), the rest sort by size in a stable
// order, and sums reach 2^128 exactly.
TEST(CIDRSliceFilter, FiltersDuplicatesInStableSizeOrder) {
  const CIDRSliceFilter filter(
      Nets({"10.0.1.0/24", "10.0.0.0/25", "10.0.2.0/24", "10.0.0.0/24", "10.0.0.5/32", "10.0.1.0/24", "fd00::/127"}));
  const auto [kept, sum] = filter.FilterDupesAndGetNumCoveredIPs();
  EXPECT_EQ(Join(kept), "fd00::/127 10.0.2.0/24 10.0.0.0/24 10.0.1.0/24");
  // The /127 adds 2 and the three /24s add 3 * 256 = 768.
  EXPECT_EQ(sum.String(), "770");

  const CIDRSliceFilter everything(Nets({"::/0", "::/1", "0.0.0.0/0"}));
  const auto [all, total] = everything.FilterDupesAndGetNumCoveredIPs();
  EXPECT_EQ(Join(all), "0.0.0.0/0 ::/0");
  EXPECT_EQ(total.String(), "340282366920938463463374607436063178752");  // 2^128 + 2^32
}

// Random reservations and queries, IPv4 and IPv6, drawn around one region so that entries nest,
// repeat and overlap; each answer is compared with Python's.
class ReferenceCorpus {
 public:
  explicit ReferenceCorpus(uint32_t seed) : rng_(seed) {}

  // Each round writes an R line with its reservations, then 12 times four queries and a final
  // dedupe, which makes 49 answers; 400 rounds give 19600. The R line must come first, as the
  // queries after it are answered from that list.
  void Build(int rounds) {
    for (int round = 0; round < rounds; ++round) {
      const bool v6 = Below(2) == 1;
      reserved_.clear();
      const int entries = Below(10);
      for (int i = 0; i < entries; ++i) {
        // A few entries of the other version, which must never match.
        reserved_.push_back(Below(8) == 0 ? Prefix(!v6) : Prefix(v6));
      }
      // The entries > 0 test guards the inner Below, which would divide by zero for an empty list.
      if (entries > 0 && Below(3) == 0) {
        reserved_.push_back(reserved_[static_cast<size_t>(Below(entries))]);
      }
      std::vector<net::IPNet> nets;
      for (const std::string& text : reserved_) {
        nets.push_back(net::MustParseCIDR(text));
      }
      const CIDRSliceFilter filter(nets);
      Query("R " + absl::StrJoin(reserved_, " "), "");
      for (int q = 0; q < 12; ++q) {
        const std::string address = Address(v6);
        Query("ip " + address, filter.MatchesIP(net::MustParseIP(address)) ? "1" : "0");
        const std::string prefix = Prefix(v6);
        Query("some " + prefix, filter.MatchesSome(net::MustParseCIDR(prefix)) ? "1" : "0");
        Query("whole " + prefix, filter.MatchesWholeCIDR(net::MustParseCIDR(prefix)) ? "1" : "0");
        // Block lengths run from 100 to 128 for IPv6 and from 16 to 32 for IPv4.
        const int blockSize = v6 ? 100 + Below(29) : 16 + Below(17);
        api::IPPool pool;
        pool.spec.blockSize = blockSize;
        Result<net::IPNet> block = GetBlockCIDRForAddress(net::MustParseIP(address), pool);
        // A refused address is an answer as well: then the error's text is what gets compared.
        Query("block " + address + " " + std::to_string(blockSize), block ? block->String() : block.error().Message());
      }
      const auto [kept, sum] = filter.FilterDupesAndGetNumCoveredIPs();
      Query("dedupe", Join(kept) + " | " + sum.String());
    }
  }

  std::string Input() const { return absl::StrJoin(queries_, "\n") + "\n"; }
  const std::vector<std::string>& Queries() const { return queries_; }
  const std::vector<std::string>& Answers() const { return answers_; }

 private:
  // n must be positive. A plain remainder maps a given random number to the same result with every
  // standard library, which std::uniform_int_distribution does not promise; the slight bias does
  // no harm here.
  int Below(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

  // Addresses in 10.0.0.0/22 or fd00::/118 (with rare ones anywhere), so that queries hit.
  std::string Address(bool v6) {
    if (v6) {
      return Below(10) == 0 ? AnyIPv6(rng_(), rng_()) : "fd00::" + Hex(static_cast<uint32_t>(Below(1024)));
    }
    const uint32_t value = Below(10) == 0 ? rng_() : (10u << 24) | static_cast<uint32_t>(Below(1024));
    return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 255) + "." +
           std::to_string((value >> 8) & 255) + "." + std::to_string(value & 255);
  }
  std::string Prefix(bool v6) {
    if (v6) {
      // Mostly 112 to 128, near the size of the region, so that entries nest. One in twenty is 0
      // to 2 and spans at least a quarter of all addresses.
      const int length = Below(20) == 0 ? Below(3) : 112 + Below(17);
      return Address(true) + "/" + std::to_string(length);
    }
    // Mostly 20 to 32. The address is not masked to the length, so prefixes with host bits set go
    // through the filter too.
    const int length = Below(20) == 0 ? Below(3) : 20 + Below(13);
    return Address(false) + "/" + std::to_string(length);
  }
  static std::string Hex(uint32_t v) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The body runs at least once, so 0 gives "0" and not an empty string, which would spoil the
    // address; 1023 gives "3ff".
    do {
      out.insert(out.begin(), digits[v & 15]);
      v >>= 4;
    } while (v != 0);
    return out;
  }
  // An IPv6 address with four random groups around a run of zeros.
  static std::string AnyIPv6(uint32_t a, uint32_t b) {
    // For example, 0x20010db8 and 1 give 2001:db8::0:1.
    return Hex(a >> 16) + ":" + Hex(a & 0xffff) + "::" + Hex(b >> 16) + ":" + Hex(b & 0xffff);
  }

  // Every line is kept as input, but an R line gets no answer, so answers_ holds one string for
  // each line that Python must print. The test is on a capital R, with which no operation name
  // starts.
  void Query(std::string query, std::string answer) {
    queries_.push_back(std::move(query));
    if (!queries_.back().starts_with("R")) {
      answers_.push_back(std::move(answer));
    }
  }

  std::mt19937 rng_;
  std::vector<std::string> reserved_;
  std::vector<std::string> queries_;
  std::vector<std::string> answers_;
};

TEST(CIDRSliceFilter, AgreesWithPythonOnRandomReservations) {
  // The fixed seed gives the same generator sequence in each run, so a difference can be met
  // again.
  ReferenceCorpus corpus(20240301);
  corpus.Build(400);
  const std::string python = tests::PythonWith({"ipaddress"});
  NEROVA_REQUIRE(!python.empty(), "python3", "python3");
  const std::string program = (tests::SourceDir() / "lib/ipam/testdata/filter_reference.py").string();
  Result<tests::ProcessResult> py = tests::RunProcess({python, program}, {.stdinText = corpus.Input()});
  ASSERT_OK(py);
  ASSERT_EQ(py->exitCode, 0) << py->err;
  const std::vector<std::string> lines = tests::SplitLines(py->out);
  // Must hold before the loop below, which indexes both lists with the same i.
  ASSERT_EQ(lines.size(), corpus.Answers().size());
  // Filtered by the same R rule as in Query, which makes questions[i] the text behind
  // Answers()[i].
  std::vector<std::string> questions;
  for (const std::string& q : corpus.Queries()) {
    if (!q.starts_with("R")) {
      questions.push_back(q);
    }
  }
  int differences = 0;
  // Stops after ten differences, since a single mistake could otherwise be reported thousands of
  // times.
  for (size_t i = 0; i < lines.size() && differences < 10; ++i) {
    if (lines[i] != corpus.Answers()[i]) {
      ++differences;
      ADD_FAILURE() << questions[i] << ": ours " << corpus.Answers()[i] << ", Python " << lines[i];
    }
  }
}

// The one selector serves both the node and the namespace; want is read only when fails is false.
struct SelectorCase {
  std::string name;
  std::string selector;
  std::map<std::string, std::string> labels;
  bool absent;  // for namespaces: no namespace object at all
  bool want;
  bool fails;
};

// Empty selectors select everything; a namespace that is absent has no labels; a selector that
// does not parse gives false with the parser's error, for nodes and namespaces alike.
TEST(PoolSelectors, SelectNodesAndNamespaces) {
  // has(team) and !has(team) on an absent namespace give opposite answers, which tells an
  // evaluation on no labels apart from a fixed answer for absent namespaces.
  const std::vector<SelectorCase> cases = {
      {"empty selects a node without labels", "", {}, false, true, false},
      {"empty selects an absent namespace", "", {}, true, true, false},
      {"label required and present", "zone == 'a'", {{"zone", "a"}}, false, true, false},
      {"label required and absent", "zone == 'a'", {{"zone", "b"}}, false, false, false},
      {"required label, absent namespace", "has(team)", {}, true, false, false},
      {"forbidding selector, absent namespace", "!has(team)", {}, true, true, false},
      {"does not parse", "zone ==", {{"zone", "a"}}, false, false, true},
  };
  for (const SelectorCase& c : cases) {
    SCOPED_TRACE(c.name);
    api::IPPool pool;
    pool.spec.nodeSelector = c.selector;
    pool.spec.namespaceSelector = c.selector;
    apis::internalapi::Node node;
    node.metadata.labels = c.labels;
    std::optional<platform::k8s::core::Namespace> ns;
    if (!c.absent) {
      ns.emplace();
      ns->metadata.labels = c.labels;
    }
    Result<bool> forNamespace = SelectsNamespace(pool, ns);
    // An assertion rather than an expectation, because the lines below read the value or the error
    // and need the right one to be there.
    ASSERT_EQ(!forNamespace, c.fails);
    if (!c.fails) {
      EXPECT_EQ(*forNamespace, c.want);
    }
    // Only a namespace can be absent, so those cases ask nothing about the node.
    if (!c.absent) {
      Result<bool> forNode = SelectsNode(pool, node);
      ASSERT_EQ(!forNode, c.fails);
      if (!c.fails) {
        EXPECT_EQ(*forNode, c.want);
      } else {
        // Both fields hold the same text, so the messages must not depend on which selector
        // failed.
        EXPECT_EQ(forNode.error().Message(), forNamespace.error().Message());
      }
    }
  }
}

}  // namespace
}  // namespace nerova::ipam
