/*
 * Renders BGPFilter resources as BIRD function definitions, one string per output line.
 * BGPFilterBIRDFuncs decodes each key-value pair and hands the rule lists of the wanted IP version
 * to AppendFilter, which has AppendFunction write one function per non-empty direction. There
 * FilterStatement turns a rule into a single BIRD statement: its match terms joined with &&,
 * guarding its operations and the closing action. The first error travels up through these calls,
 * and the lines gathered until then are dropped with the local vector that held them.
 */
#include "confd/pkg/bgpfilter/bgpfilter.h"

#include "api/bgp_filter.h"
#include "lib/net/ip.h"
#include "lib/std/ascii/ascii.h"
#include "lib/std/gofmt/split.h"
#include "lib/std/gofmt/excerpt.h"
#include "lib/std/json/json.h"
#include "lib/std/path/path.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>


namespace nerova::confd::bgpfilter {
namespace {

// Priorities are subtracted from this, the largest signed 32-bit value, so a smaller priority
// gives a larger local preference: 100 becomes 2147483547. The 64-bit type keeps the subtraction
// out of 32-bit arithmetic.
constexpr int64_t kMaxLocalPref = 2147483647;
// The fixed parts of a function name beside the filter's: "bgp_", "_", the direction,
// "FilterV" and the version; a BIRD symbol may have 64 bytes.
constexpr size_t kMaxFunctionName = 64;

// Where a rule stands, for the messages of the checks that keep outside text out of BIRD.
struct RuleSite {
  std::string_view filter;
  std::string_view list;  // "importV4", ...
  size_t index = 0;       // from 1

