/*
 * Checks the quoting rules and the command builder by comparing exact text. Two tests feed
 * QuoteLiteral directly, accepted inputs from a table and refused ones from a loop. The other two
 * go through Command, where a refused value surfaces as an error from Build and a bad name or word
 * throws Panic at once.
 */
#include "platform/windows/script.h"

#include "lib/std/errors/panic.h"

#include <gtest/gtest.h>

namespace nerova::platform::windows {
namespace {

struct QuoteCase {
  // want is the whole literal, outer quotes included.
  std::string_view name, in, want;
};

// Literals are wrapped in single quotes with every quotation mark doubled, and nothing else
// is changed: no character has a special meaning inside them.
TEST(QuoteLiteral, Table) {
  // In the breakout row both marks of the input are doubled, so its last mark and the literal's
  // own end stand as three in a row.
  constexpr QuoteCase kCases[] = {
      {"plain", "Nerova Prometheus Ports (nerova-managed rule)", "'Nerova Prometheus Ports (nerova-managed rule)'"},
      {"empty", "", "''"},
      {"quote", "it's", "'it''s'"},
      {"breakout", "x'; Remove-Item C:\\ -Recurse; '", "'x''; Remove-Item C:\\ -Recurse; '''"},
      {"variables stay text", "$env:PATH $(whoami) `n \"q\"", "'$env:PATH $(whoami) `n \"q\"'"},
      {"typographic quotes", "a\u2019b\u2018c", "'a\u2019\u2019b\u2018\u2018c'"},
      {"non-ASCII", "r\u00e8gle", "'r\u00e8gle'"},
  };
  for (const QuoteCase& c : kCases) {
    // Names the row in a failure message, since the rows share the same assertions.
    SCOPED_TRACE(c.name);
    auto got = QuoteLiteral(c.in);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

// Control characters and broken UTF-8 are refused, and the error does not echo the text.
TEST(QuoteLiteral, RefusesControlsAndInvalidUtf8) {
  // The explicit length 3 keeps the NUL, where the plain constructor would stop at it. The last
  // three inputs are a lead byte without its continuation, an encoded surrogate, and U+0085, a
  // control character in valid UTF-8.
  for (std::string_view bad : {std::string_view("a\nb"), std::string_view("a\0b", 3), std::string_view("tab\there"),
                               std::string_view("\x7f"), std::string_view("secret\xc3"),
                               std::string_view("secret\xed\xa0\x80"), std::string_view("secret\xc2\x85")}) {
    auto got = QuoteLiteral(bad);
    ASSERT_FALSE(got) << "accepted " << ::testing::PrintToString(std::string(bad));
    EXPECT_EQ(got.error().Message().find("secret"), std::string::npos);
  }
}

// The builder writes the exact command texts the firewall setup sends.
TEST(PowershellCommand, BuildsTypedCommands) {
  const std::string name = "Nerova Prometheus Ports (nerova-managed rule)";
  // The error action goes through Text, so its value comes out quoted, unlike the bare words
  // below.
  auto remove = Command("Remove-NetFirewallRule").Text("DisplayName", name).Text("erroraction", "silentlycontinue").Build();
  auto add = Command("New-NetFirewallRule")
                 .Text("DisplayName", name)
                 .Word("Direction", "inbound")
                 .Word("Profile", "Any")
                 .Word("Action", "Allow")
                 .Number("LocalPort", 9091)
                 .Word("Protocol", "TCP")
                 .Build();
  ASSERT_TRUE(remove) << remove.error();
  ASSERT_TRUE(add) << add.error();
  EXPECT_EQ(JoinScript({*remove, *add}),
            "Remove-NetFirewallRule -DisplayName 'Nerova Prometheus Ports (nerova-managed rule)' -erroraction "
            "'silentlycontinue';New-NetFirewallRule -DisplayName 'Nerova Prometheus Ports (nerova-managed rule)' "
            "-Direction inbound -Profile Any -Action Allow -LocalPort 9091 -Protocol TCP");

  auto refused = Command("New-NetFirewallRule").Text("DisplayName", "a\nb").Build();
  ASSERT_FALSE(refused);
  // Byte 1 is the line feed after "a": the offset counts within the value, not within the command
  // text.
  EXPECT_EQ(refused.error().Message(), "New-NetFirewallRule -DisplayName: powershell literal: control character at byte 1");
  auto later = Command("New-LocalUser").Text("Name", "svc").Text("Description", "hunter2").Text("Comment", "a\tb").Build();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Message(), "New-LocalUser -Comment: powershell literal: control character at byte 1")
      << "the error shows none of the values added before";
}

// Only constant names may become bare words; anything else is a programming error.
TEST(PowershellCommand, PanicsOnNonConstantWords) {
  EXPECT_THROW(Command("Remove-Item; calc"), Panic);
  // The parameter name is valid here, so the throw comes from the check on the word.
  EXPECT_THROW(Command("New-NetFirewallRule").Word("Action", "Allow; calc"), Panic);
  EXPECT_THROW(Command("New-NetFirewallRule").Text("Display Name", "x"), Panic);
  EXPECT_THROW(Command("New-NetFirewallRule").Number("", 1), Panic);
}

}  // namespace
}  // namespace nerova::platform::windows
