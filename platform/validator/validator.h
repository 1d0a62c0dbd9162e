#pragma once
// platform/validator/validator.h: the struct-tag validator: rules named in each record field's
// validation tag, rules per record type, and a walk over a whole object.
//
//   Validator     one instance: built-in rules, tag rules and struct rules registered at start-up
//   FieldLevel    what a tag rule sees: the field's value, its parameter, its record
//   StructLevel   what a struct rule sees: the record, and a way to report findings
//   FieldError    one failure: field name, record field name, rule, parameter, value
//
//   Validator v;
//   NEROVA_CHECK(v.RegisterTagRule("even", [](const FieldLevel& f) { return f.Field().Int() % 2 == 0; }));
//   v.RegisterStructRule<PoolSpec>([](StructLevel& s, const PoolSpec& spec) {
//     if (spec.cidr.empty()) s.ReportError(spec.cidr, "CIDR", "Reason: must be set");
//   });
//   NEROVA_TRY(std::vector<FieldError> failures, v.Validate(pool));
//
// The walk. Fields are visited in declaration order, depth first. A field of record type (or a
// present reference to one) is always walked: its fields, then the struct rule of its type; the
// field's own tag rules are not run there, only the walk-control tags "-" (skip the field),
// "structonly" (only the struct rule) and "nostructlevel" (neither). Lists and maps are walked
// element by element only under "dive"; an element or map value that is a record is walked like a
// record field, except that "dive,omitempty" skips one that is wholly zero. The outermost
// record's struct rule runs last. Tags are rules separated by ",",
// applied left to right; the first failing rule ends the field's checks with one FieldError.
//
// Built-in rules:
//   omitempty   a zero field (false, 0, "", an absent reference, a nil list or map) skips the
//               rest; a present reference is followed and the rest applies to its value
//   required    the field is not zero; for a reference only presence counts
//   dive        the rules after it apply to every list element or map value
//   oneof=w ... a text equal to one of the blank-separated words; a number equal to one of them
//   gt, gte, lt, lte =n   numbers against n (compared without overflow: lte=4294967295 and
//               gte=-1 hold for every integer width); texts by their count of UTF-8 characters;
//               lists and maps by their length
//   unique      no two list elements (map values) are equal
//   ip          an IPv4 or IPv6 address text
// Any other rule on an absent reference fails, unless it was registered to run on absent values.
//
// Registration happens before the first Validate and never afterwards; then Validate may be
// called from any number of threads at once (it keeps its state on the caller's stack). A tag
// naming a rule this instance does not have, or a built-in rule given a field or parameter it
// cannot handle, is a programming error: Validate throws Panic.

