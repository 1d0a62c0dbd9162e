// platform/cel/rules.cc: compiling a schema's rules and running them over an object.

#include "platform/cel/rules.h"

#include <fmt/format.h>

#include <algorithm>

namespace nerova::platform::cel {
namespace {

namespace field = k8s::field;

// An empty reason counts as invalid. An unknown one gives none, which Collect turns into a compile
// error instead of picking a type for it.
std::optional<field::ErrorType> ReasonType(std::string_view reason) {
  if (reason.empty() || reason == "FieldValueInvalid") return field::ErrorType::kInvalid;
  if (reason == "FieldValueForbidden") return field::ErrorType::kForbidden;
  if (reason == "FieldValueRequired") return field::ErrorType::kRequired;
  if (reason == "FieldValueDuplicate") return field::ErrorType::kDuplicate;
  return std::nullopt;
}

// An empty path is the root, so its members get no leading dot.
std::string Join(const std::string& path, std::string_view name) {
  return path.empty() ? std::string(name) : path + "." + std::string(name);
}

// Marks every node that has rules itself or below it; gives whether schema is such a node.
bool Mark(const crd::Schema& schema, const std::unordered_map<const crd::Schema*, std::vector<RuleSet::Rule>>& rules,
          std::unordered_set<const crd::Schema*>& marked) {
  bool below = rules.contains(&schema);
  for (const auto& [_, child] : schema.properties) {
    // The call stands left of || on purpose. With the operands swapped, the first child with rules
    // would short-circuit the rest, leaving later siblings unmarked and their rules never run.
    below = Mark(*child, rules, marked) || below;
  }
  if (schema.items) {
    below = Mark(*schema.items, rules, marked) || below;
  }
  if (schema.additionalProperties) {
    below = Mark(*schema.additionalProperties, rules, marked) || below;
  }
  if (below) {
    marked.insert(&schema);
  }
  return below;
}

// Compiles the rules of schema and of the nodes below it into out, keyed by node address. Nodes
// without rules get no entry, which lets Build tell from an empty map that there is nothing to
// check.
void Collect(const crd::Schema& schema, RuleSetOptions options, bool root,
             std::unordered_map<const crd::Schema*, std::vector<RuleSet::Rule>>& out) {
  if (!schema.validations.empty()) {
    std::vector<RuleSet::Rule>& rules = out[&schema];
    for (const crd::ValidationRule& v : schema.validations) {
      RuleSet::Rule rule{.text = v.rule, .message = v.message.empty() ? "failed rule: " + v.rule : v.message};
      const std::optional<field::ErrorType> type = ReasonType(v.reason);
      if (!type) {
        // The rule is kept without a program, so Walk reports it as an internal finding instead of
        // passing over it.
        rule.compileError = fmt::format("rule '{}': unknown reason '{}'", v.rule, v.reason);
      } else {
        rule.type = *type;
        // Only the top node can be a resource root; the recursive calls below pass false for root.
        Result<Program> program = Compile(v.rule, &schema, {.resourceRoot = root && options.resourceRoot});
        if (program) {
          rule.program = std::move(*program);
        } else {
          rule.compileError = program.error().Message();
        }
      }
      rules.push_back(std::move(rule));
    }
  }
  for (const auto& [_, child] : schema.properties) {
    Collect(*child, options, false, out);
  }
  if (schema.items) {
    Collect(*schema.items, options, false, out);
  }
  if (schema.additionalProperties) {
    Collect(*schema.additionalProperties, options, false, out);
  }
}

// Lists the rules by walking the schema, a node before its children, since the hash map has no
// order of its own.
void Order(const crd::Schema& schema, const std::unordered_map<const crd::Schema*, std::vector<RuleSet::Rule>>& rules,
           std::vector<const RuleSet::Rule*>& out) {
  if (const auto it = rules.find(&schema); it != rules.end()) {
    for (const RuleSet::Rule& rule : it->second) {
      // Points into the vectors of the map, so Collect must be finished: another push_back could
      // move the rules.
      out.push_back(&rule);
    }
  }
  for (const auto& [_, child] : schema.properties) {
    Order(*child, rules, out);
  }
  if (schema.items) {
    Order(*schema.items, rules, out);
  }
  if (schema.additionalProperties) {
    Order(*schema.additionalProperties, rules, out);
  }
}

}  // namespace

// The state of one pass over an object. Run descends schema and value together and hands each rule
// to Evaluate, which either runs it or, when listed is set, only records it.
struct RuleSet::Walk {
  const RuleSet& set;
  int64_t remaining;
  field::ErrorList out{};
  bool stopped = false;
  // When set, evaluations are listed here instead of run.
  std::vector<Evaluation>* listed = nullptr;

  // The path of the node being visited, as member names and list indexes; the text is made
  // only for a finding.
  struct Step {
    // A view of the member's name inside the visited object; empty for a list entry, which uses
    // index.
    std::string_view name;
    size_t index = 0;
  };
  std::vector<Step> steps{};

  // The steps spec, containers, index 0 and image give spec.containers[0].image.
  std::string Path() const {
    std::string path;
    for (const Step& step : steps) {
      if (step.name.empty()) {
        path += fmt::format("[{}]", step.index);
      } else {
        path = Join(path, step.name);
      }
    }
    return path;
  }

