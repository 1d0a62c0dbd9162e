/*
 * Turns the text of label and field selectors into lists of conditions and tests objects against
 * them. Label text is split at the commas outside parentheses, and each part is parsed into a key,
 * an operator and a set of values; field text is split at unescaped commas into terms that compare
 * one field with one value. Parsing stops at the first error and returns it instead of a selector.
 * Matching joins the conditions with a logical and, so a blank text, which yields no conditions,
 * matches everything.
 */
#include "tests/support/k8s_apiserver/selectors_internal.h"

#include <absl/strings/ascii.h>
#include <fmt/format.h>

#include <cctype>
#include <utility>

namespace nerova::tests::k8s_apiserver::internal {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A label name or value: alphanumerics at both ends, '-', '_' and '.' inside, at most 63 bytes.
bool ValidLabelName(std::string_view s, bool allowEmpty) {
  if (s.empty()) {
    return allowEmpty;
  }
  // Checking both ends here lets the loop below accept punctuation at any position.
  if (s.size() > 63 || !absl::ascii_isalnum(s.front()) || !absl::ascii_isalnum(s.back())) {
    return false;
  }
  for (char c : s) {
    if (!absl::ascii_isalnum(c) && c != '-' && c != '_' && c != '.') {
      return false;
    }
  }
  return true;
}

// A DNS-1123 subdomain: lower-case alphanumerics, '-' and '.', at most 253 bytes.
bool ValidSubdomain(std::string_view s) {
  if (s.empty() || s.size() > 253) {
    return false;
  }
  // Each round checks one label between dots, so "a..b", ".a" and "a." fail on an empty label.
  // Without a dot left, find gives npos and substr takes all the rest.
  for (std::string_view part = s;;) {
    size_t dot = part.find('.');
    std::string_view label = part.substr(0, dot);
    if (label.empty() || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!(absl::ascii_islower(c) || absl::ascii_isdigit(c) || c == '-')) {
        return false;
      }
    }
    if (dot == std::string_view::npos) {
      return true;
    }
    part = part.substr(dot + 1);
  }
}

