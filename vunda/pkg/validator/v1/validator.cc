// vunda/pkg/validator/v1/validator.cc: the legacy instance, its patterns and tag rules, and
// Validate.

#include "vunda/pkg/validator/v1/validator.h"

#include "lib/errors/errors.h"
#include "lib/selector/parser.h"
#include "lib/selector/tokenizer.h"
#include "lib/std/gofmt/excerpt.h"
#include "lib/std/gofmt/quote.h"
#include "lib/std/errors/panic.h"
#include "lib/validator/v3/validator.h"
#include "platform/k8s/validation/validation.h"
#include "platform/log/log.h"
#include "vunda/pkg/validator/v1/rules_internal.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace nerova::vunda::pkg::validator::v1 {
namespace internal {
namespace {

namespace log = platform::log;
namespace pv = platform::validator;
using pv::FieldLevel;
using pv::Kind;

// Passed to the selector parser on each check, so that a selector nested too deeply is refused;
// 1000 nested parentheses still pass, 1001 do not.
constexpr int64_t kSelectorDepthLimit = 1000;

// RE2 would log a pattern that does not compile by itself; that is turned off because the Patterns
// constructor checks ok() and throws with the error text.
RE2::Options PatternOptions() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

// A rule on the field's text, logged at debug level first (when debugFormat is given); a field
// that is no text fails.
template <class Check>
pv::TagRuleFn TextRule(std::string_view debugFormat, Check check) {
  // debugFormat is captured as a view, so its text must outlive the rule; the callers pass string
  // literals.
  return [debugFormat, check](const FieldLevel& field) {
    const pv::Value value = field.Field();
    if (value.Kind() != Kind::kString) {
      return false;
    }
    if (!debugFormat.empty() && log::IsLevelEnabled(log::Level::kDebug)) {
      log::Debugf(log::FormatString(debugFormat), stdx::gofmt::ExcerptOf{value.String()});
    }
    return check(value.String());
  };
}

// PartialMatch is not anchored: a pattern without ^ and $ would accept text that merely contains a
// match. Without the multi-line flag, $ matches at the end of the text alone, so a trailing
// newline fails.
bool Matches(std::string_view text, const RE2& pattern) { return RE2::PartialMatch(text, pattern); }

bool IsSelector(std::string_view text) {
  // One parser per thread, so that concurrent validations do not queue on a shared one.
  thread_local selector::Parser parser = selector::Parser::New();
  Result<void> valid = parser.Validate(text, kSelectorDepthLimit);
  if (!valid) {
    if (log::IsLevelEnabled(log::Level::kDebug)) {
      log::Debugf("Selector %s was invalid: %v", stdx::gofmt::QuoteExcerpt(text), valid.error());
    }
    // The parser's error goes to the debug log only; the rule returns a bool, so the field is
    // reported with an empty reason.
    return false;
  }
  return true;
}

bool IsLabelMap(const FieldLevel& field, const Patterns& p) {
  const pv::Value labels = field.Field();
  if (labels.Kind() != Kind::kMap || labels.Type().elem().kind != Kind::kString) {
    return false;
  }
  if (log::IsLevelEnabled(log::Level::kDebug)) {
    log::Debugf("Validate labels: %s", stdx::gofmt::Excerpt(labels.Text()));
  }
  bool valid = true;
  labels.ForEachEntry([&](std::string_view key, const pv::Value& value) {
    // After the first bad entry valid stays false and the short circuit skips the checks for the
    // rest, though the walk goes on. An empty map passes.
    valid = valid && selector::ValidLabel(key) && Matches(value.String(), p.labelValue);
  });
  return valid;
}

void Register(pv::Validator& v, std::string_view name, pv::TagRuleFn rule) {
  if (!v.RegisterTagRule(name, std::move(rule))) {
    log::Panicf("Failed to register validator %q", name);
  }
}

// Registration is finished here, before Instance hands the object out as const, so validations can
// share it without a lock.
std::unique_ptr<pv::Validator> NewValidator() {
  auto validator = std::make_unique<pv::Validator>();
  RegisterTagRules(*validator);
  RegisterRecordRules(*validator);
  RegisterModelRules(*validator);
  return validator;
}

}  // namespace

// A label value may be empty and has at most 63 characters: 1 + 61 + 1. backendAction and ipIpMode
// end in an empty alternative, so empty text passes them, while action has none and needs one of
// its four words.
Patterns::Patterns()
    : labelValue("^[a-zA-Z0-9]?([a-zA-Z0-9_.-]{0,61}[a-zA-Z0-9])?$", PatternOptions()),
      name("^[a-zA-Z0-9_.-]{1,128}$", PatternOptions()),
      namespacedName("^[a-zA-Z0-9_./-]{1,128}$", PatternOptions()),
      interfaceName("^[a-zA-Z0-9_.-]{1,15}$", PatternOptions()),
      action("^(allow|deny|log|pass)$", PatternOptions()),
      backendAction("^(allow|deny|log|next-tier|)$", PatternOptions()),
      protocolName("^(tcp|udp|icmp|icmpv6|sctp|udplite)$", PatternOptions()),
      ipIpMode("^(always|cross-subnet|)$", PatternOptions()),
      linkLocalV4(net::MustParseCIDR("169.254.0.0/16")),
      linkLocalV6(net::MustParseCIDR("fe80::/10")) {
  // RE2 does not throw on a bad pattern, it only clears ok(). A new pattern must be added to this
  // list too, or a mistake in it would go unnoticed here.
  for (const RE2* re : {&labelValue, &name, &namespacedName, &interfaceName, &action, &backendAction, &protocolName,
                        &ipIpMode}) {
    if (!re->ok()) {
      throw Panic(fmt::format("pattern {} does not compile: {}", re->pattern(), re->error()));
    }
  }
}

// The returned reference stays valid for the whole process, which is why the tag rules may capture
// it by reference.
const Patterns& GetPatterns() {
  static const Patterns* patterns = new Patterns();  // never destroyed: validation may run during exit
  return *patterns;
}

void RegisterTagRules(pv::Validator& v) {
  const Patterns& p = GetPatterns();
  Register(v, "action", TextRule("Validate action: %s", [&p](std::string_view t) { return Matches(t, p.action); }));
  // The pattern has no * in its character class, so the wildcard needs its own comparison.
  Register(v, "interface", TextRule("Validate interface: %s", [&p](std::string_view t) {
             return t == "*" || Matches(t, p.interfaceName);
           }));
  Register(v, "backendAction",
           TextRule("Validate action: %s", [&p](std::string_view t) { return Matches(t, p.backendAction); }));
  Register(v, "name", TextRule("Validate name: %s", [&p](std::string_view t) { return Matches(t, p.name); }));
  Register(v, "namespacedName", TextRule("Validate namespacedName: %s",
                                         [&p](std::string_view t) { return Matches(t, p.namespacedName); }));
  Register(v, "selector", TextRule("Validate selector: %s", IsSelector));
  Register(v, "tag", TextRule("Validate tag: %s", [&p](std::string_view t) { return Matches(t, p.name); }));
  Register(v, "labels", [&p](const FieldLevel& field) { return IsLabelMap(field, p); });
  Register(v, "scopeglobalornode",
           TextRule("Validate scope: %v", [](std::string_view t) { return t == "global" || t == "node"; }));
  Register(v, "ipVersion", [](const FieldLevel& field) {
    const pv::Value value = field.Field();
    if (value.Kind() != Kind::kInt) {
      return false;
    }
    if (log::IsLevelEnabled(log::Level::kDebug)) {
      log::Debugf("Validate ip version: %d", value.Int());
    }
    return value.Int() == 4 || value.Int() == 6;
  });
  Register(v, "ipIpMode", TextRule("", [&p](std::string_view t) { return Matches(t, p.ipIpMode); }));
  Register(v, "policyType", TextRule("Validate policy type: %s",
                                     [](std::string_view t) { return t == "ingress" || t == "egress"; }));
  Register(v, "portName", TextRule("Validate port name: %s", [](std::string_view t) {
             return !t.empty() && platform::k8s::validation::IsValidPortName(t).empty();
           }));
  Register(v, "sourceAddress", ::nerova::validator::v3::RegexValidator("SourceAddress", "^(UseNodeIP|None)$"));
}

const pv::Validator& Instance() {
  static const pv::Validator* instance = NewValidator().release();  // never destroyed: used until exit
  return *instance;
}

// Two kinds of failure end in the same error type: a value that cannot be validated at all gives
// one field named after its type, and rule failures give one field each, in the order the
// validator lists them.
Result<void> Validate(pv::Value value) {
  std::vector<errors::ErroredField> fields;
  Result<std::vector<pv::FieldError>> failures = Instance().ValidateValue(value);
  if (!failures) {
    const auto* invalid = errors::As<pv::InvalidValidationError>(failures.error());
    // A null reference has no type name, so it is reported as "object"; a plain string is reported
    // as "string".
    const std::string name = invalid != nullptr && !invalid->Type().empty() ? invalid->Type() : "object";
    fields.push_back({.name = name, .value = {}, .reason = failures.error().Message()});
    return Error::Make<errors::ErrorValidation>(std::move(fields));
  }
  if (failures->empty()) {
    return Ok();
  }
  fields.reserve(failures->size());
  for (const pv::FieldError& failure : *failures) {
    const std::string_view tag = failure.tag;
    errors::AnyValue shown;
    if (failure.value.HasValue()) {
      shown = errors::AnyValue::Erased(failure.value.Held(), failure.value.HeldPrinter());
    }
    // A struct rule's reason travels in the tag behind kReasonPrefix, which is cut off here. A tag
    // without the prefix, such as action, is a rule's name and leaves the reason empty.
    fields.push_back({.name = failure.field,
                      .value = std::move(shown),
                      .reason = tag.starts_with(::nerova::validator::v3::kReasonPrefix)
                                    ? std::string(tag.substr(::nerova::validator::v3::kReasonPrefix.size()))
                                    : std::string()});
  }
  return Error::Make<errors::ErrorValidation>(std::move(fields));
}

}  // namespace internal
}  // namespace nerova::vunda::pkg::validator::v1