  // Gives, for example, "BGPFilter f rule 2 of importV4".
  std::string Text() const { return fmt::format("BGPFilter {} rule {} of {}", filter, index, list); }
};

// The match is exact, letter case included; an unknown or empty operator gives nullopt, which
// FilterMatchCIDR turns into an error.
std::optional<std::string_view> BirdOperator(std::string_view op) {
  if (op == api::kBGPFilterMatchOperatorEqual) return "=";
  if (op == api::kBGPFilterMatchOperatorNotEqual) return "!=";
  if (op == api::kBGPFilterMatchOperatorIn) return "~";
  if (op == api::kBGPFilterMatchOperatorNotIn) return "!~";
  return std::nullopt;
}

bool AllDigits(std::string_view part) {
  // std::all_of is true for an empty range, so without the empty check a value with nothing beside
  // its colon could pass. Signs, blanks and hexadecimal digits fail the comparison.
  return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The parts of a community value ("aa:nn" or "aa:nn:mm"), each decimal digits; nothing else.
std::optional<std::vector<std::string_view>> CommunityParts(std::string_view value) {
  std::vector<std::string_view> parts = stdx::gofmt::Split(value, ":");
  if (parts.size() != 2 && parts.size() != 3) {
    return std::nullopt;
  }
  if (!std::all_of(parts.begin(), parts.end(), AllDigits)) {
    return std::nullopt;
  }
  // The parts are views, so the text passed in must outlive them; both callers hold a reference
  // into the rule while they use the parts.
  return parts;
}

// "65000:100" comes out as "(65000, 100)", the form BIRD takes for a community literal.
std::string CommunityTuple(const std::vector<std::string_view>& parts) {
  return fmt::format("({})", fmt::join(parts, ", "));
}

// Relies on CommunityParts having let through two or three parts only: "65000:1" is a standard
// community, "1:2:3" a large one.
std::string_view CommunityKind(const std::vector<std::string_view>& parts) {
  return parts.size() == 2 ? "bgp_community" : "bgp_large_community";
}

Result<std::string> FilterAction(std::string_view action) {
  if (action == api::kBGPFilterActionAccept) return std::string("accept;");
  if (action == api::kBGPFilterActionReject) return std::string("reject;");
  return Error::New(fmt::format("unexpected action found in BGPFilter: {}", action));
}

// The CIDR, which must be a network of the rule's family.
template <class Family>
Result<net::ParsedCIDR> ParseRuleCIDR(std::string_view cidr) {
  // The family comes from the rule's type, not from its text, so an IPv6 network in an importV4
  // list fails the comparison below instead of reaching the output.
  constexpr int kVersion = std::is_same_v<Family, api::internal::BGPFilterV4> ? 4 : 6;
  auto parsed = net::ParseCIDR(cidr);
  if (!parsed) {
    return Error::New(fmt::format("unexpected error when parsing cidr {}: {}", cidr, parsed.error().Message()));
  }
  // IPv6 text is IPv6 even where it holds an IPv4 address.
  const int written = cidr.find(':') == std::string_view::npos ? 4 : 6;
  if (written != kVersion) {
    return Error::New(fmt::format("unexpected error when parsing cidr {}: not an IPv{} network", cidr, kVersion));
  }
  return parsed;
}

template <class Family>
Result<std::string> FilterMatchPrefixLength(const api::BGPFilterRule<Family>& rule, const net::ParsedCIDR& cidr) {
  const auto& bounds = *rule.prefixLength;
  int lower = cidr.net.mask.PrefixSize().first;
  if (bounds.min && *bounds.min > lower) {
    lower = *bounds.min;
  }
  int upper = cidr.ip.Version() == 4 ? 32 : 128;
  if (bounds.max && *bounds.max < upper) {
    upper = *bounds.max;
  }
  // Doubled braces print as single ones, so the inner pair takes the number and the outer pair is
  // BIRD's own.
  return fmt::format("[ {}{{{},{}}} ]", rule.cidr, lower, upper);
}

template <class Family>
Result<std::string> FilterMatchCIDR(const api::BGPFilterRule<Family>& rule) {
  const auto op = BirdOperator(rule.matchOperator);
  if (!op) {
    return Error::New(fmt::format("unexpected operator found in BGPFilter: {}", rule.matchOperator));
  }
  NEROVA_TRY(net::ParsedCIDR cidr, ParseRuleCIDR<Family>(rule.cidr));
  // The output carries the rule's own text; the parsed form serves as the check and supplies the
  // prefix length.
  std::string prefix = rule.cidr;
  if (rule.prefixLength) {
    // Assigns to the prefix declared above, so the bounded set replaces the bare CIDR.
    NEROVA_TRY(prefix, FilterMatchPrefixLength(rule, cidr));
  }
  return fmt::format("(net {} {})", *op, prefix);
}

Result<std::string> FilterMatchSource(std::string_view source) {
  if (source == api::kBGPFilterSourceRemotePeers) {
    return std::string("((defined(source))&&(source ~ [ RTS_BGP ]))");
  }
  return Error::New(fmt::format("unexpected source found in BGPFilter: {}", source));
}

Result<std::string> FilterMatchInterface(std::string_view interface, const RuleSite& site) {
  if (interface.empty()) {
    return Error::New("empty interface found in BGPFilter");
  }
  // The pattern goes into a BIRD string as written: nothing that could end it may pass.
  for (const char c : interface) {
    // Where char is signed, a byte of 0x80 or more would be negative and fall below 0x20; the cast
    // keeps such bytes, as in UTF-8 text, from being refused as control characters.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || u < 0x20 || u == 0x7f) {
      return Error::New(fmt::format("invalid interface {} in {}: quotes, backslashes and control characters are "
                                    "not allowed",
                                    stdx::gofmt::QuoteExcerpt(interface), site.Text()));
    }
  }
  return fmt::format("((defined(ifname))&&(ifname ~ \"{}\"))", interface);
}

Result<std::string> FilterMatchCommunity(const api::BGPFilterCommunityMatch& communities) {
  if (!communities.values || communities.values->empty()) {
    return Error::New("empty communities in BGPFilter");
  }
  // Only the first value becomes a term: ["1:2:3", "4:5"] matches on (1, 2, 3) alone, and the
  // second value is not even parsed.
  const std::string& value = communities.values->front();
  const auto parts = CommunityParts(value);
  if (!parts) {
    return Error::New(fmt::format("invalid community value format in BGPFilter: {}", value));
  }
  return fmt::format("({} ~ {})", CommunityTuple(*parts), CommunityKind(*parts));
}

// Matches paths that begin with the given numbers: [65001, 65002] gives [= 65001 65002 * =], where
// the star stands for any remainder. An empty list is refused because the mask would then match
// every path.
Result<std::string> FilterMatchASPathPrefix(const std::vector<api::numorstring::ASNumber>& prefix) {
  if (prefix.empty()) {
    return Error::New("empty AS path prefix in BGPFilter");
  }
  std::vector<uint32_t> numbers;
  numbers.reserve(prefix.size());
  for (const auto& as : prefix) {
    numbers.push_back(as.Value());
  }
  return fmt::format("(bgp_path ~ [= {} * =])", fmt::join(numbers, " "));
}

// Uses the same subtraction as the setPriority operation, so a rule with priority 100 matches a
// route whose preference was set with value 100. The defined test comes first, so a route without
// a local preference does not match.
std::string FilterMatchPriority(int64_t priority) {
  return fmt::format("(defined(bgp_local_pref)&&(bgp_local_pref = {}))", kMaxLocalPref - priority);
}

// Turns the operations into statements in list order. Where one operation has several fields set,
// the first in the order addCommunity, prependASPath, setPriority counts.
Result<std::vector<std::string>> FilterOperationStatements(const std::vector<api::BGPFilterOperation>& operations) {
  std::vector<std::string> statements;
  for (const auto& op : operations) {
    if (op.addCommunity) {
      if (!op.addCommunity->value) {
        return Error::New("BGPFilter AddCommunity operation has nil value");
      }
      const std::string& value = *op.addCommunity->value;
      const auto parts = CommunityParts(value);
      if (!parts) {
        return Error::New(fmt::format("invalid community value format in BGPFilter operation: {}", value));
      }
      statements.push_back(fmt::format("{}.add({});", CommunityKind(*parts), CommunityTuple(*parts)));
    } else if (op.prependASPath) {
      // A missing or empty prefix adds no statement and is no error, unlike a missing community or
      // priority value.
      if (op.prependASPath->prefix) {
        const auto& prefix = *op.prependASPath->prefix;
        // Each prepend puts its number at the front of the path, so the list is walked backwards:
        // [65001, 65002] emits 65002 first and then 65001, leaving the path starting 65001 65002.
        for (auto it = prefix.rbegin(); it != prefix.rend(); ++it) {
          statements.push_back(fmt::format("bgp_path.prepend({});", it->Value()));
        }
      }
    } else if (op.setPriority) {
      if (!op.setPriority->value) {
        return Error::New("BGPFilter SetPriority operation has nil value");
      }
      statements.push_back(fmt::format("bgp_local_pref = {};", kMaxLocalPref - *op.setPriority->value));
    } else {
      return Error::New("BGPFilter operation has no field set");
    }
  }
  return statements;
}

template <class Family>
Result<std::string> FilterStatement(const api::BGPFilterRule<Family>& rule, const RuleSite& site) {
  // Checked before the match fields, so a bad action is the error reported even if other fields
  // are wrong too. The text is kept until the end.
  NEROVA_TRY(std::string action, FilterAction(rule.action));
  std::vector<std::string> terms;
  if (!rule.cidr.empty()) {
    if (rule.matchOperator.empty()) {
      return Error::New("operator not included in BGPFilter");
    }
    NEROVA_TRY(std::string term, FilterMatchCIDR(rule));
    terms.push_back(std::move(term));
  }
  if (!rule.source.empty()) {
    NEROVA_TRY(std::string term, FilterMatchSource(rule.source));
    terms.push_back(std::move(term));
  }
  if (!rule.interface.empty()) {
    NEROVA_TRY(std::string term, FilterMatchInterface(rule.interface, site));
    terms.push_back(std::move(term));
  }
  if (rule.communities) {
    NEROVA_TRY(std::string term, FilterMatchCommunity(*rule.communities));
    terms.push_back(std::move(term));
  }
  // An empty list means no condition here, whereas a communities object without values is an
  // error.
  if (rule.asPathPrefix && !rule.asPathPrefix->empty()) {
    NEROVA_TRY(std::string term, FilterMatchASPathPrefix(*rule.asPathPrefix));
    terms.push_back(std::move(term));
  }
  if (rule.priority) {
    terms.push_back(FilterMatchPriority(*rule.priority));
  }
  std::vector<std::string> statements;
  if (rule.operations) {
    NEROVA_TRY(statements, FilterOperationStatements(*rule.operations));
  }
  // The action must come last: accept and reject end the filter in BIRD, so an operation after it
  // would not run.
  statements.push_back(std::move(action));
  const std::string body = fmt::format("{}", fmt::join(statements, " "));
  // A rule without match terms applies to every route, so its body stands without an if.
  if (terms.empty()) {
    return body;
  }
  return fmt::format("if ({}) then {{ {} }}", fmt::join(terms, "&&"), body);
}

template <class Family>
Result<void> AppendFunction(std::vector<std::string>& lines, std::string_view filterName, std::string_view direction,
                            std::string_view version, std::string_view list,
                            const std::vector<api::BGPFilterRule<Family>>& rules) {
  NEROVA_TRY(std::string name, BGPFilterFunctionName(filterName, direction, version));
  // One rule with a peer type gives the whole function the is_same_as parameter, which the guards
  // below read; otherwise it takes no argument.
  const bool peerTyped = std::any_of(rules.begin(), rules.end(), [](const auto& r) { return !r.peerType.empty(); });
  lines.push_back(peerTyped ? fmt::format("function {}(bool is_same_as) {{", name) : fmt::format("function {}() {{", name));
  for (size_t i = 0; i < rules.size(); ++i) {
    const auto& rule = rules[i];
    NEROVA_TRY(std::string statement, FilterStatement(rule, RuleSite{filterName, list, i + 1}));
    if (rule.peerType == api::kBGPFilterPeerTypeEBGP) {
      statement = fmt::format("if (!is_same_as) then {{ {} }}", statement);
    } else if (rule.peerType == api::kBGPFilterPeerTypeIBGP) {
      statement = fmt::format("if (is_same_as) then {{ {} }}", statement);
    }
    lines.push_back("  " + statement);
  }
  // No default action is written: a route that no rule accepts or rejects runs off the end, back
  // to the function's caller.
  lines.push_back("}");
  return {};
}

template <class Family>
Result<void> AppendFilter(std::vector<std::string>& lines, std::string_view filterName, std::string_view version,
                          const std::optional<std::vector<api::BGPFilterRule<Family>>>& importRules,
                          const std::optional<std::vector<api::BGPFilterRule<Family>>>& exportRules) {
  const bool hasImport = importRules && !importRules->empty();
  const bool hasExport = exportRules && !exportRules->empty();
  // Adds nothing at all, not even the heading, because BGPFilterBIRDFuncs tells from an empty
  // vector that no filter applies to this version.
  if (!hasImport && !hasExport) {
    return {};
  }
  lines.push_back(fmt::format("# v{} BGPFilter {}", version, filterName));
  const std::string importList = fmt::format("importV{}", version);
  const std::string exportList = fmt::format("exportV{}", version);
  if (hasImport) {
    NEROVA_CHECK(AppendFunction(lines, filterName, "import", version, importList, *importRules));
  }
  if (hasExport) {
    NEROVA_CHECK(AppendFunction(lines, filterName, "export", version, exportList, *exportRules));
  }
  return {};
}

}  // namespace

Result<std::string> BGPFilterFunctionName(std::string_view filterName, std::string_view direction,
                                          std::string_view version) {
  const std::string lower = stdx::ascii::ToLower(direction);
  if (lower != "import" && lower != "export") {
    return Error::New(fmt::format("provided direction '{}' does not map to either 'import' or 'export'", direction));
  }
  // For "import" and version "4" this is 4 + 1 + 6 + 7 + 1 = 19, which leaves 45 bytes for the
  // filter's name. The surrounding quotes are not counted.
  const size_t fixed = std::string_view("bgp_").size() + 1 + lower.size() + std::string_view("FilterV").size() +
                       version.size();
  NEROVA_TRY(std::string name, TruncateAndHashName(filterName, kMaxFunctionName - fixed));
  return fmt::format("'bgp_{}_{}FilterV{}'", name, lower, version);
}

Result<std::vector<std::string>> BGPFilterBIRDFuncs(std::span<const store::KVPair> pairs, int ipVersion) {
  if (ipVersion != 4 && ipVersion != 6) {
    return Error::New("version must be either 4 or 6");
  }
  const std::string version = std::to_string(ipVersion);
  std::vector<std::string> lines;
  for (const auto& pair : pairs) {
    auto filter = stdx::json::Decode<api::BGPFilter>(pair.value);
    if (!filter) {
      return Error::WithCause(fmt::format("error unmarshalling JSON: {}", filter.error().Message()), filter.error());
    }
    // Names come from the key, not from the metadata in the JSON.
    const std::string name = stdx::path::Base(pair.key);
    const api::BGPFilterSpec& spec = filter->spec;
    if (ipVersion == 4) {
      NEROVA_CHECK(AppendFilter(lines, name, version, spec.importV4, spec.exportV4));
    } else {
      NEROVA_CHECK(AppendFilter(lines, name, version, spec.importV6, spec.exportV6));
    }
  }
  // Also reached when filters exist but have no rules for this version. The placeholder is a BIRD
  // comment, so a successful result has at least one line.
  if (lines.empty()) {
    lines.push_back(fmt::format("# No v{} BGPFilters configured", version));
  }
  return lines;
}

}  // namespace nerova::confd::bgpfilter
