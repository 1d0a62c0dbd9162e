// lib/backend/syncersv1/updateprocessors/rules.cc: rule and selector conversion.
//
// The texts built here are pasted together with " && " and parentheses. A text pasted beside
// others is either one this file made (the canonical text of a parsed selector, a namespace
// term over a checked name) or a stored selector that has just been checked to parse on its
// own: a valid selector is balanced, so wrapping it in parentheses cannot change its meaning.

#include "lib/backend/syncersv1/updateprocessors/rules.h"

#include "api/constants/constants.h"
#include "lib/selector/selector.h"
#include "lib/std/gofmt/case.h"
#include "lib/std/gofmt/format.h"
#include "platform/k8s/validation/validation.h"
#include "platform/log/log.h"

#include <absl/strings/str_replace.h>
#include <fmt/format.h>

#include <memory>
#include <utility>

namespace nerova::backend::syncersv1::updateprocessors {
namespace {

namespace gofmt = stdx::gofmt;
namespace log = platform::log;
using nerova::api::constants::kLabelNamespace;
using nerova::api::constants::kLabelServiceAccount;

// Fills in what can be copied or converted without pasting selectors, and therefore cannot fail.
// srcSelector and dstSelector stay unset here; RuleAPIV3ToBackend adds them afterwards.
model::Rule ConvertFields(const nerova::api::Rule& rule) {
  model::Rule out;
  // Pass needs its own case because lower-casing would give "pass", while the v1 form is
  // "next-tier"; "Allow" simply becomes "allow".
  out.action = rule.action == nerova::api::kActionPass ? std::string("next-tier") : gofmt::ToLower(rule.action);
  out.ipVersion = rule.ipVersion;
  if (rule.protocol) {
    out.protocol = rule.protocol->ToV1();
  }
  if (rule.notProtocol) {
    out.notProtocol = rule.notProtocol->ToV1();
  }
  if (rule.icmp) {
    out.icmpType = rule.icmp->type;
    out.icmpCode = rule.icmp->code;
  }
  if (rule.notICMP) {
    out.notICMPType = rule.notICMP->type;
    out.notICMPCode = rule.notICMP->code;
  }
  const nerova::api::EntityRule& src = rule.source;
  const nerova::api::EntityRule& dst = rule.destination;
  // Both helpers do the same masking and drop unreadable texts, so source and destination nets
  // come out alike.
  out.srcNets = ConvertStringsToNets(src.nets);
  out.notSrcNets = ConvertStringsToNets(src.notNets);
  out.dstNets = NormalizeIPNets(dst.nets);
  out.notDstNets = NormalizeIPNets(dst.notNets);
  // Negated selectors are copied without a namespace term and without a parse check, since they
  // are not pasted beside other text. The namespace limit goes into the positive selector: in ns1,
  // a source with only the not-selector a == 'b' gets srcSelector nerova.dev/namespace == 'ns1'
  // and keeps a == 'b' here.
  out.notSrcSelector = src.notSelector;
  out.notDstSelector = dst.notSelector;
  out.srcPorts = src.ports;
  out.notSrcPorts = src.notPorts;
  out.dstPorts = dst.ports;
  out.notDstPorts = dst.notPorts;
  if (src.services) {
    out.srcService = src.services->name;
    out.srcServiceNamespace = src.services->namespaceName;
  }
  if (dst.services) {
    out.dstService = dst.services->name;
    out.dstServiceNamespace = dst.services->namespaceName;
  }
  // These keep the stored texts, so the v3 wording remains available after srcSelector and
  // dstSelector have been rewritten with prefixes and namespace terms.
  out.originalSrcSelector = src.selector;
  out.originalSrcNamespaceSelector = src.namespaceSelector;
  out.originalDstSelector = dst.selector;
  out.originalDstNamespaceSelector = dst.namespaceSelector;
  out.originalNotSrcSelector = src.notSelector;
  out.originalNotDstSelector = dst.notSelector;
  if (src.serviceAccounts) {
    out.originalSrcServiceAccountNames = src.serviceAccounts->names;
    out.originalSrcServiceAccountSelector = src.serviceAccounts->selector;
  }
  if (dst.serviceAccounts) {
    out.originalDstServiceAccountNames = dst.serviceAccounts->names;
    out.originalDstServiceAccountSelector = dst.serviceAccounts->selector;
  }
  if (rule.http) {
    out.httpMatch = model::HTTPMatch{.methods = rule.http->methods, .paths = rule.http->paths};
  }
  // Metadata without annotations is treated like no metadata, so the v1 member stays absent.
  if (rule.metadata && rule.metadata->annotations) {
    out.metadata = model::RuleMetadata{.annotations = rule.metadata->annotations};
  }
  return out;
}

}  // namespace

Result<std::optional<std::vector<model::Rule>>> RulesAPIV3ToBackend(const std::optional<std::vector<nerova::api::Rule>>& rules,
                                                                    std::string_view namespaceName) {
  if (!rules || rules->empty()) {
    return std::optional<std::vector<model::Rule>>();
  }
  std::vector<model::Rule> out;
  out.reserve(rules->size());
  for (const nerova::api::Rule& rule : *rules) {
    // The first rule that fails ends the whole conversion and discards the rules already
    // converted; the caller gets an error, not a shorter list.
    NEROVA_TRY(model::Rule converted, RuleAPIV3ToBackend(rule, namespaceName));
    out.push_back(std::move(converted));
  }
  return std::optional<std::vector<model::Rule>>(std::move(out));
}

// Each side is worked out separately, and a failure on either one fails the rule. The direction
// strings affect only the debug line.
Result<model::Rule> RuleAPIV3ToBackend(const nerova::api::Rule& rule, std::string_view namespaceName) {
  model::Rule out = ConvertFields(rule);
  NEROVA_TRY(std::string src, GetEntityRuleSelector(rule.source, namespaceName, "source"));
  NEROVA_TRY(std::string dst, GetEntityRuleSelector(rule.destination, namespaceName, "destination"));
  out.srcSelector = src;
  out.dstSelector = dst;
  return out;
}

// Builds a namespace part and an endpoint part, then joins them. With selector app == 'a' in ns1
// the result is (nerova.dev/namespace == 'ns1') && (app == 'a'); with no namespace at all it is
// app == 'a', returned as written.
Result<std::string> GetEntityRuleSelector(const nerova::api::EntityRule& entity, std::string_view namespaceName,
                                          std::string_view direction) {
  // Empty both when the side has no service accounts and when their texts gave no usable term, so
  // the code below treats the two alike.
  const std::string serviceAccounts = entity.serviceAccounts ? ParseServiceAccounts(*entity.serviceAccounts) : "";

  std::string namespacePart;
  if (!entity.namespaceSelector.empty()) {
    namespacePart = ParseSelectorAttachPrefix(entity.namespaceSelector, kNamespaceLabelPrefix);
    // A bare all() would also match endpoints that belong to no namespace, so in this position it
    // has to mean "has a namespace label", and global() the reverse. This runs after the
    // prefixing, on the canonical text, so the label added here gets no "pnns." prefix.
    namespacePart = absl::StrReplaceAll(namespacePart, {{"all()", fmt::format("has({})", kLabelNamespace)},
                                                        {"global()", fmt::format("!has({})", kLabelNamespace)}});
  } else if (!namespaceName.empty()) {
    // Reached only without a namespace selector: a side that names one selects namespaces by it
    // instead of being held to the policy's own.
    NEROVA_TRY(namespacePart, NamespaceTerm(namespaceName));
  }

  std::string endpointPart;
  if (!serviceAccounts.empty() && !entity.selector.empty()) {
    // Only the stored selector needs the check; the service-account text was built by
    // ParseServiceAccounts.
    NEROVA_CHECK(CheckPastable(entity.selector));
    endpointPart = "(" + serviceAccounts + ") && (" + entity.selector + ")";
  } else if (!serviceAccounts.empty()) {
    endpointPart = serviceAccounts;
  } else {
    endpointPart = entity.selector;
  }

  // The second condition leaves a side that names no endpoints, such as one with nets only, free
  // of a namespace term; adding one would limit it to endpoints of that namespace. A not-selector
  // or a namespace selector is enough to keep the term.
  if (namespacePart.empty() ||
      (endpointPart.empty() && entity.notSelector.empty() && entity.namespaceSelector.empty())) {
    return endpointPart;
  }
  if (log::DebugOn()) {
    log::WithFields({{"Namespace", namespaceName},
                     {"Selector(s)", endpointPart},
                     {"NamespaceSelector", entity.namespaceSelector},
                     {"NotSelector", entity.notSelector}})
        .Debugf("Update %v Selector to include namespace", direction);
  }
  if (endpointPart.empty()) {
    return namespacePart;
  }
  // With service accounts present, a selector in the endpoint part was already checked when the
  // two were joined.
  if (serviceAccounts.empty()) {
    // The endpoint part is the stored selector itself.
    NEROVA_CHECK(CheckPastable(endpointPart));
  }
  return fmt::format("({}) && ({})", namespacePart, endpointPart);
}

std::string ParseSelectorAttachPrefix(std::string_view selector, std::string_view prefix) {
  Result<selector::SelectorPtr> parsed = selector::Parse(selector);
  if (!parsed) {
    log::Errorf("Failed to parse selector: %s (for prefix) %s", selector, prefix);
    return "";
  }
  // The visitor changes the label names inside the parsed tree, so the text must be taken after
  // the visit. With the prefix "pnsa.", role == 'db' becomes pnsa.role == "db"; all() has no label
  // name and stays as it is.
  selector::PrefixVisitor visitor{std::string(prefix)};
  (*parsed)->AcceptVisitor(visitor);
  std::string updated = (*parsed)->String();
  if (log::DebugOn()) {
    log::WithFields({{"original", selector}, {"updated", updated}}).Debug("Updated selector");
  }
  return updated;
}

// With selector app == 'a', extra role == 'db' and prefix "pnsa." this gives (app == 'a') &&
// pnsa.role == "db". The results that involve no pasting return before the check, so a selector
// left alone is passed on as stored.
Result<std::string> PrefixAndAppendSelector(std::string_view selector, std::string_view extra,
                                            std::string_view prefix) {
  if (extra.empty()) {
    return std::string(selector);
  }
  std::string prefixed = ParseSelectorAttachPrefix(extra, prefix);
  if (prefixed.empty()) {
    return std::string(selector);
  }
  if (selector.empty()) {
    return prefixed;
  }
  NEROVA_CHECK(CheckPastable(selector));
  return fmt::format("({}) && {}", selector, prefixed);
}

std::string ParseServiceAccounts(const nerova::api::ServiceAccountMatch& match) {
  std::string prefixed;
  if (!match.selector.empty()) {
    prefixed = ParseSelectorAttachPrefix(match.selector, kServiceAccountLabelPrefix);
  }
  if (!match.names || match.names->empty()) {
    return prefixed;
  }
  // The set test is built as a node, so every name stays a quoted value whatever it holds;
  // a name the canonical text cannot quote (one holding both quote characters) does not read
  // back and counts as a parse failure.
  std::vector<selector::Handle> values;
  values.reserve(match.names->size());
  for (const std::string& name : *match.names) {
    values.push_back(stdx::uniquestr::Make(name));
  }
  // The set test uses the service-account label itself, without the "pnsa." prefix, because that
  // prefix marks labels inherited from the service account's profile.
  selector::SelectorPtr names = selector::Selector::New(std::make_shared<selector::LabelInSetNode>(
      stdx::uniquestr::Make(kLabelServiceAccount), selector::StringSet(std::move(values))));
  Result<selector::SelectorPtr> reread = selector::Parse(names->String());
  // Parsing alone is not enough: a text could parse and still mean something else, so the printed
  // forms are compared as well. This must come before the join below, where the text is pasted
  // beside the prefixed selector.
  if (!reread || (*reread)->String() != names->String()) {
    log::Errorf("Failed to parse service account Names: %s",
                reread ? gofmt::Errorf("%q does not read back as the same selector", names->String()) : reread.error());
    return "";
  }
  std::string out = names->String();
  // Both limits must hold, so they are joined with &&, each in its own parentheses: the prefixed
  // selector first, then the set of names.
  if (!prefixed.empty()) {
    out = fmt::format("({}) && ({})", prefixed, out);
  }
  if (log::DebugOn()) {
    log::Debugf("SA Selector is: %s", out);
  }
  return out;
}

std::optional<net::IPNet> NormalizeIPNet(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  Result<net::ParsedCIDR> parsed = net::ParseCIDROrIP(text);
  if (!parsed) {
    return std::nullopt;
  }
  return parsed->net;
}

std::optional<model::NetList> NormalizeIPNets(const std::optional<std::vector<std::string>>& nets) {
  if (!nets || nets->empty()) {
    return std::nullopt;
  }
  // If no text can be read, the result is a present but empty list, which stays distinct from the
  // absent one returned when no nets were given.
  model::NetList out;
  out.reserve(nets->size());
  for (const std::string& text : *nets) {
    if (std::optional<net::IPNet> net = NormalizeIPNet(text)) {
      out.push_back(std::move(*net));
    }
  }
  return out;
}

std::optional<model::NetList> ConvertStringsToNets(const std::optional<std::vector<std::string>>& nets) {
  return NormalizeIPNets(nets);
}

// The check has to come before the pasting. Once wrapped, a == 'b') || (all() reads (a == 'b') ||
// (all()), which is balanced and parses, so the finished text no longer shows the problem.
Result<void> CheckPastable(std::string_view selector) {
  Result<void> valid = selector::Validate(selector, 1000);
  if (!valid) {
    return gofmt::Errorf("selector %q does not parse on its own: %v", selector, valid.error());
  }
  return Ok();
}

// The name goes between single quotes without any escaping, so the check on it is what keeps it
// one value: ns1 gives nerova.dev/namespace == 'ns1', while a name holding a quote is refused.
Result<std::string> NamespaceTerm(std::string_view namespaceName) {
  if (!IsSelectorLiteral(namespaceName)) {
    return gofmt::Errorf("namespace %q is not a valid name", namespaceName);
  }
  return fmt::format("{} == '{}'", kLabelNamespace, namespaceName);
}

// Names of this form hold only lower-case letters, digits, '-' and '.', so no quote, space or
// parenthesis can end the value early.
bool IsSelectorLiteral(std::string_view text) { return platform::k8s::validation::MatchesDNS1123Subdomain(text); }

}  // namespace nerova::backend::syncersv1::updateprocessors
