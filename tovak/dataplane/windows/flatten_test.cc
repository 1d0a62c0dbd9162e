/*
 * Checks flattening and numbering first on small hand-written lists, then against an independent
 * model. The fixed cases compare rules through the one-line text that Brief gives, so a difference
 * in any printed field shows up. The random test builds tiers, flattens and numbers them, loads
 * the result into the simulated HNS and asks it about random packets. ReferenceAllows answers the
 * same packets by walking a copy of the unflattened tiers, using its own address and port matching
 * rather than the code under test.
 */
#include "tovak/dataplane/windows/flatten.h"

#include "lib/std/errors/panic.h"
#include "lib/std/gofmt/split.h"
#include "platform/hns/acl/evaluator.h"
#include "tovak/dataplane/windows/policysets/policy_sets.h"
#include "tovak/dataplane/windows/policysets/policy_sets_testing.h"
#include "tovak/ip/addr.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace nerova::tovak::dataplane::windows {
namespace {

namespace acl = platform::hns::acl;
using policysets::testing::Brief;
using Texts = std::vector<std::string>;
using Tiers = std::vector<std::vector<AclRule>>;

// Builds an inbound switch rule that by default matches everything: protocol 256 is the any value,
// and an empty text sets no restriction. The order of the parameters differs from that of the
// fields, with the remote address before the local ports and the local address after them. Every
// rule starts at priority 1000, so a changed number is visible.
AclRule Rule(std::string action, uint16_t protocol = 256, std::string remote = "", std::string localPorts = "",
             std::string local = "", std::string remotePorts = "") {
  return AclRule{.type = "ACL", .protocol = protocol, .action = std::move(action), .direction = "In",
                 .localAddresses = SharedText(std::move(local)), .remoteAddresses = SharedText(std::move(remote)),
                 .localPorts = SharedText(std::move(localPorts)), .remotePorts = SharedText(std::move(remotePorts)),
                 .ruleType = "Switch", .priority = 1000};
}

// A pass rule meets one next-tier rule: protocols, addresses and ports narrowed to both, or
// nothing.
TEST(CombineRules, NarrowsToBoth) {
  struct Row {
    const char* name;
    AclRule pass;
    AclRule next;
    const char* want;  // Brief, or "" for no combination
  };
  const Row rows[] = {
      {"TCP meets UDP", Rule("pass", 6), Rule("Allow", 17), ""},
      {"TCP meets any", Rule("pass", 6), Rule("Allow"), "Allow In 6 L[] R[] LP[] RP[] id= 1000"},
      {"any meets UDP", Rule("pass"), Rule("Block", 17), "Block In 17 L[] R[] LP[] RP[] id= 1000"},
      {"/8 meets /16", Rule("pass", 256, "10.0.0.0/8"), Rule("Allow", 256, "10.1.0.0/16"),
       "Allow In 256 L[] R[10.1.0.0/16] LP[] RP[] id= 1000"},
      {"/8 meets 192.168/16", Rule("pass", 256, "10.0.0.0/8"), Rule("Allow", 256, "192.168.0.0/16"), ""},
      {"ports 80-90 meet 85,95", Rule("pass", 256, "", "80-90"), Rule("Allow", 256, "", "85,95"),
       "Allow In 256 L[] R[] LP[85] RP[] id= 1000"},
      {"port 80 meets 443", Rule("pass", 256, "", "80"), Rule("Allow", 256, "", "443"), ""},
      {"port 80 meets 80", Rule("pass", 256, "", "80"), Rule("Allow", 256, "", "80"),
       "Allow In 256 L[] R[] LP[80] RP[] id= 1000"},
      {"80-90 meets 85-90", Rule("pass", 256, "", "80-90"), Rule("Allow", 256, "", "85-90"),
       "Allow In 256 L[] R[] LP[85-90] RP[] id= 1000"},
      {"runs written as ranges", Rule("pass", 256, "", "1-3,5,7-9"), Rule("Allow", 256, "", "2-8"),
       "Allow In 256 L[] R[] LP[2-3,5,7-8] RP[] id= 1000"},
      {"reversed range names nothing", Rule("pass", 256, "", "90-80"), Rule("Allow", 256, "", "85"), ""},
      {"one side empty takes the other", Rule("pass", 256, "", "", "10.1.1.1", "53"), Rule("Block", 6),
       "Block In 6 L[10.1.1.1] R[] LP[] RP[53] id= 1000"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto combined = CombineRules(row.pass, row.next);
    if (std::string_view(row.want).empty()) {
      ASSERT_FALSE(combined);
      // The kind of error matters too: a pair that matches nothing must give ErrNoop, not just
      // some failure.
      EXPECT_TRUE(stdx::errors::Is(combined.error(), policysets::ErrNoop()));
    } else {
      ASSERT_TRUE(combined) << combined.error();
      EXPECT_EQ(Brief(*combined), row.want);
    }
  }
}

TEST(FlattenTiers, Shapes) {
  const AclRule statik = Rule("Allow", 6, "10.9.0.0/16");
  {
    SCOPED_TRACE("one tier: its pass rules block");
    // The blocked rules keep their places and conditions. The first still covers only protocol 6,
    // so the Allow behind it goes on deciding all other protocols.
    Tiers tiers = {{Rule("pass", 6), Rule("Allow"), Rule("pass")}};
    EXPECT_EQ(Brief(FlattenTiers(tiers)),
              (Texts{"Block In 6 L[] R[] LP[] RP[] id= 1000", "Allow In 256 L[] R[] LP[] RP[] id= 1000",
                     "Block In 256 L[] R[] LP[] RP[] id= 1000"}));
  }
  {
    SCOPED_TRACE("no pass in the first tier: later tiers dropped");
    Tiers tiers = {{Rule("Allow", 6), Rule("Block")}, {Rule("Allow")}, {Rule("Allow")}};
    EXPECT_EQ(Brief(FlattenTiers(tiers)),
              (Texts{"Allow In 6 L[] R[] LP[] RP[] id= 1000", "Block In 256 L[] R[] LP[] RP[] id= 1000"}));
  }
  {
    SCOPED_TRACE("static rules and a passing end rule: the next tier follows unchanged");
    // The unrestricted pass narrows nothing, so the second tier is copied in its place. The static
    // rule therefore appears twice, once from each tier, as flattening does not remove duplicates;
    // the second copy never decides because the first matches the same traffic.
    Tiers tiers = {{statik, Rule("pass")}, {statik, Rule("Block", 17, "10.0.0.0/8"), Rule("Block")}};
    EXPECT_EQ(Brief(FlattenTiers(tiers)),
              (Texts{Brief(statik), Brief(statik), "Block In 17 L[] R[10.0.0.0/8] LP[] RP[] id= 1000",
                     "Block In 256 L[] R[] LP[] RP[] id= 1000"}));
  }
  // A named variable is needed because FlattenTiers takes a non-const reference.
  Tiers none;
  EXPECT_THROW(FlattenTiers(none), Panic);
}

// Priorities: by position below the limit, by change of action from the limit on, never past
// 65535.
TEST(RewritePriorities, NumbersAndRefusesToWrap) {
  std::vector<AclRule> one = {Rule("Allow")};
  // A value that numbering would never give shows that a single rule is left alone.
  one[0].priority = 7;
  ASSERT_TRUE(RewritePriorities(one, 65000));
  EXPECT_EQ(one[0].priority, 7);

  std::vector<AclRule> three = {Rule("Allow"), Rule("Allow"), Rule("Block")};
  ASSERT_TRUE(RewritePriorities(three, 65000));
  EXPECT_EQ((std::vector<int>{three[0].priority, three[1].priority, three[2].priority}),
            (std::vector<int>{1000, 1001, 1002}));

  const char* pattern[] = {"Allow", "Allow", "Block", "Allow"};
  // The longest list numbered by position under this limit: 63999 is just below 65000 - 1000, and
  // the last rule gets 1000 + 63998 = 64998.
  std::vector<AclRule> short_(63999, Rule("Allow"));
  ASSERT_TRUE(RewritePriorities(short_, 65000));
  EXPECT_EQ(short_.front().priority, 1000);
  EXPECT_EQ(short_.back().priority, 64998);

  // One rule more switches to numbering by change of action. Allow, Allow, Block, Allow gives
  // 1000, 1000, 1001, 1002, and the remaining rules are all Allow, so they stay at 1002.
  std::vector<AclRule> long_(64000, Rule("Allow"));
  for (size_t i = 0; i < 4; ++i) long_[i].action = pattern[i];
  ASSERT_TRUE(RewritePriorities(long_, 65000));
  EXPECT_EQ((std::vector<int>{long_[0].priority, long_[1].priority, long_[2].priority, long_[3].priority,
                              long_[63999].priority}),
            (std::vector<int>{1000, 1000, 1001, 1002, 1002}));

  // Every rule differs in action from the one before, so each needs a new number. The rule at
  // index 64536 would need 65536, which a 16-bit priority cannot hold.
  std::vector<AclRule> alternating(70000, Rule("Allow"));
  for (size_t i = 1; i < alternating.size(); i += 2) alternating[i].action = "Block";
  auto refused = RewritePriorities(alternating, 65000);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("past 65535"), std::string::npos) << refused.error();
  EXPECT_EQ(alternating[69999].priority, 1000) << "the list is left as it was";
}

// An independent reading of one rule and of the tier walk.
bool InAddresses(const std::string& list, uint32_t address) {
  // No list means no restriction, as it does when rules are combined.
  if (list.empty()) return true;
  for (std::string_view entry : stdx::gofmt::Split(list, ",")) {
    auto cidr = ip::ParseCIDROrIP(entry);
    // An entry that does not parse matches nothing, and the search goes on with the next one.
    if (cidr && cidr->Contains(ip::Addr(ip::V4Addr::FromUint32(address)))) return true;
  }
  return false;
}

// Both ends of a range count. Without a dash, substr(0, npos) yields the whole entry, which then
// serves as first and last. std::stoi throws on text that is not a number, so the lists must be
// well formed.
bool InPorts(const std::string& list, uint16_t port) {
  if (list.empty()) return true;
  for (std::string_view entry : stdx::gofmt::Split(list, ",")) {
    const size_t dash = entry.find('-');
    const int first = std::stoi(std::string(entry.substr(0, dash)));
    const int last = dash == std::string_view::npos ? first : std::stoi(std::string(entry.substr(dash + 1)));
    if (port >= first && port <= last) return true;
  }
  return false;
}

// All five conditions have to hold at once. Local and remote are compared with the packet's own
// local and remote sides, with no swap by direction.
bool Matches(const AclRule& r, const acl::Packet& p) {
  return (r.protocol == 256 || r.protocol == p.protocol) && InAddresses(r.localAddresses.Str(), p.localAddress.value) &&
         InAddresses(r.remoteAddresses.Str(), p.remoteAddress.value) && InPorts(r.localPorts.Str(), p.localPort) &&
         InPorts(r.remotePorts.Str(), p.remotePort);
}

// First match in a tier decides; a pass goes on to the next tier; a pass in the last tier
// blocks.
bool ReferenceAllows(const Tiers& tiers, const acl::Packet& p) {
  // A tier in which nothing matches also leads on to the next one. The random tiers never get that
  // far, since each ends with an unrestricted rule.
  for (const auto& tier : tiers) {
    for (const AclRule& r : tier) {
      if (!Matches(r, p)) continue;
      // Leaves only the inner loop, so the walk resumes at the head of the next tier.
      if (r.action == "pass") break;
      return r.action == "Allow";
    }
  }
  return false;
}

// Returns an empty text once in emptyOneIn calls on average, otherwise a comma-joined selection in
// which each choice appears with a chance of one in three.
template <size_t N>
std::string Pick(std::mt19937_64& rng, const char* const (&choices)[N], int emptyOneIn) {
  if (std::uniform_int_distribution<int>(0, emptyOneIn - 1)(rng) == 0) return "";
  std::vector<std::string> chosen;
  for (const char* c : choices) {
    if (std::uniform_int_distribution<int>(0, 2)(rng) == 0) chosen.emplace_back(c);
  }
  // When no choice was drawn, one is forced; an empty text here would mean no restriction and make
  // such rules more frequent than emptyOneIn asks for.
  if (chosen.empty()) chosen.emplace_back(choices[std::uniform_int_distribution<size_t>(0, N - 1)(rng)]);
  return fmt::format("{}", fmt::join(chosen, ","));
}

AclRule RandomRule(std::mt19937_64& rng, const char* action) {
  static const char* const kRemote[] = {"10.0.0.0/25", "10.0.0.128/26", "10.0.0.7", "10.0.0.0/30", "10.0.0.200/29"};
  static const char* const kLocal[] = {"10.1.0.0/24", "10.1.0.0/26", "10.1.0.9", "10.1.0.64/27"};
  static const char* const kPorts[] = {"80", "80-90", "85", "1000-2000", "95"};
  static const uint16_t kProtocols[] = {256, 256, 6, 17};
  return Rule(action, kProtocols[std::uniform_int_distribution<int>(0, 3)(rng)], Pick(rng, kRemote, 2),
              Pick(rng, kPorts, 2), Pick(rng, kLocal, 3), Pick(rng, kPorts, 3));
}

// Random tier lists of switch rules (static rules at each tier's head, pass and end rules),
// flattened and renumbered, decide random packets in the simulated HNS as the tier walk does.
TEST(FlattenTiers, DecidesAsTheTierWalk) {
  std::mt19937_64 rng(64000);
  static const char* const kActions[] = {"Allow", "Block", "pass"};
  // Port 3000 lies in none of the rule ports, and protocol 1 below is named by no rule, so such
  // packets match only where a rule leaves that field open.
  static const uint16_t kPacketPorts[] = {80, 85, 90, 95, 1500, 3000};
  static const uint8_t kPacketProtocols[] = {6, 17, 1};
  for (int round = 0; round < 300; ++round) {
    std::vector<AclRule> statics;
    for (int i = std::uniform_int_distribution<int>(0, 2)(rng); i > 0; --i) {
      // Index 0 or 1 picks Allow or Block, so a static rule is never a pass. The order of kActions
      // matters here.
      statics.push_back(RandomRule(rng, kActions[std::uniform_int_distribution<int>(0, 1)(rng)]));
    }
    Tiers tiers(std::uniform_int_distribution<int>(1, 4)(rng));
    for (auto& tier : tiers) {
      tier = statics;
      for (int i = std::uniform_int_distribution<int>(0, 5)(rng); i > 0; --i) {
        tier.push_back(RandomRule(rng, kActions[std::uniform_int_distribution<int>(0, 2)(rng)]));
      }
      // The end rule has no conditions, so every packet is decided or passed on within each tier.
      tier.push_back(Rule(std::uniform_int_distribution<int>(0, 1)(rng) == 0 ? "Block" : "pass"));
    }
    // Copied first, because FlattenTiers turns passes of the last tier into blocks and moves lists
    // out of tiers.
    const Tiers original = tiers;
    std::vector<AclRule> flat = FlattenTiers(tiers);
    // With at most four tiers of eight rules the flattened list stays far below 64000, so every
    // rule gets a priority of its own.
    ASSERT_TRUE(RewritePriorities(flat, 65000));
    std::vector<acl::HnsAclPolicy> policies;
    for (const AclRule& r : flat) policies.push_back(r.ToHnsAclPolicy());
    auto set = acl::AclSet::New(policies);
    ASSERT_TRUE(set) << set.error();
    for (int k = 0; k < 60; ++k) {
      acl::Packet p{.direction = acl::Direction::kIn,
                    .protocol = kPacketProtocols[std::uniform_int_distribution<int>(0, 2)(rng)],
                    .localAddress = {0x0A010000u + std::uniform_int_distribution<uint32_t>(0, 255)(rng)},
                    .remoteAddress = {0x0A000000u + std::uniform_int_distribution<uint32_t>(0, 255)(rng)},
                    .localPort = kPacketPorts[std::uniform_int_distribution<int>(0, 5)(rng)],
                    .remotePort = kPacketPorts[std::uniform_int_distribution<int>(0, 5)(rng)]};
      const bool want = ReferenceAllows(original, p);
      const acl::Verdict got = set->Evaluate(p);
      ASSERT_EQ(got.Allowed(), want) << "round " << round << ": " << got.Describe() << " for "
                                     << p.remoteAddress.String() << ":" << p.remotePort << " -> "
                                     << p.localAddress.String() << ":" << p.localPort << " proto " << int(p.protocol);
    }
  }
}

}  // namespace
}  // namespace nerova::tovak::dataplane::windows
