#pragma once
// platform/k8s/meta/label_selector.h: label selectors as the API writes them, and their
// meaning.
//
//   LabelSelector             the API record: matchLabels and matchExpressions
//   LabelSelectorRequirement  one expression: key, operator, values
//   Selector                  a checked selector: matches label maps, prints its text form
//   FromLabelSet              the selector of "every one of these labels has this value"
//
//   LabelSelector ls{.matchLabels = {{"app", "web"}},
//                    .matchExpressions = {{.key = "tier", .operatorName = "In", .values = {"b", "a"}}}};
//   NEROVA_TRY(Selector sel, ls.AsSelector());
//   sel.String()                                   -> "app=web,tier in (a,b)"
//   sel.Matches({{"app", "web"}, {"tier", "a"}})    -> true
//
// An empty LabelSelector matches every label map and its text is empty. An absent selector
// (an optional left empty) is for the caller to read, usually as matching nothing.

#include "lib/std/errors/errors.h"
#include "lib/std/json/fields.h"
#include "lib/std/sortedmap/map.h"
#include "lib/std/json/codec.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerova::platform::k8s::meta {

/// A label map as objects carry it.
using Labels = stdx::sortedmap::StringMap;

/// LabelSelectorRequirement.operatorName values.
inline constexpr std::string_view kLabelSelectorOpIn = "In";
inline constexpr std::string_view kLabelSelectorOpNotIn = "NotIn";
inline constexpr std::string_view kLabelSelectorOpExists = "Exists";
inline constexpr std::string_view kLabelSelectorOpDoesNotExist = "DoesNotExist";

/// One expression of a selector. values must be non-empty for In and NotIn and empty for
/// Exists and DoesNotExist; AsSelector checks it.
struct LabelSelectorRequirement {
  std::string key{};
  /// "operator": one of the kLabelSelectorOp* texts.
  std::string operatorName{};
  /// Left out of the JSON when empty.
  std::vector<std::string> values{};

  friend bool operator==(const LabelSelectorRequirement&, const LabelSelectorRequirement&) = default;
  NEROVA_JSON_CODEC(LabelSelectorRequirement);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("LabelSelectorRequirement", json::Field("key", &LabelSelectorRequirement::key),
                        json::Field("operator", &LabelSelectorRequirement::operatorName),
                        json::Field("values", &LabelSelectorRequirement::values, json::kOmitEmpty));
  }
};

/// How a requirement of a Selector tests a label.
enum class SelectionOperator : uint8_t {
  /// The label is present with the one value (from matchLabels): "key=value".
  kEquals,
  /// The label is present with one of the values: "key in (a,b)".
  kIn,
  /// The label is absent or has none of the values: "key notin (a,b)".
  kNotIn,
  /// The label is present: "key".
  kExists,
  /// The label is absent: "!key".
  kDoesNotExist,
};

/// One checked requirement; values are sorted and distinct.
struct Requirement {
  std::string key{};
  SelectionOperator op = SelectionOperator::kExists;
  std::vector<std::string> values{};

  bool Matches(const Labels& labels) const;
  /// "key=v", "key in (a,b)", "key notin (a,b)", "key" or "!key".
  std::string String() const;

  friend bool operator==(const Requirement&, const Requirement&) = default;
};

/// A checked selector: requirements sorted by key, all of which must hold. The default one
/// has no requirements and matches everything.
class Selector {
 public:
  Selector() = default;

  /// True when there are no requirements (everything matches).
  bool Empty() const { return requirements_.empty(); }
  /// Whether labels meet every requirement.
  bool Matches(const Labels& labels) const;
  /// The requirements' texts joined by ","; empty for the empty selector.
  std::string String() const;
  const std::vector<Requirement>& Requirements() const { return requirements_; }

  friend bool operator==(const Selector&, const Selector&) = default;

 private:
  friend struct LabelSelector;
  explicit Selector(std::vector<Requirement> requirements) : requirements_(std::move(requirements)) {}

  std::vector<Requirement> requirements_;
};

/// A label selector as the API writes it; both members left out when empty.
struct LabelSelector {
  /// Each label must be present with this value.
  Labels matchLabels{};
  /// Each expression must hold.
  std::vector<LabelSelectorRequirement> matchExpressions{};

  /// The checked selector: matchLabels as equalities, then the expressions, sorted by key
  /// (keeping that order for equal keys). Fails, naming the requirement, for an unknown
  /// operator, In or NotIn without values, Exists or DoesNotExist with values, a key that is
  /// not a qualified label name ("[prefix/]name") or a value that is not a label value.
  Result<Selector> AsSelector() const;

  friend bool operator==(const LabelSelector&, const LabelSelector&) = default;
  NEROVA_JSON_CODEC(LabelSelector);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("LabelSelector", json::Field("matchLabels", &LabelSelector::matchLabels, json::kOmitEmpty),
                        json::Field("matchExpressions", &LabelSelector::matchExpressions, json::kOmitEmpty));
  }
};

/// A selector requiring every label of labels with its value; its text is "k1=v1,k2=v2". An
/// empty set gives the empty selector.
LabelSelector FromLabelSet(const Labels& labels);

}  // namespace nerova::platform::k8s::meta