bool ValidLabelKey(std::string_view key) {
  size_t slash = key.find('/');
  if (slash == std::string_view::npos) {
    return ValidLabelName(key, false);
  }
  // Only the first slash separates the prefix. In "a/b/c" the name would be "b/c", which is
  // refused because a name holds no slash; "/x" is refused for its empty prefix.
  return ValidSubdomain(key.substr(0, slash)) && ValidLabelName(key.substr(slash + 1), false);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && IsSpace(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

Error ParseError(std::string_view requirement, std::string_view why) {
  return Error::New(fmt::format("unable to parse requirement: {:?}: {}", std::string(requirement), why));
}

// Splits at the commas outside parentheses.
Result<std::vector<std::string_view>> SplitRequirements(std::string_view text) {
  std::vector<std::string_view> parts;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') {
      ++depth;
    } else if (text[i] == ')') {
      // Stopping below zero catches ")(", whose depth would be back at zero by the end.
      if (--depth < 0) {
        return Error::New(fmt::format("unable to parse requirement: unbalanced ')' in {:?}", std::string(text)));
      }
    } else if (text[i] == ',' && depth == 0) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (depth != 0) {
    return Error::New(fmt::format("unable to parse requirement: unbalanced '(' in {:?}", std::string(text)));
  }
  // The last part is added even when empty, so "a," and "," produce empty requirements, which
  // ParseRequirement refuses.
  parts.push_back(text.substr(start));
  return parts;
}

Result<LabelSelector::Requirement> ParseRequirement(std::string_view text) {
  using Op = LabelSelector::Op;
  std::string_view req = Trim(text);
  if (req.empty()) {
    return ParseError(text, "empty requirement");
  }
  if (req.front() == '!') {
    // Trimming after the "!" allows "! legacy" as well as "!legacy".
    std::string_view key = Trim(req.substr(1));
    if (!ValidLabelKey(key)) {
      return ParseError(text, "invalid label key");
    }
    return LabelSelector::Requirement{std::string(key), Op::kDoesNotExist, {}};
  }
  size_t keyEnd = 0;
  // The key runs up to a space or the first character that can open an operator or a list, so
  // "app=web", "app = web" and "app!=web" all give the key "app". Any other character stays in the
  // key and is judged by ValidLabelKey.
  while (keyEnd < req.size() && !IsSpace(req[keyEnd]) && req[keyEnd] != '=' && req[keyEnd] != '!' &&
         req[keyEnd] != '(') {
    ++keyEnd;
  }
  std::string key(req.substr(0, keyEnd));
  if (!ValidLabelKey(key)) {
    return ParseError(text, "invalid label key");
  }
  std::string_view rest = Trim(req.substr(keyEnd));
  if (rest.empty()) {
    return LabelSelector::Requirement{std::move(key), Op::kExists, {}};
  }
  // Moves the key out of the enclosing function, so it may run only once; each use returns at
  // once. An empty value is valid, which makes "app=" a test for the empty string.
  auto single = [&](Op op, size_t opLength) -> Result<LabelSelector::Requirement> {
    std::string_view value = Trim(rest.substr(opLength));
    if (!ValidLabelName(value, true)) {
      return ParseError(text, "invalid label value");
    }
    return LabelSelector::Requirement{std::move(key), op, {std::string(value)}};
  };
  // "==" must be tried before "=", or "==web" would be read as "=" with the invalid value "=web".
  if (rest.starts_with("==")) {
    return single(Op::kEquals, 2);
  }
  if (rest.starts_with("!=")) {
    return single(Op::kNotEquals, 2);
  }
  if (rest.starts_with("=")) {
    return single(Op::kEquals, 1);
  }
  Op op;
  if (rest.starts_with("notin")) {
    op = Op::kNotIn;
    rest = Trim(rest.substr(5));
  } else if (rest.starts_with("in")) {
    op = Op::kIn;
    rest = Trim(rest.substr(2));
  } else {
    return ParseError(text, "expected one of '=', '==', '!=', 'in', 'notin'");
  }
  // The size check comes first: it protects front and back on an empty rest, and refuses a lone
  // parenthesis.
  if (rest.size() < 2 || rest.front() != '(' || rest.back() != ')') {
    return ParseError(text, "expected a parenthesised list of values");
  }
  std::set<std::string> values;
  std::string_view list = rest.substr(1, rest.size() - 2);
  if (Trim(list).empty()) {
    // "k in ()" would select nothing and "k notin ()" everything: the API refuses both.
    return ParseError(text, "for 'in', 'notin' operators, values set can't be empty");
  }
  for (size_t start = 0;;) {
    size_t comma = list.find(',', start);
    std::string_view value = Trim(list.substr(start, comma == std::string_view::npos ? list.npos : comma - start));
    // Empty values are allowed between commas: "(a,)" gives the set {"", "a"}. Only a list that is
    // blank as a whole was refused above.
    if (!ValidLabelName(value, true)) {
      return ParseError(text, "invalid label value");
    }
    values.emplace(value);
    if (comma == std::string_view::npos) {
      break;
    }
    start = comma + 1;
  }
  return LabelSelector::Requirement{std::move(key), op, std::move(values)};
}

}  // namespace

Result<LabelSelector> LabelSelector::Parse(std::string_view text) {
  LabelSelector selector;
  if (Trim(text).empty()) {
    return selector;
  }
  NEROVA_TRY(auto parts, SplitRequirements(text));
  for (std::string_view part : parts) {
    NEROVA_TRY(auto requirement, ParseRequirement(part));
    selector.requirements_.push_back(std::move(requirement));
  }
  return selector;
}

bool LabelSelector::Matches(const nlohmann::ordered_json& labels) const {
  for (const Requirement& r : requirements_) {
    // A null pointer stands for a missing label, which must stay distinct from a label that holds
    // the empty string. A label that is not a string counts as missing.
    const std::string* value = nullptr;
    std::string held;
    if (labels.is_object()) {
      auto it = labels.find(r.key);
      if (it != labels.end() && it->is_string()) {
        held = it->get<std::string>();
        value = &held;
      }
    }
    bool ok = false;
    switch (r.op) {
      case Op::kEquals:
      case Op::kIn:
        ok = value != nullptr && r.values.contains(*value);
        break;
      case Op::kNotEquals:
      case Op::kNotIn:
        // The negative operators also accept objects without the label: "app!=db" matches when
        // there is no app at all.
        ok = value == nullptr || !r.values.contains(*value);
        break;
      case Op::kExists:
        ok = value != nullptr;
        break;
      case Op::kDoesNotExist:
        ok = value == nullptr;
        break;
    }
    if (!ok) {
      return false;
    }
  }
  return true;
}

