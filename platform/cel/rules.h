#pragma once
// platform/cel/rules.h: every rule of a structural schema, compiled, and their evaluation on
// an object.
//
//   RuleSet   the compiled rules of one schema, keyed by the node they sit on
//
//   std::shared_ptr<const RuleSet> rules = RuleSet::Build(structural, {.resourceRoot = true});
//   if (rules) { field::ErrorList found = rules->Validate(object, nullptr, kPerObjectBudget); }
//
// A RuleSet is read only after it is built, so one may serve any number of threads.

#include "platform/cel/cel.h"
#include "platform/crd/schema.h"
#include "platform/crd/value.h"
#include "platform/k8s/field/field.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace nerova::platform::cel {

/// What one rule evaluation may cost at most.
inline constexpr int64_t kPerExpressionLimit = 1'000'000;
/// What all the rule evaluations of one object may cost together.
inline constexpr int64_t kPerObjectBudget = 10'000'000;
/// The finding's detail when an object's rules have used up its budget.
inline constexpr std::string_view kBudgetExceededMessage =
    "validation failed due to running out of cost budget, no further validation rules will be run";

struct RuleSetOptions {
  /// The schema is an object's root (see CompileOptions).
  bool resourceRoot = false;
  int64_t perExpressionLimit = kPerExpressionLimit;
};

class RuleSet {
 public:
  struct Rule {
    /// None when the text did not compile; compileError says why.
    std::optional<Program> program{};
    std::string compileError{};
    std::string text{};
    std::string message{};
    k8s::field::ErrorType type = k8s::field::ErrorType::kInvalid;
  };

  /// The rules of schema and of every node below it, compiled against their nodes; null when
  /// the schema has none. A rule that does not compile, or names an unknown reason, is kept
  /// with its compile error and reported as an internal finding wherever it would run.
  /// The rule set keeps schema alive.
  static std::shared_ptr<const RuleSet> Build(std::shared_ptr<const crd::Schema> schema, RuleSetOptions options = {});

  /// Every rule on every node of object that is present, in document order; rules reading
  /// oldSelf only where previous holds a value at the same path (through object members; list
  /// entries have none). A failing rule gives its type, its node's path (empty for the root)
  /// and its message; a runtime error an invalid finding; a rule over its limit an invalid
  /// finding with kCostLimitMessage; once the rules together pass budget, a finding with
  /// kBudgetExceededMessage ends the list.
  /// When spent is given, it receives the units the rules spent together.
  k8s::field::ErrorList Validate(const crd::Value& object, const crd::Value* previous, int64_t budget,
                                 int64_t* spent = nullptr) const;

  /// One evaluation Validate makes: the rule, the value of its node and the stored value (null
  /// without one; the value lives in the objects given), and the node's path.
  struct Evaluation {
    const Rule* rule;
    const crd::Value* self;
    const crd::Value* previous;
    std::string path;
  };
  /// The evaluations Validate would make on object, in its order, none of them run; rules that
  /// did not compile are left out.
  std::vector<Evaluation> Evaluations(const crd::Value& object, const crd::Value* previous) const;

  /// The compile errors of the rules, in schema order.
  std::vector<std::string> CompileErrors() const;
  /// Every rule, in schema order.
  const std::vector<const Rule*>& All() const { return all_; }

 private:
  struct Walk;

  RuleSetOptions options_;
  std::shared_ptr<const crd::Schema> root_;
  std::unordered_map<const crd::Schema*, std::vector<Rule>> rules_;
  std::unordered_set<const crd::Schema*> withRulesBelow_;
  std::vector<const Rule*> all_;
};

}  // namespace nerova::platform::cel