  // The finding carries the quoted type name of the value, not its content.
  void Add(field::ErrorType type, const crd::Value& value, std::string detail) {
    out.push_back(
        {.type = type, .path = Path(), .badValue = fmt::format("\"{}\"", value.TypeName()), .detail = std::move(detail)});
  }

  void Run(const crd::Schema& schema, const crd::Value& value, const crd::Value* previous) {
    // Subtrees without rules are skipped whole. Once stopped is set, this also makes the calls for
    // the remaining members return at once.
    if (stopped || !set.withRulesBelow_.contains(&schema)) {
      return;
    }
    if (const auto it = set.rules_.find(&schema); it != set.rules_.end()) {
      for (const Rule& rule : it->second) {
        Evaluate(rule, value, previous);
        if (stopped) {
          return;
        }
      }
    }
    if (value.IsObject()) {
      for (const auto& [name, member] : value.AsObject()) {
        const crd::Value* before = previous != nullptr ? previous->Find(name) : nullptr;
        const crd::Schema* child = schema.Property(name);
        if (child == nullptr) {
          // A declared property takes precedence over additionalProperties; a member covered by
          // neither is not visited.
          child = schema.additionalProperties.get();
        }
        if (child != nullptr) {
          steps.push_back({name});
          Run(*child, member, before);
          steps.pop_back();
        }
      }
    } else if (value.IsArray() && schema.items) {
      const crd::Value::Array& items = value.AsArray();
      for (size_t i = 0; i < items.size() && !stopped; ++i) {
        steps.push_back({{}, i});
        // Entries have no counterpart in the previous object, so rules reading oldSelf do not run
        // anywhere below a list.
        Run(*schema.items, items[i], nullptr);
        steps.pop_back();
      }
    }
  }

  void Evaluate(const Rule& rule, const crd::Value& value, const crd::Value* previous) {
    if (listed != nullptr) {
      // Must select the same rules as the checks further down, or the list would differ from what
      // Validate runs.
      if (rule.program && (!rule.program->UsesOldSelf() || previous != nullptr)) {
        listed->push_back({&rule, &value, previous, Path()});
      }
      return;
    }
    if (!rule.program) {
      out.push_back({.type = field::ErrorType::kInternal, .path = Path(), .detail = rule.compileError});
      return;
    }
    if (rule.program->UsesOldSelf() && previous == nullptr) {
      return;
    }
    // The smaller limit applies. With 10,000,000 of budget left and a limit of 1,000,000 per
    // expression, the rule gets 1,000,000; with 300,000 left it gets 300,000.
    const int64_t limit = std::min(set.options_.perExpressionLimit, remaining);
    const Outcome outcome = rule.program->Evaluate(value, previous, limit);
    // Subtracted before the outcome is judged, so the reported total includes a rule that was cut
    // off.
    remaining -= outcome.cost;
    // A limit below the per-expression one came from the budget, so the budget ran out and the
    // walk ends. Otherwise the rule hit its own limit and the following rules still run.
    if (outcome.costExceeded && limit < set.options_.perExpressionLimit) {
      Add(field::ErrorType::kInvalid, value, std::string(kBudgetExceededMessage));
      stopped = true;
      return;
    }
    // Tested before the error, because an outcome over its limit carries an error too and would
    // otherwise be reported as a plain evaluation failure.
    if (outcome.costExceeded) {
      Add(field::ErrorType::kInvalid, value, std::string(kCostLimitMessage));
    } else if (outcome.error) {
      Add(field::ErrorType::kInvalid, value, fmt::format("evaluating rule '{}': {}", rule.text, *outcome.error));
    } else if (!outcome.passed) {
      Add(rule.type, value, rule.message);
    }
  }
};

std::shared_ptr<const RuleSet> RuleSet::Build(std::shared_ptr<const crd::Schema> root, RuleSetOptions options) {
  // Taken before root is moved from; it stays valid because root_ then owns the schema. The map
  // keys are addresses of its nodes, so the set must hold on to it.
  const crd::Schema& schema = *root;
  auto set = std::make_shared<RuleSet>();
  set->options_ = options;
  set->root_ = std::move(root);
  Collect(schema, options, true, set->rules_);
  if (set->rules_.empty()) {
    return nullptr;
  }
  Mark(schema, set->rules_, set->withRulesBelow_);
  Order(schema, set->rules_, set->all_);
  return set;
}

field::ErrorList RuleSet::Validate(const crd::Value& object, const crd::Value* previous, int64_t budget,
                                   int64_t* spent) const {
  Walk walk{.set = *this, .remaining = budget};
  walk.Run(*root_, object, previous);
  if (spent != nullptr) {
    *spent = budget - walk.remaining;
  }
  return std::move(walk.out);
}

std::vector<RuleSet::Evaluation> RuleSet::Evaluations(const crd::Value& object, const crd::Value* previous) const {
  std::vector<Evaluation> listed;
  // The budget of 0 has no effect, as listing returns before any budget is looked at.
  Walk walk{.set = *this, .remaining = 0, .listed = &listed};
  walk.Run(*root_, object, previous);
  return listed;
}

std::vector<std::string> RuleSet::CompileErrors() const {
  std::vector<std::string> errors;
  for (const Rule* rule : all_) {
    if (!rule->program) {
      errors.push_back(rule->compileError);
    }
  }
  return errors;
}

}  // namespace nerova::platform::cel