Result<FieldSelector> FieldSelector::Parse(std::string_view text, bool pods) {
  FieldSelector selector;
  if (Trim(text).empty()) {
    return selector;
  }
  // Split at unescaped commas, keeping the escapes for the term parser.
  std::vector<std::string> rawTerms(1);
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash is copied together with the character after it, so "\," does not split and "\\,"
    // does. A lone backslash at the end goes through the last branch and is refused when the value
    // is decoded.
    if (text[i] == '\\' && i + 1 < text.size()) {
      rawTerms.back() += text.substr(i, 2);
      ++i;
    } else if (text[i] == ',') {
      rawTerms.emplace_back();
    } else {
      rawTerms.back() += text[i];
    }
  }
  for (const std::string& raw : rawTerms) {
    Term term;
    size_t i = 0;
    std::string field;
    while (i < raw.size() && raw[i] != '=' && raw[i] != '!') {
      field += raw[i++];
    }
    // i may equal raw.size() here, which compare permits; nothing matches then, and a term without
    // an operator, or an empty one, ends in the error. "==" is tried before "=" so that its second
    // sign is not taken for part of the value.
    if (raw.compare(i, 2, "!=") == 0) {
      term.equals = false;
      i += 2;
    } else if (raw.compare(i, 2, "==") == 0) {
      term.equals = true;
      i += 2;
    } else if (raw.compare(i, 1, "=") == 0) {
      term.equals = true;
      i += 1;
    } else {
      return Error::New(fmt::format("invalid selector: {:?}; can't understand {:?}", std::string(text), raw));
    }
    // Only the field name is trimmed; spaces in the value are kept and count in the comparison.
    term.field = std::string(Trim(field));
    for (; i < raw.size(); ++i) {
      if (raw[i] == '=') {
        return Error::New(fmt::format("invalid field selector: {:?}: unescaped '='", std::string(text)));
      }
      if (raw[i] != '\\') {
        term.value += raw[i];
        continue;
      }
      // Only the backslash, the comma and the equals sign may be escaped; the increment below then
      // steps over the backslash to the character itself.
      if (i + 1 >= raw.size() || (raw[i + 1] != '\\' && raw[i + 1] != ',' && raw[i + 1] != '=')) {
        return Error::New(fmt::format("invalid field selector: {:?}: invalid escape sequence", std::string(text)));
      }
      term.value += raw[++i];
    }
    // Refusing unknown fields here is what lets Matches treat its last case as metadata.namespace.
    if (term.field != "metadata.name" && term.field != "metadata.namespace" && !(pods && term.field == "spec.nodeName")) {
      return Error::New(fmt::format("field label not supported: {}", term.field));
    }
    selector.terms_.push_back(std::move(term));
  }
  return selector;
}

bool FieldSelector::Matches(const nlohmann::ordered_json& object) const {
  // A missing or non-string field reads as "", so "spec.nodeName=" selects the pods that have no
  // node yet.
  auto text = [&](const char* part, const char* field) -> std::string {
    const auto outer = object.find(part);
    if (outer == object.end() || !outer->is_object()) return "";
    const auto inner = outer->find(field);
    return inner != outer->end() && inner->is_string() ? inner->get<std::string>() : "";
  };
  for (const Term& term : terms_) {
    const std::string actual = term.field == "spec.nodeName" ? text("spec", "nodeName")
                               : term.field == "metadata.name" ? text("metadata", "name")
                                                               : text("metadata", "namespace");
    // One comparison serves both operators: a term fails when equality holds but "!=" was asked
    // for, or when it does not hold but "=" was.
    if ((actual == term.value) != term.equals) {
      return false;
    }
  }
  return true;
}

bool FieldSelector::Matches(std::string_view ns, std::string_view name) const {
  for (const Term& term : terms_) {
    std::string_view actual = term.field == "metadata.name" ? name : ns;
    if ((actual == term.value) != term.equals) {
      return false;
    }
  }
  return true;
}

}  // namespace nerova::tests::k8s_apiserver::internal
