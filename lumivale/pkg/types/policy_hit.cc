/*
 * Converts policy hits to and from one line of text split by "|", and holds the rules a hit must
 * meet before it is written. ToString runs Validate, has MakeNamePart build the third field, then
 * formats all five; HitFromString takes the same fields apart and checks each before it fills a
 * message. Both directions share the kKindCodes table and the profile tier marker, so a change to
 * either alters writing and reading together. The functions keep no state between calls.
 */
#include "lumivale/pkg/types/policy_hit.h"

#include "lib/std/ascii/ascii.h"
#include "lib/std/gofmt/split.h"
#include "lib/std/gofmt/strconv.h"
#include "platform/k8s/validation/validation.h"
#include "platform/log/log.h"

#include <absl/strings/str_join.h>
#include <fmt/format.h>

#include <vector>

namespace nerova::lumivale::types {

namespace {

namespace log = platform::log;
namespace validation = platform::k8s::validation;

// The seven fields every line about a hit carries.
log::Fields HitFields(const pb::PolicyHit& hit) {
  return {{"PolicyIndex", hit.policy_index()}, {"Tier", hit.tier()},
          {"Name", hit.name()},                {"Namespace", hit.namespace_()},
          {"Action", proto::EnumText(hit.action())}, {"RuleIndex", hit.rule_index()},
          {"Kind", proto::EnumText(hit.kind())}};
}

// Kinds that neither this nor IsGlobal lists, such as Profile, skip both namespace rules in
// Validate. A new kind therefore needs a place in one of the two lists if its namespace is to be
// checked, and an entry in kKindCodes to have a text at all.
bool IsNamespaced(pb::PolicyKind kind) {
  return kind == pb::NerovaNetworkPolicy || kind == pb::StagedNetworkPolicy ||
         kind == pb::StagedKubernetesNetworkPolicy || kind == pb::NetworkPolicy;
}

bool IsGlobal(pb::PolicyKind kind) {
  return kind == pb::GlobalNetworkPolicy || kind == pb::StagedGlobalNetworkPolicy || kind == pb::ClusterNetworkPolicy;
}

// Case is ignored, so "Allow" and "allow" both give Allow, while kind codes must match exactly.
std::optional<pb::Action> ActionOfText(std::string_view text) {
  const std::string lower = stdx::ascii::ToLower(text);
  if (lower == "allow") {
    return pb::Allow;
  }
  if (lower == "deny") {
    return pb::Deny;
  }
  if (lower == "pass") {
    return pb::Pass;
  }
  return std::nullopt;
}

// "invalid <what>: <text>: <messages joined>" when a DNS-1123 check fails.
Result<void> CheckName(std::string_view what, std::string_view text, const std::vector<std::string>& problems) {
  if (problems.empty()) {
    return Ok();
  }
  return Error::New(fmt::format("invalid {}: {}: {}", what, text, absl::StrJoin(problems, ", ")));
}

}  // namespace

// The first match wins here and in KindOfCode, so each kind and each code may stand in the table
// only once for the two to stay inverses.
std::optional<std::string_view> CodeOfKind(pb::PolicyKind kind) {
  for (const KindCode& c : kKindCodes) {
    if (c.kind == kind) {
      return c.code;
    }
  }
  return std::nullopt;
}

std::optional<pb::PolicyKind> KindOfCode(std::string_view code) {
  for (const KindCode& c : kKindCodes) {
    if (c.code == code) {
      return c.kind;
    }
  }
  return std::nullopt;
}

Result<void> Validate(const pb::PolicyHit& hit) {
  if (!pb::Action_IsValid(hit.action())) {
    return Error::New("unexpected action: " + proto::EnumText(hit.action()));
  }
  if (IsNamespaced(hit.kind()) && hit.namespace_().empty()) {
    return Error::New("missing namespace for namespaced policy");
  }
  if (IsGlobal(hit.kind()) && !hit.namespace_().empty()) {
    return Error::New("unexpected namespace for global policy");
  }
  // ToString relies on this check, because it takes the name part of an end-of-tier hit from the
  // trigger.
  if (hit.kind() == pb::EndOfTier && !hit.has_trigger()) {
    return Error::New("EndOfTier hit missing trigger");
  }
  return Ok();
}

Result<std::string> MakeNamePart(const pb::PolicyHit& hit) {
  if (log::DebugOn()) {
    log::WithFields(HitFields(hit)).Debug("Generating name part from policy hit");
  }
  const std::optional<std::string_view> code = CodeOfKind(hit.kind());
  if (!code) {
    log::WithFields(HitFields(hit)).Error("Unexpected policy kind");
    return Error::New("unexpected policy kind: " + proto::EnumText(hit.kind()));
  }
  // The hit's namespace decides the form, not its kind: an empty one gives "gnp:deny-all", a set
  // one "knp:ns1/p1".
  std::string namePart = hit.namespace_().empty() ? fmt::format("{}:{}", *code, hit.name())
                                                  : fmt::format("{}:{}/{}", *code, hit.namespace_(), hit.name());
  if (log::DebugOn()) {
    log::WithFields(HitFields(hit)).WithField("namePart", namePart).Debug("Generated name part");
  }
  return namePart;
}

Result<std::string> ToString(const pb::PolicyHit& hit) {
  if (auto valid = Validate(hit); !valid) {
    log::WithFields(HitFields(hit)).WithError(valid.error()).Error("Failed to validate policy hit");
    return std::move(valid).error();
  }
  // EndOfTier has no code of its own, so passing the hit itself would fail as an unexpected kind.
  auto namePart = MakeNamePart(hit.kind() == pb::EndOfTier ? hit.trigger() : hit);
  if (!namePart) {
    log::WithFields(HitFields(hit)).WithError(namePart.error()).Error("Failed to generate name part");
    return std::move(namePart).error();
  }
  // A profile's own tier field is ignored here; the marker takes its place.
  const std::string_view tier = hit.kind() == pb::Profile ? kProfileTier : std::string_view(hit.tier());
  return fmt::format("{}|{}|{}|{}|{}", hit.policy_index(), tier, *namePart,
                     stdx::ascii::ToLower(proto::EnumText(hit.action())), hit.rule_index());
}

Result<pb::PolicyHit> HitFromString(std::string_view text) {
  const std::vector<std::string_view> fields = stdx::gofmt::Split(text, "|");
  if (fields.size() != 5) {
    return Error::New(fmt::format("unexpected policy label format: {}", text));
  }
  NEROVA_TRY(const int64_t policyIndex, stdx::gofmt::ParseInt(fields[0], 10, 64));
  const std::optional<pb::Action> action = ActionOfText(fields[3]);
  if (!action) {
    return Error::New(fmt::format("unexpected action: {}", fields[3]));
  }
  NEROVA_TRY(const int64_t ruleIndex, stdx::gofmt::ParseInt(fields[4], 10, 64));

  const std::string_view namePart = fields[2];
  const size_t colon = namePart.find(':');
  const std::optional<pb::PolicyKind> kind = KindOfCode(namePart.substr(0, colon));
  if (!kind) {
    return Error::New(fmt::format("unexpected policy kind in name part: {}", namePart));
  }
  // Without a colon the whole name part was looked up as the code, so "knp" alone passes that
  // step, leaves nothing here and ends as an invalid name.
  const std::string_view rest = colon == std::string_view::npos ? std::string_view() : namePart.substr(colon + 1);
  const std::vector<std::string_view> pieces = stdx::gofmt::Split(rest, "/");
  std::string_view ns;
  std::string_view name;
  // With more than one slash, as in "knp:a/b/c", neither branch runs and the name stays empty,
  // which the next check rejects.
  if (pieces.size() == 1) {
    name = pieces[0];
  } else if (pieces.size() == 2) {
    ns = pieces[0];
    name = pieces[1];
  }
  if (name.empty()) {
    return Error::New(fmt::format("invalid name: {}", namePart));
  }
  NEROVA_CHECK(CheckName("name", name, validation::IsDNS1123Subdomain(name)));
  if (!ns.empty()) {
    NEROVA_CHECK(CheckName("namespace", ns, validation::IsDNS1123Label(ns)));
  }

  std::string_view tier = fields[1];
  if (tier.empty()) {
    return Error::New("tier is required");
  }
  // The marker has to be recognised before the DNS-1123 check, which would refuse its capitals and
  // underscores.
  if (tier == kProfileTier) {
    tier = {};
  } else {
    NEROVA_CHECK(CheckName("tier", tier, validation::IsDNS1123Subdomain(tier)));
  }

  pb::PolicyHit hit;
  hit.set_tier(std::string(tier));
  hit.set_action(*action);
  hit.set_policy_index(policyIndex);
  hit.set_rule_index(ruleIndex);
  // Rule index -1 marks the end of a tier: "0|default|knp:ns1/p1|deny|-1" gives an EndOfTier hit
  // with tier "default" and no name or namespace of its own, while its trigger holds
  // NetworkPolicy, "ns1", "p1" and the same tier. Action and indexes are set on the outer hit
  // only.
  if (ruleIndex == -1) {
    hit.set_kind(pb::EndOfTier);
    pb::PolicyHit* trigger = hit.mutable_trigger();
    trigger->set_kind(*kind);
    trigger->set_namespace_(std::string(ns));
    trigger->set_name(std::string(name));
    trigger->set_tier(std::string(tier));
    return hit;
  }
  hit.set_kind(*kind);
  hit.set_namespace_(std::string(ns));
  hit.set_name(std::string(name));
  if (log::DebugOn()) {
    log::WithFields(HitFields(hit)).WithField("orig", text).Debug("Parsed policy hit");
  }
  return hit;
}

}  // namespace nerova::lumivale::types
