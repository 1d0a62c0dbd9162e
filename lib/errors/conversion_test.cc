#include "lib/errors/conversion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::errors {
namespace {

// A stand-in for a Kubernetes network-policy rule, printed field by field under %+v.
struct PeerRule {
  std::vector<int> ports;
  std::string from;
};
void FormatGo(stdx::gofmt::Printer& p, const PeerRule& rule) {
  p.Struct(stdx::gofmt::Field("Ports", rule.ports), stdx::gofmt::Field("From", rule.from));
}

// Rule texts: the set rule with its field names, "unknown rule" for neither, the reason after.
TEST(Conversion, RuleTexts) {
  const PeerRule rule{{80, 443}, "ns1"};
  EXPECT_EQ((ErrorPolicyConversionRule{.egressRule = rule}.String()), "{Ports:[80 443] From:ns1}");
  EXPECT_EQ((ErrorPolicyConversionRule{.ingressRule = rule, .reason = "named port"}.String()),
            "{Ports:[80 443] From:ns1} (named port)");
  EXPECT_EQ(ErrorPolicyConversionRule{}.String(), "unknown rule");
  EXPECT_EQ(ErrorClusterNetworkPolicyConversionRule{.reason = "why"}.String(), "unknown rule (why)");
}

// GetError is empty without rules although the text exists; with rules it is the error.
TEST(Conversion, GetErrorAndMessages) {
  ErrorPolicyConversion conversion("default.allow");
  EXPECT_FALSE(conversion.GetError().has_value());
  EXPECT_EQ(conversion.Message(), "policy: default.allow: unknown policy conversion error");

  conversion.BadIngressRule(PeerRule{{53}, "kube-system"}, "unsupported peer");
  auto one = conversion.GetError();
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->Message(), "policy: default.allow: error with rule {Ports:[53] From:kube-system} (unsupported peer)");
  ASSERT_NE(errors::As<ErrorPolicyConversion>(*one), nullptr);
  EXPECT_FALSE(conversion.Rules()[0].egressRule.HasValue());

  conversion.BadEgressRule(PeerRule{{}, ""}, "");
  EXPECT_EQ(conversion.Message(),
            "policy: default.allow: error with the following rules:\n"
            "-  {Ports:[53] From:kube-system} (unsupported peer)\n"
            "-  {Ports:[] From:}\n");

  ErrorClusterNetworkPolicyConversion cluster("admin");
  EXPECT_FALSE(cluster.GetError().has_value());
  cluster.BadEgressRule(std::string("raw rule"), "no ports");
  ASSERT_TRUE(cluster.GetError().has_value());
  EXPECT_NE(errors::As<ErrorClusterNetworkPolicyConversion>(*cluster.GetError()), nullptr);
  EXPECT_EQ(cluster.Message(), "policy: admin: error with rule raw rule (no ports)");
}

// The recorded rule is a copy: later changes to the caller's rule do not reach it, nor do
// later rules reach an error already taken.
TEST(Conversion, RulesAreCopied) {
  PeerRule rule{{80}, "a"};
  ErrorPolicyConversion conversion("p");
  conversion.BadIngressRule(rule, "");
  const Error taken = *conversion.GetError();
  rule.ports.push_back(81);
  rule.from = "b";
  conversion.BadEgressRule(rule, "");
  EXPECT_EQ(conversion.Rules()[0].String(), "{Ports:[80] From:a}");
  EXPECT_EQ(taken.Message(), "policy: p: error with rule {Ports:[80] From:a}");
}

}  // namespace
}  // namespace nerova::errors
