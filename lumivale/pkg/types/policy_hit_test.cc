// The policy-hit text form: printing and parsing of every kind, the end-of-tier and profile
// forms, and one table of the texts and hits each check refuses, with the exact messages.

#include "lumivale/pkg/types/policy_hit.h"

#include "lumivale/pkg/types/policy_hit_testing.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>

namespace nerova::lumivale::types {
namespace {

namespace log = platform::log;

constexpr std::string_view kSubdomainMessage =
    "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and must "
    "start and end with an alphanumeric character (e.g. 'example.com', regex used for validation is "
    "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')";
constexpr std::string_view kLabelMessage =
    "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', and must start and "
    "end with an alphanumeric character (e.g. 'my-name',  or '123-abc', regex used for validation is "
    "'[a-z0-9]([-a-z0-9]*[a-z0-9])?')";

using testing::Hit;

pb::PolicyHit EndOfTier(pb::PolicyHit trigger, std::string tier, pb::Action action, int64_t policyIndex) {
  pb::PolicyHit hit = Hit(pb::EndOfTier, "", "", tier, action, policyIndex, -1);
  *hit.mutable_trigger() = std::move(trigger);
  return hit;
}

std::string Text(const pb::PolicyHit& hit) { return hit.ShortDebugString(); }

// Every kind with a code prints its code, with the namespace for the namespaced ones, and
// reads back as the same hit; the action prints in lower case.
TEST(PolicyHitText, PrintsAndParsesEveryKind) {
  struct Row {
    pb::PolicyHit hit;
    std::string text;
  };
  const Row rows[] = {
      {Hit(pb::NetworkPolicy, "ns1", "p1", "default", pb::Allow, 0, 2), "0|default|knp:ns1/p1|allow|2"},
      {Hit(pb::GlobalNetworkPolicy, "", "deny-all", "security", pb::Deny, 1, 0), "1|security|gnp:deny-all|deny|0"},
      {Hit(pb::NerovaNetworkPolicy, "ns", "a.b", "t", pb::Pass, 7, 3), "7|t|np:ns/a.b|pass|3"},
      {Hit(pb::StagedNetworkPolicy, "ns", "p", "t", pb::Allow, 0, 0), "0|t|snp:ns/p|allow|0"},
      {Hit(pb::StagedGlobalNetworkPolicy, "", "p", "t", pb::Allow, 0, 0), "0|t|sgnp:p|allow|0"},
      {Hit(pb::StagedKubernetesNetworkPolicy, "ns", "p", "default", pb::Deny, 2, 1), "2|default|sknp:ns/p|deny|1"},
      {Hit(pb::ClusterNetworkPolicy, "", "baseline", "adminnetworkpolicy", pb::Pass, -4, 9),
       "-4|adminnetworkpolicy|kcnp:baseline|pass|9"},
      {Hit(pb::Profile, "", "kns.ns1", "", pb::Allow, 5, 0), "5|__PROFILE__|pro:kns.ns1|allow|0"},
      {Hit(pb::NetworkPolicy, "ns", "p", "default", pb::Allow, INT64_MAX, INT64_MIN),
       "9223372036854775807|default|knp:ns/p|allow|-9223372036854775808"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    NEROVA_ASSERT_OK_AND_ASSIGN(const std::string printed, ToString(row.hit));
    EXPECT_EQ(printed, row.text);
    NEROVA_ASSERT_OK_AND_ASSIGN(const pb::PolicyHit parsed, HitFromString(row.text));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(parsed, row.hit))
        << Text(parsed) << " != " << Text(row.hit);
  }
}

// A profile hit prints the profile tier whatever its own tier; the text gives an empty tier.
TEST(PolicyHitText, ProfileTier) {
  EXPECT_EQ(ToString(Hit(pb::Profile, "", "p", "tier1", pb::Deny, 0, 1)).value(), "0|__PROFILE__|pro:p|deny|1");
  NEROVA_ASSERT_OK_AND_ASSIGN(const pb::PolicyHit parsed, HitFromString("0|__PROFILE__|knp:ns/p|allow|1"));
  EXPECT_EQ(parsed.tier(), "") << "any kind may carry the profile tier";
  EXPECT_EQ(parsed.kind(), pb::NetworkPolicy);
}

// An end-of-tier hit prints its trigger's name part with its own tier, action and indexes, and
// reads back with the trigger's kind, namespace, name and the tier (its action and indexes 0).
TEST(PolicyHitText, EndOfTier) {
  const pb::PolicyHit trigger = Hit(pb::NerovaNetworkPolicy, "ns", "p", "other", pb::Allow, 9, 9);
  EXPECT_EQ(ToString(EndOfTier(trigger, "tier1", pb::Deny, 3)).value(), "3|tier1|np:ns/p|deny|-1");

  NEROVA_ASSERT_OK_AND_ASSIGN(const pb::PolicyHit parsed, HitFromString("3|tier1|np:ns/p|deny|-1"));
  const pb::PolicyHit want = EndOfTier(Hit(pb::NerovaNetworkPolicy, "ns", "p", "tier1", pb::ActionUnspecified, 0, 0),
                                       "tier1", pb::Deny, 3);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(parsed, want)) << Text(parsed);

