// lib/validator/v3/tag_rules.cc: the tag rules resource validation registers by name.

#include "lib/validator/v3/rules_internal.h"

#include "lib/net/ip.h"
#include "lib/selector/parser.h"
#include "lib/std/gofmt/excerpt.h"
#include "lib/std/gofmt/quote.h"
#include "lib/std/hash/encoding.h"
#include "lib/validator/v3/addresses_internal.h"
#include "lib/validator/v3/patterns_internal.h"
#include "lib/validator/v3/validator.h"
#include "platform/k8s/validation/validation.h"
#include "platform/log/log.h"

#include <utility>

namespace nerova::validator::v3::internal {
namespace {

namespace log = platform::log;
namespace k8s = platform::k8s::validation;
using platform::validator::FieldLevel;
using platform::validator::Kind;
using platform::validator::Value;

// Passed to the selector parser as its nesting bound: an expression inside 100 pairs of
// parentheses passes, 101 pairs fail.
constexpr int64_t kSelectorDepthLimit = 100;

// The field's text, or nothing when the field is no text.
std::optional<std::string_view> Text(const FieldLevel& field) {
  const Value value = field.Field();
  if (value.Kind() != Kind::kString) {
    return std::nullopt;
  }
  return value.String();
}

// A rule on the field's text that logs it at debug level first; a field that is no text fails.
template <class Check>
platform::validator::TagRuleFn TextRule(std::string_view debugFormat, Check check) {
  // The closure keeps a view of the format, not a copy, so the format text must outlive the rule;
  // the callers here pass string literals. The check itself is copied in.
  return [debugFormat, check](const FieldLevel& field) {
    const std::optional<std::string_view> text = Text(field);
    if (!text) {
      return false;
    }
    // An empty format turns the debug line off, as for createDefaultHostEndpoint, IP:port and
    // reachableBy.
    if (!debugFormat.empty() && log::IsLevelEnabled(log::Level::kDebug)) {
      log::Debugf(log::FormatString(debugFormat), stdx::gofmt::ExcerptOf{*text});
    }
    return check(*text);
  };
}

// Logs the value's text at debug level; the text is made only when debug lines are written.
void DebugValue(std::string_view format, const Value& value) {
  if (log::IsLevelEnabled(log::Level::kDebug)) {
    const std::string text = value.Text();
    log::Debugf(log::FormatString(format), stdx::gofmt::ExcerptOf{text});
  }
}

// Succeeds when the pattern is found anywhere in the text, so a pattern used here must carry its
// own ^ and $ to bind the whole text.
bool Matches(std::string_view text, const RE2& pattern) { return RE2::PartialMatch(text, pattern); }

// Ties the pattern to both ends of the text whether or not it has anchors; containerID depends on
// this.
bool MatchesWhole(std::string_view text, const RE2& pattern) { return RE2::FullMatch(text, pattern); }

// Every element of a list of texts passes check; anything else fails.
template <class Check>
bool EachText(const Value& list, Check check) {
  // The element type is tested before the loop, so an empty list of texts passes while an empty
  // list of another type fails. The kind comes first because elem() is asked of lists only.
  if (list.Kind() != Kind::kList || list.Type().elem().kind != Kind::kString) {
    return false;
  }
  for (size_t i = 0; i < list.Len(); ++i) {
    if (!check(list.Index(i).String())) {
      return false;
    }
  }
  return true;
}

// Looks at the map's value type and not its key type; the rules that use it then take each key as
// text from ForEachEntry.
bool IsTextMap(const Value& value) {
  return value.Kind() == Kind::kMap && value.Type().elem().kind == Kind::kString;
}

// A number field (or a text) in decimal, for the prefix-length patterns.
std::optional<std::string> Decimal(const Value& value) {
  // The sign is kept, so -1 becomes "-1" and is left to the pattern to refuse. A text is passed on
  // unchanged, without checking that it is a number; any other kind yields nothing and fails the
  // rule.
  switch (value.Kind()) {
    case Kind::kInt:
      return std::to_string(value.Int());
    case Kind::kUint:
      return std::to_string(value.Uint());
    case Kind::kString:
      return std::string(value.String());
    default:
      return std::nullopt;
  }
}

// The rule holds the pattern by reference, so the pattern must live as long as the rule does.
// Matching is partial, which leaves the range limits entirely to the anchored pattern.
platform::validator::TagRuleFn PrefixLengthRule(std::string_view debugFormat, const RE2& pattern) {
  return [debugFormat, &pattern](const FieldLevel& field) {
    const std::optional<std::string> decimal = Decimal(field.Field());
    if (!decimal) {
      return false;
    }
    log::Debugf(log::FormatString(debugFormat), stdx::gofmt::ExcerptOf{*decimal});
    return Matches(*decimal, pattern);
  };
}

bool IsSelector(std::string_view text) {
  // One parser per thread, so that concurrent validations do not queue on a shared one.
  thread_local selector::Parser parser = selector::Parser::New();
  // The parser's reason goes to the debug log and no further, since a tag rule can answer only yes
  // or no.
  Result<void> valid = parser.Validate(text, kSelectorDepthLimit);
  if (!valid) {
    log::Debugf("Selector %q was invalid: %v", stdx::gofmt::ExcerptOf{text}, valid.error());
    return false;
  }
  return true;
}

bool IsKeyValueList(std::string_view text, const RE2& pattern) {
  // Trimming serves this blank test alone. The pieces below keep their spaces, so the pattern has
  // to allow them: " a=b, c=" passes.
  if (stdx::gofmt::TrimSpace(text).empty()) {
    return true;
  }
  size_t start = 0;
  // The bound includes text.size() so that the piece after the last comma is looked at, even when
  // empty. For "a=b,c" the first comma is at 3, giving "a=b" and start 4; then find returns npos,
  // min turns it into 5, the piece is "c", and start 6 ends the loop.
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view piece = text.substr(start, comma - start);
    start = comma + 1;
    // Empty pieces are skipped, so doubled and trailing commas as in "a=b,,c=d," are accepted.
    if (!piece.empty() && !Matches(piece, pattern)) {
      return false;
    }
  }
  return true;
}

// The length is checked on the decoded bytes: 44 base64 characters with one "=" at the end give 33
// - 1 = 32 bytes, while two "=" give 31 and fail. The result is tested before it is dereferenced.
bool IsWireguardKey(std::string_view text) {
  Result<std::string> key = stdx::hash::Base64Decode(text);
  return key && key->size() == 32;
}

bool IsRegexp(std::string_view text) {
  RE2::Options options;
  // RE2 would otherwise write an error to its log for each bad pattern, which here is ordinary
  // input to be answered with false.
  options.set_log_errors(false);
  const RE2 compiled(text, options);
  return compiled.ok();
}

bool IsIPVersion(std::string_view text, int version) {
  const std::optional<net::IP> ip = net::ParseIP(text);
  return ip && ip->Version() == version;
}

}  // namespace

