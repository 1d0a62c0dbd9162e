// lib/errors/conversion.cc: texts and collection of the rules left out of policy conversions.

#include "lib/errors/conversion.h"

#include "lib/std/gofmt/format.h"

namespace nerova::errors {
namespace {

namespace gofmt = stdx::gofmt;

// Builds the text for both rule structs. The egress rule is looked at first, so it would win if
// both were set. With neither set, a reason still follows the fallback, as in "unknown rule
// (why)".
std::string RuleText(const AnyValue& egress, const AnyValue& ingress, const std::string& reason) {
  std::string text = "unknown rule";
  if (egress.HasValue()) {
    // AnyValue passes the directive on to the held value, so the plus flag reaches the rule and
    // its field names are printed, as in "{Ports:[80 443] From:ns1}".
    text = gofmt::Sprintf("%+v", egress);
  } else if (ingress.HasValue()) {
    text = gofmt::Sprintf("%+v", ingress);
  }
  if (!reason.empty()) {
    text = gofmt::Sprintf("%s (%s)", text, reason);
  }
  return text;
}

// A template because the two policy kinds keep separate rule structs; Rule needs only a String()
// method.
template <class Rule>
std::string ConversionText(const std::string& policyName, const std::vector<Rule>& rules) {
  std::string text = gofmt::Sprintf("policy: %s", policyName);
  // Seen only when Message() is called directly on an object without rules, since GetError()
  // returns nothing in that case.
  if (rules.empty()) {
    return text + ": unknown policy conversion error";
  }
  if (rules.size() == 1) {
    return text + ": error with rule " + rules.front().String();
  }
  text += ": error with the following rules:\n";
  for (const Rule& rule : rules) {
    // Every entry ends in a newline, the last one included, while the forms for no rule and one
    // rule end without one.
    text += "-  " + rule.String() + "\n";
  }
  return text;
}

}  // namespace

std::string ErrorPolicyConversionRule::String() const { return RuleText(egressRule, ingressRule, reason); }

std::string ErrorPolicyConversion::Message() const { return ConversionText(policyName_, rules_); }

void ErrorPolicyConversion::BadIngressRule(AnyValue rule, std::string why) {
  // The egress side stays empty, which is what makes RuleText fall through to the ingress rule.
  rules_.push_back({.egressRule = {}, .ingressRule = std::move(rule), .reason = std::move(why)});
}

void ErrorPolicyConversion::BadEgressRule(AnyValue rule, std::string why) {
  rules_.push_back({.egressRule = std::move(rule), .ingressRule = {}, .reason = std::move(why)});
}

std::optional<Error> ErrorPolicyConversion::GetError() const {
  if (rules_.empty()) {
    return std::nullopt;
  }
  // The error is made from a copy of this object, so rules recorded afterwards do not appear in an
  // error already taken.
  return Error::Make<ErrorPolicyConversion>(*this);
}

std::string ErrorClusterNetworkPolicyConversionRule::String() const { return RuleText(egressRule, ingressRule, reason); }

std::string ErrorClusterNetworkPolicyConversion::Message() const { return ConversionText(policyName_, rules_); }

void ErrorClusterNetworkPolicyConversion::BadIngressRule(AnyValue rule, std::string why) {
  rules_.push_back({.egressRule = {}, .ingressRule = std::move(rule), .reason = std::move(why)});
}

void ErrorClusterNetworkPolicyConversion::BadEgressRule(AnyValue rule, std::string why) {
  rules_.push_back({.egressRule = std::move(rule), .ingressRule = {}, .reason = std::move(why)});
}

std::optional<Error> ErrorClusterNetworkPolicyConversion::GetError() const {
  if (rules_.empty()) {
    return std::nullopt;
  }
  return Error::Make<ErrorClusterNetworkPolicyConversion>(*this);
}

}  // namespace nerova::errors
