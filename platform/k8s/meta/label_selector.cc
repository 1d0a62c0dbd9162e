// platform/k8s/meta/label_selector.cc: checking, printing and matching label selectors.

#include "platform/k8s/meta/label_selector.h"

#include "lib/std/gofmt/excerpt.h"
#include "platform/k8s/validation/validation.h"
#include "lib/std/json/json.h"

#include <algorithm>
#include <utility>

namespace nerova::platform::k8s::meta {
namespace {

constexpr size_t kMaxNameLength = 63;
// The prefix limit does not count the slash, so the longest key is 253 + 1 + 63 = 317 characters.
constexpr size_t kMaxPrefixLength = 253;
// Shared by the key and value messages. CheckValue appends ", or be empty" to it, so it must not
// end with a full stop.
constexpr std::string_view kNameRule =
    "must be 63 characters or less and consist of alphanumeric characters, '-', '_' or '.', starting and ending "
    "with an alphanumeric character";

// A label name or value part: up to 63 characters of [A-Za-z0-9-_.], alphanumeric at both
// ends. The empty text passes; callers that need a name check for it.
bool IsNamePart(std::string_view text) {
  return text.empty() || (text.size() <= kMaxNameLength && validation::MatchesQualifiedName(text));
}

// A DNS subdomain: dot-separated labels of lower-case alphanumerics and '-', alphanumeric at
// both ends of each label, 253 characters at most.
bool IsDnsSubdomain(std::string_view text) {
  return text.size() <= kMaxPrefixLength && validation::MatchesDNS1123Subdomain(text);
}

// Splits at the first slash: "example.com/app" has prefix "example.com" and name "app", while a
// key without a slash is all name. The prefix is checked before the name, so a key wrong in both
// parts reports the prefix.
Result<void> CheckKey(std::string_view key) {
  const std::string quoted = stdx::gofmt::QuoteExcerpt(key);
  const size_t slash = key.find('/');
  std::string_view name = key;
  if (slash != std::string_view::npos) {
    const std::string_view prefix = key.substr(0, slash);
    name = key.substr(slash + 1);
    if (!IsDnsSubdomain(prefix)) {
      return Error::New("invalid label key " + quoted +
                        ": prefix part must be a DNS subdomain of 253 characters or less (lower-case alphanumeric "
                        "characters, '-' or '.', starting and ending with an alphanumeric character)");
    }
  }
  // Needs its own check because IsNamePart accepts empty text; "example.com/" ends here.
  if (name.empty()) {
    return Error::New("invalid label key " + quoted + ": name part must be non-empty");
  }
  // Only the first slash separates, so "a/b/c" leaves "b/c" as the name and is refused.
  if (name.find('/') != std::string_view::npos || !IsNamePart(name)) {
    return Error::New("invalid label key " + quoted + ": name part " + std::string(kNameRule));
  }
  return Ok();
}

// The key serves only to make the error message specific; the check itself looks at value alone.
Result<void> CheckValue(std::string_view key, std::string_view value) {
  if (IsNamePart(value)) {
    return Ok();
  }
  return Error::New("invalid label value " + stdx::gofmt::QuoteExcerpt(value) + " for key " +
                    stdx::gofmt::QuoteExcerpt(key) + ": a label value " + std::string(kNameRule) + ", or be empty");
}

// The comparison is exact, including case. kEquals has no text form here and comes only from
// matchLabels in AsSelector.
Result<SelectionOperator> ParseOperator(std::string_view text) {
  if (text == kLabelSelectorOpIn) {
    return SelectionOperator::kIn;
  }
  if (text == kLabelSelectorOpNotIn) {
    return SelectionOperator::kNotIn;
  }
  if (text == kLabelSelectorOpExists) {
    return SelectionOperator::kExists;
  }
  if (text == kLabelSelectorOpDoesNotExist) {
    return SelectionOperator::kDoesNotExist;
  }
  return Error::New(stdx::gofmt::QuoteExcerpt(text) + " is not a valid label selector operator");
}

// A checked requirement from one expression; the values sorted and made distinct.
Result<Requirement> MakeRequirement(const LabelSelectorRequirement& expression) {
  // Checks run in the order operator, key, number of values, then each value, and the first
  // failure is the one reported.
  NEROVA_TRY(const SelectionOperator op, ParseOperator(expression.operatorName));
  NEROVA_CHECK(CheckKey(expression.key));
  const std::string where = "label selector requirement on " + stdx::gofmt::QuoteExcerpt(expression.key);
  switch (op) {
    case SelectionOperator::kIn:
    case SelectionOperator::kNotIn:
      if (expression.values.empty()) {
        return Error::New(where + ": operators In and NotIn need at least one value");
      }
      break;
    case SelectionOperator::kExists:
    case SelectionOperator::kDoesNotExist:
      if (!expression.values.empty()) {
        return Error::New(where + ": operators Exists and DoesNotExist take no values");
      }
      break;
    // ParseOperator does not return this operator; the case keeps the switch complete over the
    // enumerators.
    case SelectionOperator::kEquals:
      break;
  }
  Requirement requirement{.key = expression.key, .op = op, .values = expression.values};
  for (const std::string& value : requirement.values) {
    NEROVA_CHECK(CheckValue(requirement.key, value));
  }
  // Sorting must come first because std::unique drops only neighbouring duplicates: {"b","a","b"}
  // becomes {"a","b","b"} and then {"a","b"}. The printed form therefore does not depend on the
  // order or repetition in the expression.
  std::sort(requirement.values.begin(), requirement.values.end());
  requirement.values.erase(std::unique(requirement.values.begin(), requirement.values.end()),
                           requirement.values.end());
  return requirement;
}

// A linear search, so it does not rely on the values being sorted.
bool HasValue(const Requirement& requirement, const std::string& value) {
  return std::find(requirement.values.begin(), requirement.values.end(), value) != requirement.values.end();
}

void AppendValues(std::string& out, const std::vector<std::string>& values) {
  out += '(';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) {
      out += ',';
    }
    out += values[i];
  }
  out += ')';
}

}  // namespace

