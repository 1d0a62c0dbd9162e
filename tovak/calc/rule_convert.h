#pragma once
// tovak/calc/rule_convert.h: parsed rules as the dataplane's Rule messages, each with a rule ID.
//
//   ParsedRulesToProtoRules   a policy's or profile's inbound or outbound rules, converted, with
//                             their IDs filled in
//   ParsedRuleToProtoRule     one rule, field by field, without an ID
//   FillInRuleIDs             the IDs: a SHA-224 chain from the seed over each rule's encoding
//   IPVersionToProtoIPVersion, IPNetsToProtoStrings   helpers of the conversion
//
//   std::vector<pb::Rule> in = ParsedRulesToProtoRules(parsed.inboundRules, "pol-in-default/" + name);
//   in[0].rule_id();   // 16 URL-safe base64 characters
//
// A rule's ID depends on the seed and on the full content of that rule and of every rule
// before it: inserting, removing or changing a rule changes its ID and the IDs after it, and
// leaves those before it alone. The encoding hashed is the deterministic one (map entries in
// key order), so equal rules give equal IDs in every process whatever order their annotations
// were added in. Pure functions; they may be called from any thread.

#include "api/numorstring/protocol.h"
#include "lib/backend/model/policy.h"
#include "tovak/calc/rule_scanner.h"
#include "tovak/proto/messages.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::tovak::calc {

/// Each rule converted, same order, then FillInRuleIDs(rules, seed).
std::vector<pb::Rule> ParsedRulesToProtoRules(const std::vector<ParsedRule>& rules, std::string_view seed);

/// A new Rule message with an empty rule_id. An ICMP code without an ICMP type is dropped; an
/// HTTP path with neither an exact nor a prefix text is dropped after an error line.
pb::Rule ParsedRuleToProtoRule(const ParsedRule& rule);

/// IPV4 or IPV6 for a given version 4 or 6 and ANY for another one; without a version, IPV4
/// for the protocol text exactly "icmp", IPV6 for exactly "icmpv6", else ANY.
pb::IPVersion IPVersionToProtoIPVersion(const std::optional<int>& version,
                                        const std::optional<api::numorstring::Protocol>& protocol);

/// The text of each network present ("address as stored/prefix length"); absent ones skipped.
std::vector<std::string> IPNetsToProtoStrings(const backend::model::NetList& nets);

/// Sets each rule's rule_id in place (the old value is ignored).
void FillInRuleIDs(std::vector<pb::Rule>& rules, std::string_view seed);

}  // namespace nerova::tovak::calc
