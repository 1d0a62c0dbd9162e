#pragma once
// lib/backend/syncersv1/updateprocessors/rules.h: v3 rules as v1 rules, with the selector
// rewriting that makes a namespaced rule global.
//
//   RulesAPIV3ToBackend, RuleAPIV3ToBackend   v3 rules of a policy or profile as v1 rules
//   GetEntityRuleSelector                      the v1 selector of one side of a rule
//   ParseSelectorAttachPrefix                  a selector with a prefix on every label name
//   PrefixAndAppendSelector                    "(selector) && <prefixed extra>"
//   ParseServiceAccounts                       the selector of a service-account match
//   ConvertStringsToNets, NormalizeIPNets      net texts as masked networks
//   CheckPastable, NamespaceTerm, IsSelectorLiteral   the checks before a text joins a selector
//
//   // a rule of a policy in namespace ns1 whose source selector is app == 'a':
//   NEROVA_TRY(model::Rule rule, RuleAPIV3ToBackend(v3Rule, "ns1"));
//   rule.srcSelector;   // (nerova.dev/namespace == 'ns1') && (app == 'a')
//
// Selectors that do not parse never fail a conversion by themselves: a namespace or
// service-account selector that does not parse adds no term, and service-account names that
// cannot be written as selector values drop that side's service-account part. But a selector text is pasted next to other
// terms only after it parses on its own, and a namespace enters a selector only when it is a
// dotted name; otherwise the conversion fails, so that no stored text can widen a rule beyond
// its namespace. Pure functions apart from their log lines; safe from any thread.

#include "api/rule.h"
#include "lib/backend/model/policy.h"
#include "lib/net/ip.h"
#include "lib/std/errors/errors.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::backend::syncersv1::updateprocessors {

/// The prefix of the labels an endpoint inherits from its namespace's profile.
inline constexpr std::string_view kNamespaceLabelPrefix = "pnns.";
/// The prefix of the labels an endpoint inherits from its service account's profile.
inline constexpr std::string_view kServiceAccountLabelPrefix = "pnsa.";

/// Nothing for an absent or empty list; else every rule converted, in order. The namespace is
/// the policy's own, empty for cluster-wide policies and profiles. Fails as RuleAPIV3ToBackend.
Result<std::optional<std::vector<model::Rule>>> RulesAPIV3ToBackend(const std::optional<std::vector<nerova::api::Rule>>& rules,
                                                                    std::string_view namespaceName);

/// One v3 rule as a v1 rule: "next-tier" for Pass, other actions lower-cased, protocols in v1
/// form, nets masked, each side's selector restricted to the namespace (GetEntityRuleSelector),
/// the v3 selectors kept as written in the original* members. Fails only where a side's
/// selector text would be pasted without parsing, or the namespace is no dotted name.
Result<model::Rule> RuleAPIV3ToBackend(const nerova::api::Rule& rule, std::string_view namespaceName);

/// The v1 selector of one side of a rule (direction "source" or "destination", for the log):
/// the namespace part (from the namespace selector, else the namespace) and the endpoint part
/// (service accounts and selector) joined as "(NS) && (E)"; the endpoint part alone when the
/// side names neither a selector, a not-selector nor a namespace selector.
Result<std::string> GetEntityRuleSelector(const nerova::api::EntityRule& entity, std::string_view namespaceName,
                                          std::string_view direction);

/// The canonical text of selector with prefix before every label name; the empty text (and an
/// error line) when selector does not parse.
std::string ParseSelectorAttachPrefix(std::string_view selector, std::string_view prefix);

/// "(selector) && P", or P when selector is empty, where P is extra with prefix on every label
/// name; selector unchanged when extra is empty or does not parse. Fails when selector would be
/// pasted and does not parse on its own.
Result<std::string> PrefixAndAppendSelector(std::string_view selector, std::string_view extra,
                                            std::string_view prefix);

/// The service-account selector: the prefixed selector P and the names' set test C (canonical
/// text of "S in {...}", built so that every name stays one quoted value), as C or
/// "(P) && (C)"; P alone without names. The empty text (and an error line) when a name cannot
/// be written as a selector value (it holds both quote characters).
std::string ParseServiceAccounts(const nerova::api::ServiceAccountMatch& match);

/// Each text that parses as a CIDR or an address, as its masked network (an address as its /32
/// or /128), in order; empty and unparsable texts are dropped. Nothing for an absent or empty
/// list.
std::optional<model::NetList> ConvertStringsToNets(const std::optional<std::vector<std::string>>& nets);
/// The same conversion, for destination nets.
std::optional<model::NetList> NormalizeIPNets(const std::optional<std::vector<std::string>>& nets);
/// The masked network of one text; nothing for an empty or unparsable text.
std::optional<net::IPNet> NormalizeIPNet(std::string_view text);

/// Ok when selector may be pasted beside other terms (it parses on its own); else an error
/// naming it.
Result<void> CheckPastable(std::string_view selector);
/// The term "<namespace label> == '<namespace>'"; an error when the namespace is no dotted name.
Result<std::string> NamespaceTerm(std::string_view namespaceName);

/// Whether text may stand in a selector as a quoted value: lower-case DNS labels joined by dots.
bool IsSelectorLiteral(std::string_view text);

}  // namespace nerova::backend::syncersv1::updateprocessors
