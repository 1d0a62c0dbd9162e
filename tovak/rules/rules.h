#pragma once
// tovak/rules/rules.h: rule log prefixes, the short texts that name each rule of an active
// policy or profile and the implicit end-of-tier and no-match verdicts.
//
//   RuleAction, RuleDir, RuleOwnerType   one-character codes ('A', 'I', 'P', ...)
//   CalculateNFLOGPrefixStr              one rule: action, owner type, direction, index, owner
//   CalculateEndOfTierDropNFLOGPrefixStr, CalculateEndOfTierPassNFLOGPrefixStr, 
//   CalculateNoMatchPolicyNFLOGPrefixStr the implicit verdicts
//
//   types::PolicyID dns{.name = "allow-dns", .kind = "GlobalNetworkPolicy"};
//   CalculateNFLOGPrefixStr(RuleAction::kAllow, RuleOwnerType::kPolicy, RuleDir::kIngress, 0, dns);
//                                                         // "API0|gnp/allow-dns"
//   CalculateEndOfTierDropNFLOGPrefixStr(RuleDir::kEgress, "default");   // "DPE|default"
//
// A prefix is never longer than 63 characters: one of 63 or more is replaced by its first ten
// characters, "_" and 41 characters of a SHA-256 hash of the whole text, "_", and its last ten.
// All functions are pure and may be called from any thread.

#include "tovak/types/types.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace nerova::tovak::rules {

enum class RuleAction : char {
  kAllow = 'A',
  kDeny = 'D',
  kPass = 'P',
};

enum class RuleDir : char {
  kIngress = 'I',
  kEgress = 'E',
};

enum class RuleOwnerType : char {
  kPolicy = 'P',
  kProfile = 'R',
};

/// "Allow", "Deny", "Pass"; "" for any other code.
std::string_view String(RuleAction action);
/// "Ingress", "Egress"; "" for any other code.
std::string_view String(RuleDir dir);
/// "Policy", "Profile"; "" for any other code.
std::string_view String(RuleOwnerType owner);

/// The three codes, the rule's index in decimal, "|" and the owner's ID.
std::string CalculateNFLOGPrefixStr(RuleAction action, RuleOwnerType owner, RuleDir dir, int64_t idx,
                                    const types::IDMaker& id);
/// "DP", the direction, "|" and the tier.
std::string CalculateEndOfTierDropNFLOGPrefixStr(RuleDir dir, std::string_view tier);
/// "PP", the direction, "|" and the tier.
std::string CalculateEndOfTierPassNFLOGPrefixStr(RuleDir dir, std::string_view tier);
/// "DP", the direction, "|" and the policy's ID.
std::string CalculateNoMatchPolicyNFLOGPrefixStr(RuleDir dir, const types::IDMaker& policy);

}  // namespace nerova::tovak::rules
