#pragma once
// lumivale/pkg/types/policy_hit.h: the one-line text in which a policy hit is labelled in flow
// logs, "%d|%s|%s|%s|%d": policy index, tier, name part, action, rule index.
//
//   ToString(hit)       its text: 0|default|knp:ns1/p1|allow|2 for a NetworkPolicy hit of
//                       namespace ns1, name p1, tier default, Allow, policy index 0, rule 2
//   HitFromString(text) the hit back (without Validate: a namespaced code without a
//                       namespace, or a global one with one, is taken as it is)
//   Validate(hit)       the action is declared, the namespace fits the kind, an end-of-tier
//                       hit has its trigger
//
// The name part is the kind code (kKindCodes), ":", and the namespace, "/" and the name, or
// the name alone. A profile hit is written with the tier "__PROFILE__", which reads back as an
// empty tier; an end-of-tier hit is written with its trigger's name part and rule index -1,
// and reads back as an EndOfTier hit whose trigger holds the kind, namespace and name.
//
// Texts come from flow logs and from peers: HitFromString checks every field (DNS-1123 names,
// namespaces and tiers, with the API machinery's messages) and never throws. ToString and
// MakeNamePart log their failures at error level; Validate and HitFromString leave logging to
// their callers. Everything here may be called from any thread.

#include "lib/std/errors/errors.h"
#include "lumivale/proto/messages.h"

#include <optional>
#include <string>
#include <string_view>

namespace nerova::lumivale::types {

/// One kind code of the text form.
struct KindCode {
  pb::PolicyKind kind;
  std::string_view code;
};

/// The kinds that have a code; KindUnspecified, EndOfTier and undeclared numbers have none.
inline constexpr KindCode kKindCodes[] = {
    {pb::NerovaNetworkPolicy, "np"},         {pb::GlobalNetworkPolicy, "gnp"},
    {pb::StagedNetworkPolicy, "snp"},        {pb::StagedGlobalNetworkPolicy, "sgnp"},
    {pb::StagedKubernetesNetworkPolicy, "sknp"}, {pb::NetworkPolicy, "knp"},
    {pb::Profile, "pro"},                    {pb::ClusterNetworkPolicy, "kcnp"},
};

/// The tier written for a profile hit.
inline constexpr std::string_view kProfileTier = "__PROFILE__";

/// The code of kind, or nothing when it has none.
std::optional<std::string_view> CodeOfKind(pb::PolicyKind kind);
/// The kind of code (compared case-sensitively), or nothing.
std::optional<pb::PolicyKind> KindOfCode(std::string_view code);

/// The text of hit, after Validate; fails with Validate's error, or with MakeNamePart's
/// ("unexpected policy kind: KindUnspecified").
Result<std::string> ToString(const pb::PolicyHit& hit);

/// Checks, in this order: "unexpected action: %v" (the name or the number) for an action that
/// is not declared; "missing namespace for namespaced policy"; "unexpected namespace for
/// global policy"; "EndOfTier hit missing trigger". KindUnspecified, Profile and undeclared
/// kinds pass, and names, tiers and indexes are not examined.
Result<void> Validate(const pb::PolicyHit& hit);

/// The hit of text, or the first failure: "unexpected policy label format: %s" (not five
/// fields), the number parser's own error for an index, "unexpected action: %s", "unexpected
/// policy kind in name part: %s", "invalid name: %s" (the name part), "invalid name: %s: %s",
/// "invalid namespace: %s: %s", "tier is required", "invalid tier: %s: %s" (the DNS-1123
/// messages joined with ", ").
Result<pb::PolicyHit> HitFromString(std::string_view text);

/// The name part of hit ("knp:ns1/p1", "gnp:deny-all"); "unexpected policy kind: %v" for a
/// kind without a code. Used by ToString, with the trigger of an end-of-tier hit.
Result<std::string> MakeNamePart(const pb::PolicyHit& hit);

}  // namespace nerova::lumivale::types
