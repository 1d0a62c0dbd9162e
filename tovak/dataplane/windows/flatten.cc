/*
 * Turns tiers of rules, in which a pass rule hands its traffic on to the next tier, into one list
 * without pass rules, and numbers such a list. FlattenTiers makes the last tier final, then
 * FlattenTiersRecurse folds the first tier into the second until one list decides everything.
 * CombineRules narrows each pair field by field, and an ErrNoop from any field drops the pair.
 * RewritePriorities is a separate step for the finished list, whose order and actions it reads.
 */
#include "tovak/dataplane/windows/flatten.h"

#include "lib/std/gofmt/split.h"
#include "platform/log/log.h"
#include "tovak/dataplane/windows/policysets/policy_sets.h"
#include "tovak/iputils/iputils.h"

#include <fmt/format.h>

#include <charconv>

namespace nerova::tovak::dataplane::windows {

namespace log = platform::log;
using policysets::ErrNoop;
using policysets::kProtocolAny;

namespace {

bool DebugOn() { return log::IsLevelEnabled(log::Level::kDebug); }

std::vector<std::string> Entries(const std::string& text) {
  std::vector<std::string> out;
  for (std::string_view piece : stdx::gofmt::Split(text, ",")) {
    out.emplace_back(piece);
  }
  return out;
}

// Succeeds only when the whole text is one unsigned number: "80a" fails the end check, an empty or
// overflowing text fails through ec.
bool ParseNumber(std::string_view text, uint32_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::vector<AclRule> FlattenTiers(std::vector<std::vector<AclRule>>& tiers) {
  if (tiers.empty()) {
    log::Panic("Ran out of rules");
  }
  if (DebugOn()) {
    for (size_t i = 0; i < tiers.size(); ++i) {
      for (const AclRule& rule : tiers[i]) {
        log::WithField("rule", log::Stringer{rule.String()}).Debugf("flattener: tier %d", i);
      }
    }
    log::WithField("lastTier", static_cast<int64_t>(tiers.size() - 1)).Debug("flattener: lastTier");
    log::Debug("flattener: setting pass rules in last tier to block");
  }
  // This must precede the merging: combined rules take the later tier's action, so a pass left
  // here would reach the result.
  for (AclRule& rule : tiers.back()) {
    if (rule.IsPass()) {
      rule.action = std::string(platform::hns::acl::kActionBlock);
    }
  }
  return FlattenTiersRecurse(tiers);
}

std::vector<AclRule> FlattenTiersRecurse(std::span<std::vector<AclRule>> tiers) {
  while (true) {
    if (tiers.empty()) {
      log::Panic("Ran out of rules");
    }
    if (tiers.size() == 1) {
      if (DebugOn()) {
        log::Debugf("flattener: only 1 tier, returning it: %v", static_cast<int64_t>(tiers[0].size()));
      }
      return std::move(tiers[0]);
    }
    if (DebugOn()) {
      log::Debug("flattener: loop through rules of old first tier");
    }
    std::vector<AclRule> merged;
    bool sawPass = false;
    for (const AclRule& rule : tiers[0]) {
      if (!rule.IsPass()) {
        merged.push_back(rule);
        continue;
      }
      if (DebugOn()) {
        log::Debugf("flattener: found pass rule in old first tier: %+v", rule.String());
      }
      sawPass = true;
      // Combinations take the pass rule's own place, which keeps first-match order. A pass in
      // tiers[1] stays a pass, now narrowed, and is resolved in the next round.
      AppendCombinedRules(merged, rule, tiers[1]);
    }
    // Without a pass rule no traffic gets beyond this tier, so the later ones cannot matter.
    if (!sawPass) {
      if (DebugOn()) {
        log::Debug("flattener: further tiers but no pass rules found, returning old first tier");
      }
      return std::move(tiers[0]);
    }
    // Stored only after the loop, as every pass rule reads the unmerged tiers[1]. It then becomes
    // the new first tier.
    tiers[1] = std::move(merged);
    tiers = tiers.subspan(1);
  }
}

void AppendCombinedRules(std::vector<AclRule>& out, const AclRule& pass, const std::vector<AclRule>& next) {
  for (const AclRule& rule : next) {
    if (auto combined = CombineRules(pass, rule)) {
      out.push_back(*std::move(combined));
    }
  }
}

Result<AclRule> CombineRules(const AclRule& pass, const AclRule& next) {
  // Action and priority come from next; only the conditions below are narrowed.
  AclRule out = next;
  if (pass.protocol != kProtocolAny) {
    if (next.protocol == kProtocolAny) {
      out.protocol = pass.protocol;
    } else if (next.protocol != pass.protocol) {
      return ErrNoop();
    }
  }
  NEROVA_TRY(out.localAddresses, CombineCIDRs(pass.localAddresses, next.localAddresses));
  NEROVA_TRY(out.remoteAddresses, CombineCIDRs(pass.remoteAddresses, next.remoteAddresses));
  NEROVA_TRY(out.localPorts, CombinePorts(pass.localPorts, next.localPorts));
  NEROVA_TRY(out.remotePorts, CombinePorts(pass.remotePorts, next.remotePorts));
  return out;
}

Result<SharedText> CombineCIDRs(const SharedText& a, const SharedText& b) {
  if (a.IsEmpty()) {
    return b;
  }
  if (b.IsEmpty()) {
    return a;
  }
  std::vector<std::string> common = iputils::IntersectCIDRs(Entries(a.Str()), Entries(b.Str()));
  // An empty text means no restriction, so an empty intersection has to be an error; as text it
  // would match every address.
  if (common.empty()) {
    return ErrNoop();
  }
  return SharedText(fmt::format("{}", fmt::join(common, ",")));
}

PortSet ParsePorts(std::string_view text) {
  PortSet ports;
  for (std::string_view piece : stdx::gofmt::Split(text, ",")) {
    const size_t dash = piece.find('-');
    uint32_t first = 0;
    uint32_t last = 0;
    if (dash == std::string_view::npos) {
      if (ParseNumber(piece, first) && first <= 65535) {
        ports.set(first);
      }
      continue;
    }
    std::string_view rest = piece.substr(dash + 1);
    rest = rest.substr(0, rest.find('-'));
    if (!ParseNumber(piece.substr(0, dash), first) || !ParseNumber(rest, last)) {
      continue;
    }
    // The cap keeps p inside the bitset: "65530-70000" sets 65530 to 65535.
    for (uint32_t p = first; p <= std::min<uint32_t>(last, 65535); ++p) {
      ports.set(p);
    }
  }
  return ports;
}

Result<SharedText> CombinePorts(const SharedText& a, const SharedText& b) {
  if (a.IsEmpty()) {
    return b;
  }
  if (b.IsEmpty()) {
    return a;
  }
  const PortSet both = ParsePorts(a.Str()) & ParsePorts(b.Str());
  if (both.none()) {
    return ErrNoop();
  }
  std::string out;
  // The counter is wider than a port so that it can reach 65536 and end the loop. With 2, 3 and 5
  // set, p=2 writes "2-3", then the search resumes at 4 and writes "5".
  for (uint32_t p = 0; p < 65536; ++p) {
    if (!both.test(p)) {
      continue;
    }
    uint32_t last = p;
    while (last + 1 < 65536 && both.test(last + 1)) {
      ++last;
    }
    if (!out.empty()) {
      out += ',';
    }
    out += last == p ? fmt::format("{}", p) : fmt::format("{}-{}", p, last);
    p = last;
  }
  return SharedText(std::move(out));
}

Result<void> RewritePriorities(std::vector<AclRule>& rules, uint16_t limit) {
  constexpr uint32_t kFirst = 1000;
  if (rules.size() < 2) {
    return {};
  }
  // Signed arithmetic lets a limit below 1000 give a negative bound, which leads to the numbering
  // by action instead of a huge unsigned bound.
  if (static_cast<int64_t>(rules.size()) < static_cast<int64_t>(limit) - static_cast<int64_t>(kFirst)) {
    for (size_t i = 0; i < rules.size(); ++i) {
      rules[i].priority = static_cast<uint16_t>(kFirst + i);
    }
    return {};
  }
  // Collected aside, so that a refusal leaves the rules untouched.
  std::vector<uint16_t> numbers(rules.size());
  uint32_t priority = kFirst;
  for (size_t i = 0; i < rules.size(); ++i) {
    // Neighbours with one action can share a number, because whichever matches first, the verdict
    // is the same. The 64536th change would need 65536 and is refused.
    if (i > 0 && rules[i].action != rules[i - 1].action) {
      ++priority;
      if (priority > 65535) {
        return Error::New(fmt::format(
            "the {} rules need priorities past 65535 (at rule {}): numbering them would reorder them", rules.size(), i));
      }
    }
    numbers[i] = static_cast<uint16_t>(priority);
  }
  for (size_t i = 0; i < rules.size(); ++i) {
    rules[i].priority = numbers[i];
  }
  return {};
}

}  // namespace nerova::tovak::dataplane::windows
