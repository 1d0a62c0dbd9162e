// platform/validator/validator.cc: rule registration and the walk over an object.

#include "platform/validator/validator.h"

#include "lib/std/errors/panic.h"
#include "platform/validator/builtin_rules_internal.h"
#include "platform/validator/tags_internal.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace nerova::platform::validator {
namespace internal {

// Where the walk is, kept on the stack; names are put together only when a failure is reported.
struct PathNode {
  enum class Step : uint8_t { kRoot, kField, kIndex, kKey };

  // Points into the stack frame of an enclosing call, so a node is good only while that call runs;
  // failures copy the text out.
  const PathNode* parent = nullptr;
  Step step = Step::kRoot;
  // The record type's name (kRoot), the field name (kField) or the map key (kKey).
  std::string_view name = {};
  size_t index = 0;
};

namespace {

void AppendSuffix(std::string& out, const PathNode& node) {
  if (node.step == PathNode::Step::kIndex) {
    out += fmt::format("[{}]", node.index);
  } else {
    out += '[';
    out += node.name;
    out += ']';
  }
}

// The last field name with the indexes and keys below it: "Nets[1]".
std::string FieldNameOf(const PathNode& node) {
  // Climbing meets the innermost step first, so the suffixes are written in reverse: key a under
  // index 1 under Nets gives Nets[1][a].
  std::vector<const PathNode*> suffixes;
  const PathNode* at = &node;
  while (at != nullptr && (at->step == PathNode::Step::kIndex || at->step == PathNode::Step::kKey)) {
    suffixes.push_back(at);
    at = at->parent;
  }
  std::string out = at != nullptr && at->step == PathNode::Step::kField ? std::string(at->name) : std::string();
  for (auto it = suffixes.rbegin(); it != suffixes.rend(); ++it) {
    AppendSuffix(out, **it);
  }
  return out;
}

// Drops indexes and keys, so Nets[1] gives Nets; empty when no field lies above, as at the root.
std::string_view StructFieldNameOf(const PathNode& node) {
  const PathNode* at = &node;
  while (at != nullptr && at->step != PathNode::Step::kField) {
    at = at->parent;
  }
  return at == nullptr ? std::string_view() : at->name;
}

// "GlobalNetworkSet.Spec.Nets[1]".
std::string PathOf(const PathNode& node) {
  std::vector<const PathNode*> nodes;
  for (const PathNode* at = &node; at != nullptr; at = at->parent) {
    nodes.push_back(at);
  }
  std::string out;
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    const PathNode& n = **it;
    switch (n.step) {
      case PathNode::Step::kRoot:
        out += n.name;
        break;
      case PathNode::Step::kField:
        if (!out.empty()) {
          out += '.';
        }
        out += n.name;
        break;
      case PathNode::Step::kIndex:
      case PathNode::Step::kKey:
        AppendSuffix(out, n);
        break;
    }
  }
  return out;
}

}  // namespace

// One validation pass. Record hands each field to Field, which follows references and then applies
// the tag rules or, for a nested record, goes through RecordField back to Record; Dive sends list
// elements and map values back into Field. Failures from tag rules and struct rules gather in the
// caller's vector in the order met, and the walk goes on after them.
class Walk {
 public:
  Walk(const Validator& validator, std::vector<FieldError>& errors) : validator_(validator), errors_(errors) {}

  // The record's fields in order, then the struct rule of its type.
  void Record(const Value& record, const PathNode& path) {
    for (size_t i = 0; i < record.NumFields(); ++i) {
      const FieldInfo& field = record.FieldAt(i);
      const PathNode node{.parent = &path, .step = PathNode::Step::kField, .name = field.name};
      Field(record, record.FieldValue(i), field.chain.get(), node);
    }
    // Runs even when fields have failed, so a struct rule cannot assume its fields passed their
    // tags.
    StructRule(record, path);
  }

