/*
 * Checks the log prefixes against literal texts and against a separate computation in Python. The
 * first test compares the prefix forms with fixed strings and tries the String functions,
 * including codes that have no enumerator. The second builds tier names around the length limit,
 * sends the full prefixes to a script on its standard input and compares the output line by line
 * with the C++ results, so both lists have to stay in the same order.
 */
#include "tovak/rules/rules.h"

#include "tests/support/process.h"
#include "tests/support/python.h"
#include "tests/support/require.h"
#include "tests/support/results.h"

#include <absl/strings/str_split.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::tovak::rules {
namespace {

const types::PolicyID kAllowDNS{.name = "allow-dns", .kind = "GlobalNetworkPolicy"};
const types::PolicyID kStaged{.name = "canary", .namespaceName = "prod", .kind = "StagedNetworkPolicy"};
const types::ProfileID kProfile{.name = "kns.prod"};

// The four prefix forms below the length limit, one row each.
TEST(RulePrefix, ShortForms) {
  struct Row {
    std::string got, want;
  };
  const Row rows[] = {
      {CalculateNFLOGPrefixStr(RuleAction::kAllow, RuleOwnerType::kPolicy, RuleDir::kIngress, 0, kAllowDNS),
       "API0|gnp/allow-dns"},
      {CalculateNFLOGPrefixStr(RuleAction::kDeny, RuleOwnerType::kProfile, RuleDir::kEgress, 12, kProfile),
       "DRE12|kns.prod"},
      {CalculateNFLOGPrefixStr(RuleAction::kPass, RuleOwnerType::kPolicy, RuleDir::kEgress, 3, kStaged),
       "PPE3|snp/prod/canary"},
      {CalculateEndOfTierDropNFLOGPrefixStr(RuleDir::kEgress, "default"), "DPE|default"},
      {CalculateEndOfTierPassNFLOGPrefixStr(RuleDir::kEgress, "default"), "PPE|default"},
      {CalculateNoMatchPolicyNFLOGPrefixStr(RuleDir::kIngress, kStaged), "DPI|snp/prod/canary"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.got, row.want);
  }
  EXPECT_EQ(String(RuleAction::kAllow), "Allow");
  EXPECT_EQ(String(RuleDir::kEgress), "Egress");
  EXPECT_EQ(String(RuleOwnerType::kProfile), "Profile");
  EXPECT_EQ(String(static_cast<RuleAction>('X')), "");
  // 'P' here and 'A' below are valid letters of other enums, which shows that each overload knows
  // its own codes only.
  EXPECT_EQ(String(static_cast<RuleDir>('P')), "");
  EXPECT_EQ(String(static_cast<RuleOwnerType>('A')), "");
}

// A prefix of 62 characters stands; from 63 on it is shortened to exactly 63 characters, whose
// hash equals Python's hashlib over the whole text, so texts differing only in the middle
// still differ.
TEST(RulePrefix, LongPrefixesAreHashedAsHashlibDoes) {
  const std::string python = tests::PythonWith({"hashlib", "base64"});
  NEROVA_REQUIRE(!python.empty(), "python3", "python3");
  // "DPI|" plus the tier name: a tier name of n gives a prefix of n + 4 characters.
  std::vector<std::string> tiers = {std::string(58, 't'), std::string(59, 't'), std::string(60, 't'),
                                    std::string(200, 'u'), std::string(30, 'a') + "x" + std::string(30, 'a'),
                                    std::string(30, 'a') + "y" + std::string(30, 'a')};
  // The texts are 62, 63, 64, 204, 65 and 65 characters long. The last two share their first and
  // last ten characters and differ in one middle letter.
  std::string input;
  for (const std::string& tier : tiers) {
    input += "DPI|" + tier + "\n";
  }
  // The script's '_' + h[:41] is the 42-character part between the kept ends. Its len counts
  // characters while size() counts bytes; the two agree because the names are ASCII.
  const char* script = R"(
import sys, hashlib, base64
for t in sys.stdin.read().splitlines():
    if len(t) < 63:
        print(t)
    else:
        h = base64.urlsafe_b64encode(hashlib.sha256(t.encode()).digest()).decode().rstrip('=')
        print(t[:10] + '_' + h[:41] + '_' + t[-10:])
)";
  NEROVA_ASSERT_OK_AND_ASSIGN(tests::ProcessResult run,
                              tests::RunProcess({python, "-c", script}, {.stdinText = input}));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The output ends in a newline, so without SkipEmpty the split would yield a seventh, empty
  // piece.
  std::vector<std::string> want = absl::StrSplit(run.out, '\n', absl::SkipEmpty());
  // Has to stop the test on a mismatch, because the loop below reads want[i] for each tier.
  ASSERT_EQ(want.size(), tiers.size());
  std::vector<std::string> got;
  for (size_t i = 0; i < tiers.size(); ++i) {
    got.push_back(CalculateEndOfTierDropNFLOGPrefixStr(RuleDir::kIngress, tiers[i]));
    EXPECT_EQ(got.back(), want[i]) << "prefix length " << tiers[i].size() + 4;
  }
  EXPECT_EQ(got[0].size(), 62u) << "62 characters stand";
  EXPECT_EQ(got[0], "DPI|" + tiers[0]);
  // Starts at 1 because tiers[0] is the one text under the limit.
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_EQ(got[i].size(), 63u);
  }
  EXPECT_NE(got[4], got[5]) << "the hash covers the middle";
}

}  // namespace
}  // namespace nerova::tovak::rules
