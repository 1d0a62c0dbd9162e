#pragma once
// lib/validator/v3/crd_rules_testing.h: objects of each kind with rule expressions, and the
// findings their rules give, shared by the folder's tests of the rules.

#include "platform/k8s/field/field.h"

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::validator::v3::testing {

/// One finding of a rule: its node's path, its message and its reason.
struct Finding {
  std::string path;
  std::string message;
  platform::k8s::field::ErrorType type = platform::k8s::field::ErrorType::kInvalid;
  bool operator==(const Finding&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Finding& f) {
  return os << "{" << f.path << ", " << f.message << ", " << platform::k8s::field::ErrorTypeReason(f.type) << "}";
}

/// An object of kind (JSON) and the findings of the kind's rules on it, after its defaults;
/// with previous, an update of that stored object.
struct RuleCase {
  std::string_view name;
  std::string_view kind;
  std::string json;
  std::vector<Finding> want;
  std::string previous = "";
};

std::vector<RuleCase> PoolCases();
/// The same cases for each of the four policy kinds, and the `spec` rules of the global ones.
std::vector<RuleCase> PolicyCases();
std::vector<RuleCase> PeerCases();
/// BGP configurations and filters, agent configurations, host endpoints, network sets, tiers.
std::vector<RuleCase> OtherCases();
std::vector<RuleCase> AllRuleCases();

}  // namespace nerova::validator::v3::testing
