/*
 * Checks the block-affinity label functions, taking the expected hashes from a source other than
 * the code under test. The first test pipes host names through a Python child process and compares
 * its output with HashHostnameForLabel; the later tests use that function to build the label
 * values they expect. Label maps are compared whole, so an extra label fails as surely as a wrong
 * one. Running this needs python3 on the machine.
 */
#include "lib/backend/model/ipam.h"

#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace nerova::backend::model {
namespace {

// The hostname-hash label is what Python's hashlib SHA3-256 and base64.b32encode (padding
// stripped) give for the same bytes: 52 characters of A-Z and 2-7.
TEST(BlockAffinityLabels, HostnameHashMatchesPython) {
  // The empty name and the non-ASCII one show that the hash covers the raw bytes. No name may hold
  // a newline, because names are sent one per line.
  const std::vector<std::string> hosts = {"node-1", "", "a.very-long.host-name.example.com", "ÜberHost", "x"};
  std::string input;
  for (const std::string& host : hosts) {
    // The empty name also gets its newline, so the script's split leaves exactly one extra empty
    // piece at the end, which [:-1] drops.
    input += host + "\n";
  }
  Result<tests::ProcessResult> python =
      tests::RunProcess({"python3", "-c",
                         "import sys, hashlib, base64\n"
                         "for line in sys.stdin.buffer.read().split(b'\\n')[:-1]:\n"
                         "    print(base64.b32encode(hashlib.sha3_256(line).digest()).decode().rstrip('='))\n"},
                        {.stdinText = input});
  ASSERT_TRUE(python) << python.error();
  ASSERT_EQ(python->exitCode, 0) << python->err;
  std::istringstream lines(python->out);
  for (const std::string& host : hosts) {
    SCOPED_TRACE(host);
    std::string expected;
    ASSERT_TRUE(std::getline(lines, expected));
    const std::string hash = HashHostnameForLabel(host);
    EXPECT_EQ(hash, expected);
    // The digest is 256 bits; at 5 bits a character that takes 52 characters, the last one partly
    // filled.
    EXPECT_EQ(hash.size(), 52u);
    EXPECT_EQ(hash.find('='), std::string::npos);
  }
}

// The three labels are set from the resource spec on both kinds, an empty type included, and other
// labels stay.
TEST(BlockAffinityLabels, EnsureSetsTheThreeLabels) {
  // The type is left unset, and the version label starts as "9", which must become "6" because the
  // CIDR text holds a colon.
  apis::internalapi::BlockAffinity internal{
      .metadata = {.labels = {{"keep", "me"}, {std::string(kLabelIPVersion), "9"}}},
      .spec = {.node = "node-1", .cidr = "fd00::/122"}};
  EnsureBlockAffinityLabels(internal);
  EXPECT_EQ(internal.metadata.labels,
            (std::map<std::string, std::string>{{"keep", "me"},
                                                {std::string(kLabelAffinityType), ""},
                                                {std::string(kLabelHostnameHash), HashHostnameForLabel("node-1")},
                                                {std::string(kLabelIPVersion), "6"}}));

  api::BlockAffinity served{.spec = {.node = "vm-1", .type = "virtual", .cidr = "10.0.0.0/26"}};
  EnsureBlockAffinityLabelsV3(served);
  EXPECT_EQ(served.metadata.labels,
            (std::map<std::string, std::string>{{std::string(kLabelAffinityType), "virtual"},
                                                {std::string(kLabelHostnameHash), HashHostnameForLabel("vm-1")},
                                                {std::string(kLabelIPVersion), "4"}}));
}

// The selector requires exactly the labels of the criteria given, and there is none without
// criteria.
TEST(BlockAffinityLabels, SelectorFromCriteria) {
  // No selector at all, since an empty Kubernetes label selector matches every object.
  EXPECT_FALSE(CalculateBlockAffinityLabelSelector("", "", 0).has_value());

  std::optional<platform::k8s::meta::LabelSelector> v6 = CalculateBlockAffinityLabelSelector("", "", 6);
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->matchLabels, (platform::k8s::meta::Labels{{std::string(kLabelIPVersion), "6"}}));

  std::optional<platform::k8s::meta::LabelSelector> all = CalculateBlockAffinityLabelSelector("node-1", "host", 4);
  ASSERT_TRUE(all.has_value());
  Result<platform::k8s::meta::Selector> selector = all->AsSelector();
  ASSERT_TRUE(selector) << selector.error();
  EXPECT_EQ(selector->String(), "nerova.dev/affinity-type=host,nerova.dev/hostname-hash=" +
                                    HashHostnameForLabel("node-1") + ",nerova.dev/ip-version=4");
}

}  // namespace
}  // namespace nerova::backend::model