// Looks the key up once and decides from its presence and value. An absent label fails In but
// satisfies NotIn: "tier notin (db)" matches an object that has no tier label.
bool Requirement::Matches(const Labels& labels) const {
  const auto found = labels.find(key);
  const bool present = found != labels.end();
  switch (op) {
    case SelectionOperator::kEquals:
    case SelectionOperator::kIn:
      // present must be tested first, since found is the end iterator when the label is missing.
      // Equality shares this case because AsSelector gives it exactly one value.
      return present && HasValue(*this, found->second);
    case SelectionOperator::kNotIn:
      return !present || !HasValue(*this, found->second);
    case SelectionOperator::kExists:
      return present;
    case SelectionOperator::kDoesNotExist:
      return !present;
  }
  return false;
}

// The forms are "app=web", "tier in (a,b)", "tier notin (a,b)", "tier" and "!tier".
std::string Requirement::String() const {
  std::string out;
  switch (op) {
    case SelectionOperator::kEquals:
      out = key + "=";
      if (!values.empty()) {
        out += values.front();
      }
      return out;
    case SelectionOperator::kIn:
      out = key + " in ";
      AppendValues(out, values);
      return out;
    case SelectionOperator::kNotIn:
      out = key + " notin ";
      AppendValues(out, values);
      return out;
    case SelectionOperator::kExists:
      return key;
    case SelectionOperator::kDoesNotExist:
      return "!" + key;
  }
  return out;
}

// Requirements are joined by AND, and all_of is true for an empty range, so a selector without
// requirements matches every label set.
bool Selector::Matches(const Labels& labels) const {
  return std::all_of(requirements_.begin(), requirements_.end(),
                     [&](const Requirement& requirement) { return requirement.Matches(labels); });
}

std::string Selector::String() const {
  std::string out;
  for (const Requirement& requirement : requirements_) {
    // An empty out marks the first requirement; this works because checked keys are never empty,
    // so each one prints some text.
    if (!out.empty()) {
      out += ',';
    }
    out += requirement.String();
  }
  return out;
}

// Turns both halves of the selector into one list of checked requirements. The first invalid key,
// value or expression ends the call with its error, so no partial selector is returned. A key used
// in both halves keeps both requirements, and both must then match.
Result<Selector> LabelSelector::AsSelector() const {
  std::vector<Requirement> requirements;
  requirements.reserve(matchLabels.size() + matchExpressions.size());
  for (const auto& [key, value] : matchLabels) {
    NEROVA_CHECK(CheckKey(key));
    NEROVA_CHECK(CheckValue(key, value));
    requirements.push_back(Requirement{.key = key, .op = SelectionOperator::kEquals, .values = {value}});
  }
  for (const LabelSelectorRequirement& expression : matchExpressions) {
    NEROVA_TRY(Requirement requirement, MakeRequirement(expression));
    requirements.push_back(std::move(requirement));
  }
  // Ordering by key makes the printed form steady. Stability keeps requirements on one key in the
  // order they were added, so the equality from matchLabels comes before any expression on that
  // key.
  std::stable_sort(requirements.begin(), requirements.end(),
                   [](const Requirement& a, const Requirement& b) { return a.key < b.key; });
  return Selector(std::move(requirements));
}

// Copies the labels without checking them; invalid ones are reported only when AsSelector is
// called.
LabelSelector FromLabelSet(const Labels& labels) { return LabelSelector{.matchLabels = labels}; }

}  // namespace nerova::platform::k8s::meta

// Each record's codec, compiled here once for every file that reads or writes the record.
NEROVA_JSON_CODEC_DEFINE(nerova::platform::k8s::meta::LabelSelectorRequirement);
NEROVA_JSON_CODEC_DEFINE(nerova::platform::k8s::meta::LabelSelector);
