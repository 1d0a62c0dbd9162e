// lib/validator/v3/validator.cc: Validate, its instance and the mapping of failures to fields.

#include "lib/validator/v3/validator.h"

#include "lib/std/errors/panic.h"
#include "lib/std/gofmt/excerpt.h"
#include "lib/validator/v3/rules_internal.h"
#include "lib/validator/v3/schema_internal.h"
#include "platform/log/log.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <utility>

namespace nerova::validator::v3 {

namespace log = platform::log;
using platform::validator::FieldError;
using platform::validator::InvalidValidationError;
using platform::validator::Validator;
using platform::validator::Value;

namespace internal {
namespace {

// A value that holds nothing becomes an empty AnyValue. Otherwise the held object goes on together
// with its printer, so the error can show it without this code knowing its type.
errors::AnyValue ToAnyValue(const platform::validator::OwnedValue& value) {
  if (!value.HasValue()) {
    return {};
  }
  return errors::AnyValue::Erased(value.Held(), value.HeldPrinter());
}

// Turns one schema finding into an error field. A path that is empty or "<nil>" names no field, so
// the kind stands in: path "<nil>" with body "Required value" on a GlobalNetworkSet gives the name
// GlobalNetworkSet. The detail is preferred as reason and the body fills in when it is empty.
errors::ErroredField SchemaField(const SchemaFinding& finding, std::string_view kind) {
  const bool noPath = finding.path.empty() || finding.path == "<nil>";
  return {.name = noPath ? std::string(kind) : finding.path,
          .value = {},
          .reason = finding.detail.empty() ? finding.body : finding.detail};
}

}  // namespace

// Builds a separate validator on each call, so a caller may add rules to its own without touching
// the shared one. A tag rule that fails to register is a panic, not an error to handle.
std::unique_ptr<Validator> NewValidator() {
  auto validator = std::make_unique<Validator>();
  for (NamedTagRule& rule : TagRules()) {
    Result<void> registered = validator->RegisterTagRule(rule.name, std::move(rule.fn), rule.options);
    if (!registered) {
      log::Panicf("Failed to register validator %q", rule.name);
    }
  }
  RegisterStructRules(*validator);
  return validator;
}

// The static is initialized once even when several threads make the first call, and it is handed
// out const so that callers cannot register rules on it.
const Validator& Instance() {
  static const Validator* instance = NewValidator().release();  // never destroyed: used until exit
  return *instance;
}

// Gathers field failures first and schema findings after them, so the order of the reported fields
// is fixed. A null mutableObject skips the schema layer.
Result<void> ValidateWith(const Validator& validator, Value object, void* mutableObject, std::string_view kind) {
  std::vector<errors::ErroredField> fields;
  Result<std::vector<FieldError>> failures = validator.ValidateValue(object);
  if (!failures) {
    // The object could not be examined at all: a plain string is named by its type, an empty Value
    // as "object".
    const auto* invalid = errors::As<InvalidValidationError>(failures.error());
    const std::string name = invalid != nullptr && !invalid->Type().empty() ? invalid->Type() : "object";
    fields.push_back({.name = name, .value = {}, .reason = failures.error().Message()});
    return Error::Make<errors::ErrorValidation>(std::move(fields));
  }
  fields.reserve(failures->size());
  for (const FieldError& failure : *failures) {
    fields.push_back({.name = failure.field,
                      .value = ToAnyValue(failure.value),
                      .reason = ExtractReason(failure.tag, failure.field)});
  }
  // Holding the shared pointer keeps the registry alive through the loop even if another thread
  // switches the layer off. Defaults written here come after the field rules, which do not see
  // them in this call.
  if (mutableObject != nullptr) {
    if (const std::shared_ptr<const SchemaRegistry> registry = CurrentSchemaRegistry()) {
      for (const SchemaFinding& finding : registry->DefaultAndValidate(kind, mutableObject, object.Type())) {
        fields.push_back(SchemaField(finding, kind));
      }
    }
  }
  if (fields.empty()) {
    return Ok();
  }
  return Error::Make<errors::ErrorValidation>(std::move(fields));
}

Result<void> Validate(Value object, void* mutableObject, std::string_view kind) {
  return ValidateWith(Instance(), object, mutableObject, kind);
}

}  // namespace internal

std::string ExtractReason(std::string_view tag, std::string_view field) {
  // The comparison is case-sensitive. A tag holding the prefix loses it, while the sentence built
  // below carries it.
  if (tag.starts_with(kReasonPrefix)) {
    return std::string(tag.substr(kReasonPrefix.size()));
  }
  return fmt::format("{}failed to validate Field: {} because of Tag: {} ", kReasonPrefix, field, tag);
}

// The pattern is compiled once, here, and copies of the returned function share the result, since
// an RE2 cannot be copied.
platform::validator::TagRuleFn RegexValidator(std::string fieldName, std::string_view pattern) {
  RE2::Options options;
  // RE2's own logging is off because a bad pattern is reported through the Panic below.
  options.set_log_errors(false);
  auto compiled = std::make_shared<const RE2>(pattern, options);
  if (!compiled->ok()) {
    throw Panic(fmt::format("pattern {} of {} does not compile: {}", pattern, fieldName, compiled->error()));
  }
  return [fieldName = std::move(fieldName), compiled](const platform::validator::FieldLevel& field) {
    const Value value = field.Field();
    // A field that is not a string fails the rule and never reaches the match.
    if (value.Kind() != platform::validator::Kind::kString) {
      return false;
    }
    log::Debugf("Validate %s: %s", fieldName, stdx::gofmt::ExcerptOf{value.String()});
    return RE2::PartialMatch(value.String(), *compiled);
  };
}

}  // namespace nerova::validator::v3