  NEROVA_ASSERT_OK_AND_ASSIGN(const pb::PolicyHit profile, HitFromString("0|__PROFILE__|pro:kns.ns1|deny|-1"));
  EXPECT_EQ(profile.kind(), pb::EndOfTier);
  EXPECT_EQ(profile.tier(), "");
  EXPECT_EQ(profile.trigger().kind(), pb::Profile);
}

// Parsing takes the action in any case, further colons as part of the name part, and does not
// validate: a namespaced code without a namespace and a global one with one pass unchanged.
TEST(PolicyHitText, ParsingIsLenientWhereItShould) {
  NEROVA_ASSERT_OK_AND_ASSIGN(const pb::PolicyHit upper, HitFromString("0|t|knp:ns/p|DENY|0"));
  EXPECT_EQ(upper.action(), pb::Deny);
  NEROVA_ASSERT_OK_AND_ASSIGN(const pb::PolicyHit noNamespace, HitFromString("0|t|knp:p|Allow|0"));
  EXPECT_EQ(noNamespace.namespace_(), "");
  EXPECT_FALSE(Validate(noNamespace));
  NEROVA_ASSERT_OK_AND_ASSIGN(const pb::PolicyHit global, HitFromString("0|t|gnp:ns/p|pass|0"));
  EXPECT_EQ(global.namespace_(), "ns");
  EXPECT_EQ(global.kind(), pb::GlobalNetworkPolicy);
}

// Every refused text, with the exact message of the first check it fails.
TEST(PolicyHitText, RefusedTexts) {
  struct Row {
    std::string text;
    std::string error;
  };
  const std::string longName(254, 'a');
  const Row rows[] = {
      {"0|t|knp:ns/p|allow", "unexpected policy label format: 0|t|knp:ns/p|allow"},
      {"0|t|knp:ns/p|allow|1|2", "unexpected policy label format: 0|t|knp:ns/p|allow|1|2"},
      {"", "unexpected policy label format: "},
      {"x|t|knp:ns/p|allow|1", "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"|t|knp:ns/p|allow|1", "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"99999999999999999999|t|knp:ns/p|allow|1", "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
      {"0|t|knp:ns/p|allowed|1", "unexpected action: allowed"},
      {"0|t|knp:ns/p|actionunspecified|1", "unexpected action: actionunspecified"},
      {"x|t|knp:ns/p|allowed|1", "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"0|t|knp:ns/p|allow|+", "strconv.ParseInt: parsing \"+\": invalid syntax"},
      {"0|t|knp:ns/p|allow|0x1", "strconv.ParseInt: parsing \"0x1\": invalid syntax"},
      {"0|t|NP:ns/p|allow|1", "unexpected policy kind in name part: NP:ns/p"},
      {"0|t|eot:ns/p|allow|1", "unexpected policy kind in name part: eot:ns/p"},
      {"0|t|ns/p|allow|1", "unexpected policy kind in name part: ns/p"},
      {"0|t|knp|allow|1", "invalid name: knp"},
      {"0|t|knp:|allow|1", "invalid name: knp:"},
      {"0|t|knp:a/b/c|allow|1", "invalid name: knp:a/b/c"},
      {"0|t|knp:ns/|allow|1", "invalid name: knp:ns/"},
      {"0|t|knp:ns/Bad_Name|allow|1", "invalid name: Bad_Name: " + std::string(kSubdomainMessage)},
      {"0|t|knp:ns/a:b|allow|1", "invalid name: a:b: " + std::string(kSubdomainMessage)},
      {"0|t|gnp:" + longName + "|allow|1", "invalid name: " + longName + ": must be no more than 253 bytes"},
      {"0|t|gnp:" + longName + "-|allow|1",
       "invalid name: " + longName + "-: must be no more than 253 bytes, " + std::string(kSubdomainMessage)},
      {"0|t|knp:a.b/p|allow|1", "invalid namespace: a.b: must not contain dots"},
      {"0|t|knp:NS/p|allow|1", "invalid namespace: NS: " + std::string(kLabelMessage)},
      {"0||knp:ns/p|allow|1", "tier is required"},
      {"0|Tier|knp:ns/p|allow|1", "invalid tier: Tier: " + std::string(kSubdomainMessage)},
      {"0|__profile__|knp:ns/p|allow|1", "invalid tier: __profile__: " + std::string(kSubdomainMessage)},
      {"0|__PROFILE__|pro:__PROFILE__|deny|-1", "invalid name: __PROFILE__: " + std::string(kSubdomainMessage)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto hit = HitFromString(row.text);
    ASSERT_FALSE(hit) << Text(*hit);
    EXPECT_EQ(hit.error().Message(), row.error);
  }
}

// Validate checks the action, then the namespace against the kind, then the trigger; printing
// fails with Validate's error or, for a kind without a code, with the kind's name or number.
TEST(PolicyHitText, RefusedHits) {
  struct Row {
    std::string name;
    pb::PolicyHit hit;
    std::string validateError;  // empty: passes
    std::string printError;
  };
  const Row rows[] = {
      {"undeclared action", Hit(pb::NetworkPolicy, "", "p", "t", static_cast<pb::Action>(7), 0, 0),
       "unexpected action: 7", "unexpected action: 7"},
      {"namespaced without namespace", Hit(pb::NetworkPolicy, "", "p", "t", pb::Allow, 0, 0),
       "missing namespace for namespaced policy", "missing namespace for namespaced policy"},
      {"staged kubernetes without namespace", Hit(pb::StagedKubernetesNetworkPolicy, "", "p", "t", pb::Allow, 0, 0),
       "missing namespace for namespaced policy", "missing namespace for namespaced policy"},
      {"global with namespace", Hit(pb::ClusterNetworkPolicy, "ns", "p", "t", pb::Allow, 0, 0),
       "unexpected namespace for global policy", "unexpected namespace for global policy"},
      {"end of tier without trigger", Hit(pb::EndOfTier, "", "", "t", pb::Deny, 0, -1),
       "EndOfTier hit missing trigger", "EndOfTier hit missing trigger"},
      {"unspecified kind", Hit(pb::KindUnspecified, "", "p", "t", pb::Allow, 0, 0), "",
       "unexpected policy kind: KindUnspecified"},
      {"undeclared kind", Hit(static_cast<pb::PolicyKind>(8), "ns", "p", "t", pb::Allow, 0, 0), "",
       "unexpected policy kind: 8"},
      {"trigger without code", EndOfTier(Hit(pb::EndOfTier, "", "p", "t", pb::Allow, 0, 0), "t", pb::Deny, 0), "",
       "unexpected policy kind: EndOfTier"},
      {"unspecified action", Hit(pb::Profile, "", "p", "", pb::ActionUnspecified, 0, 0), "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto valid = Validate(row.hit);
    EXPECT_EQ(valid ? "" : valid.error().Message(), row.validateError);
    const auto printed = ToString(row.hit);
    EXPECT_EQ(printed ? "" : printed.error().Message(), row.printError) << (printed ? *printed : "");
  }
  EXPECT_EQ(ToString(Hit(pb::Profile, "", "p", "", pb::ActionUnspecified, 0, 0)).value(),
            "0|__PROFILE__|pro:p|actionunspecified|0");
}

// ToString's failures are logged at error level with the hit's fields; parsing logs nothing
// at error level.
TEST(PolicyHitText, FailuresOfPrintingAreLogged) {
  tests::LogCapture logs;
  EXPECT_FALSE(ToString(Hit(pb::NetworkPolicy, "", "p", "t", pb::Allow, 4, 2)));
  EXPECT_FALSE(ToString(Hit(pb::KindUnspecified, "", "p", "t", pb::Deny, 0, 0)));
  EXPECT_FALSE(HitFromString("0|t|NP:ns/p|allow|1"));
  const auto errors = logs.LinesAt(log::Level::kError);
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].message, "Failed to validate policy hit");
  EXPECT_NE(errors[0].fields.find("Action=\"Allow\""), std::string::npos) << errors[0].fields;
  EXPECT_NE(errors[0].fields.find("PolicyIndex=4"), std::string::npos) << errors[0].fields;
  EXPECT_NE(errors[0].fields.find("Kind=\"NetworkPolicy\""), std::string::npos) << errors[0].fields;
  EXPECT_NE(errors[0].fields.find("error="), std::string::npos) << errors[0].fields;
  EXPECT_EQ(errors[1].message, "Unexpected policy kind");
  EXPECT_EQ(errors[2].message, "Failed to generate name part");
}

// The code table is a bijection over the kinds that have codes.
TEST(PolicyHitText, KindCodes) {
  for (const KindCode& c : kKindCodes) {
    EXPECT_EQ(KindOfCode(c.code), c.kind);
    EXPECT_EQ(CodeOfKind(c.kind), c.code);
  }
  EXPECT_EQ(CodeOfKind(pb::EndOfTier), std::nullopt);
  EXPECT_EQ(CodeOfKind(pb::KindUnspecified), std::nullopt);
  EXPECT_EQ(KindOfCode("Np"), std::nullopt);
  EXPECT_EQ(KindOfCode(""), std::nullopt);
}

}  // namespace
}  // namespace nerova::lumivale::types