 private:
  // element: a list element or map value reached under dive.
  void Field(const Value& parent, Value value, const TagChain* chain, const PathNode& path, bool element = false) {
    if (chain != nullptr && chain->skip) {
      return;
    }
    // Remembers that a reference was present: the value then counts as given, so required passes
    // on an optional int holding 0 but fails on a plain int 0.
    bool viaReference = false;
    while (value.Kind() == Kind::kReference) {
      if (!value.IsPresent()) {
        Absent(parent, value, chain, path);
        return;
      }
      value = value.Deref();
      viaReference = true;
    }
    if (value.Kind() == Kind::kRecord) {
      RecordField(value, element && !viaReference, chain, path);
      return;
    }
    if (chain == nullptr) {
      return;
    }
    const bool nilContainer = (value.Kind() == Kind::kList || value.Kind() == Kind::kMap) && value.IsNil();
    // Steps run in the order written and the first failure ends the field, dive included, so a
    // field's own steps add at most one failure.
    for (const TagStep& step : chain->steps) {
      if (step.id == kOmitEmptyRule) {
        // Ends the field as passed, skipping later rules and the dive: with omitempty,cidr an
        // empty plain string never reaches cidr, whereas an optional holding an empty string does.
        if (!viaReference && value.IsZero()) {
          return;
        }
        continue;
      }
      if (step.id == kRequiredRule) {
        if (!viaReference && value.IsZero()) {
          Fail(step, value, path);
          return;
        }
        continue;
      }
      const FieldLevel level(value, nilContainer, parent, step, path);
      if (!Rule(step, path).fn(level)) {
        Fail(step, value, path);
        return;
      }
    }
    if (chain->dive != nullptr) {
      Dive(parent, value, *chain->dive, path);
    }
  }

  // A record reached as a field, element or map value: walked; of its tags only the walk-control
  // ones act, and, for an element held by value, omitempty first skips one that is wholly zero.
  void RecordField(const Value& record, bool elementByValue, const TagChain* chain, const PathNode& path) {
    if (chain != nullptr) {
      if (chain->noStructLevel) {
        return;
      }
      if (elementByValue && !chain->steps.empty() && chain->steps.front().id == kOmitEmptyRule && record.IsZero()) {
        return;
      }
      if (chain->structOnly) {
        StructRule(record, path);
        return;
      }
    }
    Record(record, path);
  }

  // Elements keep the record that holds the container as their parent, and the chain may carry a
  // dive of its own for lists within lists. An empty container runs no element rules.
  void Dive(const Value& parent, const Value& container, const TagChain& chain, const PathNode& path) {
    if (container.Kind() == Kind::kList) {
      for (size_t i = 0; i < container.Len(); ++i) {
        const PathNode node{.parent = &path, .step = PathNode::Step::kIndex, .index = i};
        Field(parent, container.Index(i), &chain, node, true);
      }
      return;
    }
    if (container.Kind() == Kind::kMap) {
      container.ForEachEntry([&](std::string_view key, const Value& v) {
        const PathNode node{.parent = &path, .step = PathNode::Step::kKey, .name = key};
        Field(parent, v, &chain, node, true);
      });
      return;
    }
    // Only scalars get here, since Field hands records to RecordField, where a dive is ignored.
    // The rules before the dive must pass first, so an omitted empty value does not raise this.
    throw Panic(fmt::format("dive on field '{}', which is no list or map", FieldNameOf(path)));
  }

  // An absent reference: omitempty passes it, required fails it, a rule registered for absent
  // values is asked, any other rule fails (it has no value to look at).
  void Absent(const Value& parent, const Value& reference, const TagChain* chain, const PathNode& path) {
    if (chain == nullptr) {
      return;
    }
    // Order decides: omitempty,cidr passes an absent value, while cidr,omitempty fails at cidr
    // unless that rule is registered for absent values and accepts this one. A chain holding only
    // a dive passes.
    for (const TagStep& step : chain->steps) {
      if (step.id == kOmitEmptyRule) {
        return;
      }
      if (step.id == kRequiredRule) {
        Fail(step, reference, path);
        return;
      }
      const Validator::TagRule& rule = Rule(step, path);
      if (!rule.options.callWhenAbsent || !rule.fn(FieldLevel(reference, true, parent, step, path))) {
        Fail(step, reference, path);
        return;
      }
    }
  }

  const Validator::TagRule& Rule(const TagStep& step, const PathNode& path) const {
    // An unregistered name is found out here, when its step is reached, so an omitempty or an
    // earlier failure in the same chain can hide it.
    const Validator::TagRule* rule = validator_.FindRule(step.id);
    if (rule == nullptr) {
      throw Panic(fmt::format("Undefined validation function '{}' on field '{}'", step.name, FieldNameOf(path)));
    }
    return *rule;
  }

  void StructRule(const Value& record, const PathNode& path) {
    const auto it = validator_.structRules_.find(&record.Type());
    if (it == validator_.structRules_.end()) {
      return;
    }
    StructLevel level(record, path, errors_);
    it->second(level, record.Address());
  }