// Builds a fresh list on each call. The closures refer to the object GetPatterns returns, not to
// the local p, so that object must outlive every rule handed out.
std::vector<NamedTagRule> TagRules() {
  const Patterns& p = GetPatterns();
  std::vector<NamedTagRule> rules;
  const auto add = [&](std::string_view name, platform::validator::TagRuleFn fn,
                       platform::validator::TagRuleOptions options = {}) {
    rules.push_back({name, std::move(fn), options});
  };
  add("createDefaultHostEndpoint",
      TextRule("", [](std::string_view t) { return t == "Enabled" || t == "Disabled"; }));
  add("ipType", TextRule("Validate IPType: %s", [&p](std::string_view t) { return Matches(t, p.addressType); }));
  // The lone asterisk is let through before the pattern, which refuses asterisks: "*" passes but
  // "eth*" does not.
  add("interface", TextRule("Validate interface: %s",
                            [&p](std::string_view t) { return t == "*" || Matches(t, p.interfaceName); }));
  add("bgpFilterInterface", TextRule("Validate BGPFilter rule interface: %s", [&p](std::string_view t) {
        return t == "*" || Matches(t, p.wildcardInterface);
      }));
  add("bgpFilterPrefixLengthV4", PrefixLengthRule("Validate BGPFilter PrefixLength v4: %s", p.prefixLengthV4));
  add("bgpFilterPrefixLengthV6", PrefixLengthRule("Validate BGPFilter PrefixLength v6: %s", p.prefixLengthV6));
  // Uses the same pattern as bgpFilterInterface but turns the lone asterisk away first: "eth*" and
  // "*eth" pass, "*" fails.
  add("ignoredInterface", TextRule("Validate ignored interface name: %s", [&p](std::string_view t) {
        return t != "*" && Matches(t, p.wildcardInterface);
      }));
  add("name", TextRule("Validate name: %s", [&p](std::string_view t) { return Matches(t, p.dottedName); }));
  add("containerID",
      TextRule("Validate containerID: %s", [&p](std::string_view t) { return MatchesWhole(t, p.containerID); }));
  add("selector", TextRule("Validate selector: %s", IsSelector));
  add("labels", [](const FieldLevel& field) {
    const Value labels = field.Field();
    if (!IsTextMap(labels)) {
      return false;
    }
    bool valid = true;
    // The visit is not cut short at a bad entry; valid simply stays false and the short circuit
    // skips the remaining checks. An empty result from a k8s check means it had no complaint.
    labels.ForEachEntry([&](std::string_view key, const Value& value) {
      valid = valid && k8s::IsQualifiedName(key).empty() && k8s::IsValidLabelValue(value.String()).empty();
    });
    return valid;
  });
  add("bpfLogFilters", [&p](const FieldLevel& field) {
    const Value filters = field.Field();
    if (!IsTextMap(filters)) {
      return false;
    }
    DebugValue("Validate Tovak BPF log level: %s", filters);
    bool valid = true;
    // Keys alone are checked, as interface names; the values may be any text.
    filters.ForEachEntry(
        [&](std::string_view key, const Value&) { valid = valid && Matches(key, p.interfaceName); });
    return valid;
  });
  add("portName", TextRule("Validate port name: %s",
                           [](std::string_view t) { return !t.empty() && k8s::IsValidPortName(t).empty(); }));
  add(
      "mustBeNil",
      [](const FieldLevel& field) {
        if (log::IsLevelEnabled(log::Level::kDebug)) {
          log::WithField("field", stdx::gofmt::Excerpt(field.Field().Text())).Debug("Validate field must be nil");
        }
        // Asks for absence, not emptiness, so a present empty string or list fails. That is why
        // the rule is registered with callWhenAbsent.
        return field.IsAbsent();
      },
      {.callWhenAbsent = true});
  add("mustBeFalse", [](const FieldLevel& field) {
    if (log::IsLevelEnabled(log::Level::kDebug)) {
      log::WithField("field", stdx::gofmt::Excerpt(field.Field().Text())).Debug("Validate field must be false");
    }
    // The kind is tested before Bool() is read, so a field that is no bool fails.
    return field.Field().Kind() == Kind::kBool && !field.Field().Bool();
  });
  add("ifaceFilter",
      TextRule("Validate Interface Filter : %s", [&p](std::string_view t) { return Matches(t, p.interfaceFilter); }));
  // Unlike the interface rule, this makes no exception for "*", so a list holding it fails.
  add("interfaceSlice", [&p](const FieldLevel& field) {
    DebugValue("Validate Interface Slice : %v", field.Field());
    return EachText(field.Field(), [&p](std::string_view t) { return Matches(t, p.interfaceName); });
  });
  add("ifaceFilterSlice", [&p](const FieldLevel& field) {
    DebugValue("Validate Interface Filter Slice : %v", field.Field());
    return EachText(field.Field(), [&p](std::string_view t) { return Matches(t, p.interfaceFilter); });
  });
  add("mac", TextRule("Validate MAC Address: %s", [](std::string_view t) { return bool(ValidateMAC(t)); }));
  add("keyValueList",
      TextRule("Validate KeyValueList: %s", [&p](std::string_view t) { return IsKeyValueList(t, p.keyValue); }));
  add("prometheusHost",
      TextRule("Validate prometheusHost: %s", [&p](std::string_view t) { return Matches(t, p.metricsHost); }));
  add("regexp", TextRule("Validate regexp: %s", IsRegexp));
  add("wireguardPublicKey", TextRule("Validate Wireguard public-key %s", IsWireguardKey));
  add("IP:port", TextRule("", [](std::string_view t) { return ProcessIPPort(t).has_value(); }));
  add("reachableBy", TextRule("", [](std::string_view t) {
        // An empty text passes here, which the ipv4 and ipv6 rules refuse.
        if (t.empty() || net::ParseIP(t)) {
          return true;
        }
        log::Debug("ReachableBy value is invalid address");
        return false;
      }));
  add("netv4", TextRule("Validate IPv4 network: %s", [](std::string_view t) { return bool(ValidateIPv4Network(t)); }));
  add("netv6", TextRule("Validate IPv6 network: %s", [](std::string_view t) { return bool(ValidateIPv6Network(t)); }));
  // An empty text passes net and cidr, because ParseNetwork accepts it, but fails the four rules
  // bound to one IP version.
  add("net", TextRule("Validate IP network: %s", [](std::string_view t) {
        Result<net::ParsedCIDR> parsed = ParseNetwork(t);
        return parsed && IsStrictlyMasked(*parsed);
      }));
  add("ipv4", TextRule("Validate IPv4: %s", [](std::string_view t) { return IsIPVersion(t, 4); }));
  add("ipv6", TextRule("Validate IPv6: %s", [](std::string_view t) { return IsIPVersion(t, 6); }));
  add("cidrv4", TextRule("Validate IPv4 network: %s", [](std::string_view t) { return bool(ValidateCIDRv4(t)); }));
  add("cidrv6", TextRule("Validate IPv6 network: %s", [](std::string_view t) { return bool(ValidateCIDRv6(t)); }));
  add("cidr", TextRule("Validate IP network: %s", [](std::string_view t) { return bool(ParseNetwork(t)); }));
  add("cidrs", [](const FieldLevel& field) {
    DebugValue("Validate IP CIDRs: %s", field.Field());
    // Elements are judged as by the cidr rule, so an empty text inside the list passes as well.
    return EachText(field.Field(), [](std::string_view t) { return bool(ParseNetwork(t)); });
  });
  return rules;
}

}  // namespace nerova::validator::v3::internal
