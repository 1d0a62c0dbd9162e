// Bounded, deterministic fuzzing of the quoting rule against the stand-in's parser: any text
// QuoteLiteral accepts must come back from a script as exactly that one display name, so no
// value can add, end or change a command.

#include "platform/windows/powershell.h"
#include "platform/windows/script.h"
#include "platform/windows/stand_in.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace nerova::platform::windows {
namespace {

// Random names built from the characters that matter to PowerShell round-trip exactly.
TEST(QuoteFuzz, AcceptedTextsRoundTripAsOneValue) {
  static const std::string_view kPieces[] = {"'", "''", "\u2018", "\u2019", "\u201a", "\u201b", ";", "\n", "$",
                                             "(", ")", "`", "\"", " ", "-Name", "a", "\xe2\x80", "\xff", "#", "|",
                                             "&", "\u00e9", std::string_view("\0", 1), "\t", "{"};
  std::mt19937_64 rng(2116);
  PowershellStandIn ps;
  int accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string name;
    for (uint64_t n = rng() % 8; n > 0; --n) {
      name += kPieces[rng() % std::size(kPieces)];
    }
    auto literal = QuoteLiteral(name);
    if (!literal) {
      continue;
    }
    ++accepted;
    auto run = ps.Run(Context::Background(), kPowershellPath,
                      {"-NoProfile", "-NonInteractive", "New-NetFirewallRule -DisplayName " + *literal + ";" +
                                                            "Remove-NetFirewallRule -DisplayName " + *literal});
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(run->exitCode, 0) << ::testing::PrintToString(name) << run->standardError;
    ASSERT_NE(run->standardOutput.find("DisplayName           : " + name + "\n"), std::string::npos)
        << ::testing::PrintToString(name);
    ASSERT_TRUE(ps.FirewallRules().empty()) << "the removal matched the same name";
  }
  EXPECT_GT(accepted, 300);
}

}  // namespace
}  // namespace nerova::platform::windows