  void Fail(const TagStep& step, const Value& value, const PathNode& path) {
    // The value is copied so that the failure can outlive the validated object. For oneof=Enabled
    // Disabled, tag is oneof and actualTag the whole text.
    errors_.push_back(FieldError{.field = FieldNameOf(path),
                                 .structField = std::string(StructFieldNameOf(path)),
                                 .path = PathOf(path),
                                 .tag = step.name,
                                 .actualTag = step.tag,
                                 .param = step.param,
                                 .value = OwnedValue(value)});
  }

  const Validator& validator_;
  std::vector<FieldError>& errors_;
};

}  // namespace internal

std::string_view FieldLevel::Param() const { return step_.param; }

std::string_view FieldLevel::StructFieldName() const { return internal::StructFieldNameOf(path_); }

std::string FieldLevel::FieldName() const { return internal::FieldNameOf(path_); }

void StructLevel::ReportValue(OwnedValue value, std::string_view fieldName, std::string_view tag) {
  // The name is taken as given and appended to the record's path: reporting CIDR on a record at
  // Pool.Spec gives Pool.Spec.CIDR.
  std::string path = internal::PathOf(path_);
  path += '.';
  path += fieldName;
  errors_.push_back(FieldError{.field = std::string(fieldName),
                               .structField = std::string(fieldName),
                               .path = std::move(path),
                               .tag = std::string(tag),
                               .actualTag = std::string(tag),
                               .param = {},
                               .value = std::move(value)});
}

std::string InvalidValidationError::Message() const {
  if (type_.empty()) {
    return "validator: (nil)";
  }
  return "validator: cannot validate a value of kind " + type_ + ", only records";
}

Validator::Validator() { internal::RegisterBuiltinRules(*this); }

Result<void> Validator::RegisterTagRule(std::string_view name, TagRuleFn rule, TagRuleOptions options) {
  // Words with a meaning of their own in tags; a rule stored under one would not be asked. Commas
  // and equals signs separate rules and parameters, so a name holding one could not be written in
  // a tag.
  static constexpr std::array<std::string_view, 6> kReserved = {"omitempty",  "required",      "dive",
                                                                 "structonly", "nostructlevel", "-"};
  if (name.empty() || name.find_first_of(",=") != std::string_view::npos ||
      std::find(kReserved.begin(), kReserved.end(), name) != kReserved.end() || !rule) {
    return Error::New(fmt::format("cannot register a tag rule named '{}'", name));
  }
  const internal::RuleId id = internal::InternRule(name);
  // Numbers are shared by the whole process, so this table can have gaps: number 40 in a table of
  // 12 grows it to 41, leaving 12 to 39 as empty entries. Registering a name again replaces its
  // rule.
  if (rules_.size() <= id) {
    rules_.resize(id + 1);
  }
  rules_[id] = TagRule{.fn = std::move(rule), .options = options};
  return Ok();
}

void Validator::RegisterStructRuleFor(const TypeInfo& type, std::function<void(StructLevel&, const void*)> rule) {
  // One rule per type, the last registered winning; Walk::StructRule looks it up by the same
  // address.
  structRules_[&type] = std::move(rule);
}

Result<std::vector<FieldError>> Validator::ValidateValue(Value object) const {
  // An error means the object could not be walked at all; broken rules come back as a successful
  // result whose list is not empty.
  if (!object.IsValid()) {
    return Error::Make<InvalidValidationError>("");
  }
  object = object.Indirect();
  if (object.Kind() == Kind::kReference) {
    return Error::Make<InvalidValidationError>("");
  }
  if (object.Kind() != Kind::kRecord) {
    // Indexed by Kind, so the order must follow the enum: a list is number 6 and reads slice. The
    // entries ptr and struct are never picked here, but ptr keeps the later places right.
    static constexpr std::array<std::string_view, 9> kKinds = {"bool", "int",     "uint", "float", "string",
                                                               "ptr",  "slice",   "map",  "struct"};
    return Error::Make<InvalidValidationError>(std::string(kKinds[static_cast<size_t>(object.Kind())]));
  }
  std::vector<FieldError> errors;
  const internal::PathNode root{.name = object.Type().name};
  internal::Walk(*this, errors).Record(object, root);
  return errors;
}

}  // namespace nerova::platform::validator
