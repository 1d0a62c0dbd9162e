#pragma once
// lib/errors/conversion.h: the rules a Kubernetes policy conversion had to leave out.
//
//   ErrorPolicyConversion                 for Kubernetes network policies
//   ErrorClusterNetworkPolicyConversion   for the cluster network-policy API
//
// A converter collects the rules it cannot express and returns the converted policy together
// with GetError(): the policy is usable, and the listed rules are the ones missing from it.
//
//   errors::ErrorPolicyConversion dropped("default.allow-dns");
//   dropped.BadIngressRule(rule, "named ports are not supported");
//   return {std::move(policy), dropped.GetError()};
//
// A rule is held as a copy (AnyValue), so later changes by the caller do not reach it; its
// text is the rule's "%+v" rendering, naming each field with its value.

#include "lib/errors/any_value.h"
#include "lib/std/errors/errors.h"

#include <optional>
#include <string>
#include <vector>

namespace nerova::errors {

/// One rule left out of a Kubernetes network policy; exactly one of the two rules is set.
struct ErrorPolicyConversionRule {
  AnyValue egressRule{};
  AnyValue ingressRule{};
  std::string reason{};

  /// The set rule's "%+v" rendering ("unknown rule" when neither is set), then " (%s)" with
  /// the reason when there is one.
  std::string String() const;
};

/// The rules left out when converting the Kubernetes network policy policyName.
class ErrorPolicyConversion : public stdx::errors::ErrorInfo {
 public:
  explicit ErrorPolicyConversion(std::string name = {}) : policyName_(std::move(name)) {}
  /// "policy: %s" with the name, then ": unknown policy conversion error" (no rules),
  /// ": error with rule %s" (one), or ": error with the following rules:\n" and "-  %s\n"
  /// for each rule.
  std::string Message() const override;

  /// Records a copy of an ingress rule that was left out, and why.
  void BadIngressRule(AnyValue rule, std::string why);
  /// Records a copy of an egress rule that was left out, and why.
  void BadEgressRule(AnyValue rule, std::string why);
  /// Nothing when no rule was left out, else this error.
  std::optional<Error> GetError() const;
  const std::string& PolicyName() const { return policyName_; }
  const std::vector<ErrorPolicyConversionRule>& Rules() const { return rules_; }

 private:
  std::string policyName_;
  std::vector<ErrorPolicyConversionRule> rules_;
};

/// One rule left out of a cluster network policy; exactly one of the two rules is set.
struct ErrorClusterNetworkPolicyConversionRule {
  AnyValue egressRule{};
  AnyValue ingressRule{};
  std::string reason{};

  /// As ErrorPolicyConversionRule::String.
  std::string String() const;
};

/// The rules left out when converting the cluster network policy policyName.
class ErrorClusterNetworkPolicyConversion : public stdx::errors::ErrorInfo {
 public:
  explicit ErrorClusterNetworkPolicyConversion(std::string name = {}) : policyName_(std::move(name)) {}
  /// As ErrorPolicyConversion::Message.
  std::string Message() const override;

  /// Records the ingress rule value unchanged, and why.
  void BadIngressRule(AnyValue rule, std::string why);
  /// Records the egress rule value unchanged, and why.
  void BadEgressRule(AnyValue rule, std::string why);
  /// Nothing when no rule was left out, else this error.
  std::optional<Error> GetError() const;
  const std::string& PolicyName() const { return policyName_; }
  const std::vector<ErrorClusterNetworkPolicyConversionRule>& Rules() const { return rules_; }

 private:
  std::string policyName_;
  std::vector<ErrorClusterNetworkPolicyConversionRule> rules_;
};

}  // namespace nerova::errors
