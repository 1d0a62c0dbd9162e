#pragma once
// tests/support/k8s_apiserver/selectors_internal.h: the label and field selectors of list and
// watch requests, parsed from their query texts.
//
//   LabelSelector::Parse("app=web,tier in (a, b),!legacy")
//   FieldSelector::Parse("metadata.name=p1")      // "\," "\=" "\\" escape the separators
//
// Used only by the files of tests/support/k8s_apiserver.

#include "lib/std/errors/errors.h"

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::tests::k8s_apiserver::internal {

/// The label-selector grammar of the Kubernetes API: requirements joined by ",", each one of
/// `k=v`, `k==v`, `k!=v`, `k in (v1,v2)`, `k notin (v1,v2)`, `k` and `!k`.
class LabelSelector {
 public:
  enum class Op { kEquals, kNotEquals, kIn, kNotIn, kExists, kDoesNotExist };
  struct Requirement {
    std::string key;
    Op op;
    std::set<std::string> values;
  };

  /// An empty text selects everything. Errors name the requirement at fault.
  static Result<LabelSelector> Parse(std::string_view text);
  /// Whether the labels object (absent or null: no labels) satisfies every requirement.
  bool Matches(const nlohmann::ordered_json& labels) const;
  bool Empty() const { return requirements_.empty(); }

 private:
  std::vector<Requirement> requirements_;
};

/// Field selectors on metadata.name and metadata.namespace (and, for core pods, spec.nodeName):
/// terms `f=v`, `f==v`, `f!=v` joined by ",".
class FieldSelector {
 public:
  struct Term {
    std::string field;
    bool equals;
    std::string value;
  };

  /// Errors for an unsupported field or a bad escape. pods: the selector is for core pods.
  static Result<FieldSelector> Parse(std::string_view text, bool pods = false);
  bool Matches(std::string_view ns, std::string_view name) const;
  /// The object's metadata.namespace, metadata.name and spec.nodeName ("" when absent).
  bool Matches(const nlohmann::ordered_json& object) const;

 private:
  std::vector<Term> terms_;
};

}  // namespace nerova::tests::k8s_apiserver::internal
