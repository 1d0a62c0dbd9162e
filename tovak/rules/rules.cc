/*
 * Builds the short texts that name a rule or an implicit verdict in the logs. Each Calculate
 * function formats one-letter codes, an index where there is one, "|" and an owner or tier, then
 * passes the text through MaybeHash, which bounds its length. The String functions stand apart
 * from that path and give readable words for the same enums.
 */
#include "tovak/rules/rules.h"

#include "lib/hash/hash.h"

#include <fmt/format.h>

namespace nerova::tovak::rules {

namespace {

// A text of exactly 63 characters is hashed too, so an unhashed prefix has at most 62 and can't
// equal a shortened one.
constexpr size_t kMaxPrefixLength = 63;
constexpr size_t kKeptEnds = 10;
constexpr int64_t kHashedIDLength = 42;

// A text of 63 characters or more becomes its first and last ten characters around a hash of
// the whole: 10 + 42 + 1 + 10 = 63 characters.
std::string MaybeHash(std::string text) {
  if (text.size() < kMaxPrefixLength) {
    return text;
  }
  std::string out(text, 0, kKeptEnds);
  out += hash::GetLengthLimitedID("", text, kHashedIDLength);
  out += '_';
  out.append(text, text.size() - kKeptEnds, kKeptEnds);
  return out;
}

// The enums have char as their underlying type, so the cast yields the letter itself, which fmt
// prints as a character: kDeny gives 'D'.
char Code(auto value) { return static_cast<char>(value); }

}  // namespace

std::string_view String(RuleAction action) {
  switch (action) {
    case RuleAction::kAllow:
      return "Allow";
    case RuleAction::kDeny:
      return "Deny";
    case RuleAction::kPass:
      return "Pass";
  }
  // Reached when a cast has put a char without an enumerator into action.
  return "";
}

std::string_view String(RuleDir dir) {
  switch (dir) {
    case RuleDir::kIngress:
      return "Ingress";
    case RuleDir::kEgress:
      return "Egress";
  }
  return "";
}

std::string_view String(RuleOwnerType owner) {
  switch (owner) {
    case RuleOwnerType::kPolicy:
      return "Policy";
    case RuleOwnerType::kProfile:
      return "Profile";
  }
  return "";
}

std::string CalculateNFLOGPrefixStr(RuleAction action, RuleOwnerType owner, RuleDir dir, int64_t idx,
                                    const types::IDMaker& id) {
  return MaybeHash(fmt::format("{}{}{}{}|{}", Code(action), Code(owner), Code(dir), idx, id.ID()));
}

std::string CalculateEndOfTierDropNFLOGPrefixStr(RuleDir dir, std::string_view tier) {
  return MaybeHash(fmt::format("{}{}{}|{}", Code(RuleAction::kDeny), Code(RuleOwnerType::kPolicy), Code(dir), tier));
}

std::string CalculateEndOfTierPassNFLOGPrefixStr(RuleDir dir, std::string_view tier) {
  return MaybeHash(fmt::format("{}{}{}|{}", Code(RuleAction::kPass), Code(RuleOwnerType::kPolicy), Code(dir), tier));
}

std::string CalculateNoMatchPolicyNFLOGPrefixStr(RuleDir dir, const types::IDMaker& policy) {
  return MaybeHash(
      fmt::format("{}{}{}|{}", Code(RuleAction::kDeny), Code(RuleOwnerType::kPolicy), Code(dir), policy.ID()));
}

}  // namespace nerova::tovak::rules