#include "lib/std/errors/errors.h"
#include "platform/validator/type_info.h"

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::validator {

namespace internal {
struct TagStep;
struct PathNode;
class Walk;
}  // namespace internal

/// One failure, in the order found.
struct FieldError {
  /// The record field name with each list index or map key in brackets ("Nets[1]"); for a
  /// struct rule's finding the field name it reported.
  std::string field;
  /// The record field name alone ("Nets"); for a struct rule's finding the name it reported.
  std::string structField;
  /// The path from the outermost record ("GlobalNetworkSet.Spec.Nets[1]").
  std::string path;
  /// The rule's name without its parameter ("oneof"); for a struct rule's finding the tag it
  /// reported.
  std::string tag;
  /// The rule as written ("oneof=Enabled Disabled").
  std::string actualTag;
  std::string param;
  /// A copy of the failing value (the element, for a list element).
  OwnedValue value;
};

/// What a tag rule is given. Valid only during the rule's call.
class FieldLevel {
 public:
  /// The field's value, a present reference followed. For a rule registered to run on absent
  /// values and called on an absent reference, the reference itself.
  Value Field() const { return field_; }
  /// Whether the field as declared is absent: an absent reference, or a nil list or map.
  bool IsAbsent() const { return absent_; }
  /// The record holding the field (for a list element, the record holding the list).
  Value Parent() const { return parent_; }
  /// The rule's parameter ("" when none).
  std::string_view Param() const;
  /// The field's record field name alone ("Nets").
  std::string_view StructFieldName() const;
  /// The record field name with list indexes and map keys ("Nets[1]").
  std::string FieldName() const;

 private:
  friend class internal::Walk;
  FieldLevel(Value field, bool absent, Value parent, const internal::TagStep& step, const internal::PathNode& path)
      : field_(field), absent_(absent), parent_(parent), step_(step), path_(path) {}

  Value field_;
  bool absent_;
  Value parent_;
  const internal::TagStep& step_;
  const internal::PathNode& path_;
};

/// What a struct rule is given. Valid only during the rule's call.
class StructLevel {
 public:
  /// The record the rule runs on.
  Value Current() const { return current_; }
  /// Reports a finding: value (copied), the field name to report it under (both field and
  /// structField of the FieldError) and the tag text.
  template <class T>
  void ReportError(const T& value, std::string_view fieldName, std::string_view tag) {
    ReportValue(OwnedValue::Of(value), fieldName, tag);
  }
  void ReportValue(OwnedValue value, std::string_view fieldName, std::string_view tag);

 private:
  friend class internal::Walk;
  StructLevel(Value current, const internal::PathNode& path, std::vector<FieldError>& errors)
      : current_(current), path_(path), errors_(errors) {}

  Value current_;
  const internal::PathNode& path_;
  std::vector<FieldError>& errors_;
};

/// The value given to Validate is no record (nor a present reference to one).
class InvalidValidationError : public stdx::errors::ErrorInfo {
 public:
  explicit InvalidValidationError(std::string type) : type_(std::move(type)) {}
  /// "validator: (nil)" for an absent value, else "validator: cannot validate a value of kind
  /// <kind>, only records".
  std::string Message() const override;
  /// The kind or type given ("" for an absent value).
  const std::string& Type() const { return type_; }

 private:
  std::string type_;
};

/// A tag rule: true when the field passes.
using TagRuleFn = std::function<bool(const FieldLevel&)>;

/// How a tag rule is called.
struct TagRuleOptions {
  /// Also called for an absent reference (with FieldLevel::IsAbsent() true) instead of failing.
  bool callWhenAbsent = false;
};

class Validator {
 public:
  /// An instance with the built-in rules.
  Validator();
  Validator(const Validator&) = delete;
  Validator& operator=(const Validator&) = delete;

  /// Registers a tag rule under name (replacing one of that name). Fails for an empty name, one
  /// holding "," or "=", and the names of the walk's own tags (omitempty, required, dive,
  /// structonly, nostructlevel, "-").
  Result<void> RegisterTagRule(std::string_view name, TagRuleFn rule, TagRuleOptions options = {});
  /// Registers the struct rule of record type T (replacing an earlier one).
  template <class T>
  void RegisterStructRule(std::function<void(StructLevel&, const T&)> rule) {
    RegisterStructRuleFor(TypeOf<T>(), [rule = std::move(rule)](StructLevel& s, const void* v) {
      rule(s, *static_cast<const T*>(v));
    });
  }
  void RegisterStructRuleFor(const TypeInfo& type, std::function<void(StructLevel&, const void*)> rule);

  /// Walks object (a record or a reference to one) and gives every failure in the order found,
  /// none when it passes; an InvalidValidationError when object is neither.
  template <class T>
  Result<std::vector<FieldError>> Validate(const T& object) const {
    return ValidateValue(Value::Of(object));
  }
  Result<std::vector<FieldError>> ValidateValue(Value object) const;

 private:
  friend class internal::Walk;
  struct TagRule {
    TagRuleFn fn;
    TagRuleOptions options;
  };

  const TagRule* FindRule(uint32_t id) const { return id < rules_.size() && rules_[id].fn ? &rules_[id] : nullptr; }

  std::vector<TagRule> rules_;
  absl::flat_hash_map<const TypeInfo*, std::function<void(StructLevel&, const void*)>> structRules_;
};

}  // namespace nerova::platform::validator
