// platform/k8s/validation/validation.cc: name syntax checks by hand-written scanners that accept
// exactly what the quoted patterns match.

#include "platform/k8s/validation/validation.h"

#include <absl/strings/ascii.h>
#include <fmt/format.h>

#include <algorithm>

namespace nerova::platform::k8s::validation {
namespace {

constexpr std::string_view kQualifiedNameErrMsg =
    "must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an alphanumeric "
    "character";
constexpr std::string_view kLabelValueErrMsg =
    "a valid label must be an empty string or consist of alphanumeric characters, '-', '_' or '.', and must start "
    "and end with an alphanumeric character";
constexpr std::string_view kDNS1123LabelErrMsg =
    "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', and must start and end "
    "with an alphanumeric character";
constexpr std::string_view kDNS1123SubdomainErrMsg =
    "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and must start "
    "and end with an alphanumeric character";

// The absl classifiers take an unsigned char and ignore the locale, so any byte of a multi-byte
// UTF-8 character is rejected here.
bool IsLowerAlnum(char c) { return absl::ascii_islower(c) || absl::ascii_isdigit(c); }

// Takes the list by value and edits that copy in place. An empty list comes back empty, so a valid
// prefix adds no messages to the caller's list.
std::vector<std::string> Prefixed(std::string_view prefix, std::vector<std::string> messages) {
  for (std::string& m : messages) {
    m.insert(0, prefix);
  }
  return messages;
}

std::string QualifiedNameRegexError() {
  return RegexError(kQualifiedNameErrMsg, kQualifiedNameFmt, {"MyName", "my.name", "123-abc"});
}

}  // namespace

bool MatchesQualifiedName(std::string_view text) {
  // The empty test must come first, because front() and back() are undefined on an empty view. A
  // one-byte text is its own first and last character, so "a" passes and "-" does not.
  if (text.empty() || !absl::ascii_isalnum(text.front()) || !absl::ascii_isalnum(text.back())) {
    return false;
  }
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return absl::ascii_isalnum(c) || c == '-' || c == '_' || c == '.'; });
}

bool MatchesDNS1123Label(std::string_view text) {
  if (text.empty() || !IsLowerAlnum(text.front()) || !IsLowerAlnum(text.back())) {
    return false;
  }
  return std::all_of(text.begin(), text.end(), [](char c) { return IsLowerAlnum(c) || c == '-'; });
}

// Walks the text one label at a time and stops at the first bad one. For "a..b" the first label is
// "a", then start is 2 and the next dot is also at 2, so the second label is empty and fails.
// Leading and trailing dots fail in the same way.
bool MatchesDNS1123Subdomain(std::string_view text) {
  size_t start = 0;
  while (true) {
    // Without a further dot find gives npos, the largest size_t, so min turns it into text.size()
    // and the last label runs to the end.
    const size_t dot = std::min(text.find('.', start), text.size());
    if (!MatchesDNS1123Label(text.substr(start, dot - start))) {
      return false;
    }
    if (dot == text.size()) {
      return true;
    }
    // After a trailing dot start equals text.size(), which substr still accepts; it yields an
    // empty label and the text is refused.
    start = dot + 1;
  }
}

std::string MaxLenError(size_t length) { return fmt::format("must be no more than {} bytes", length); }

std::string EmptyError() { return "must be non-empty"; }

std::string RegexError(std::string_view msg, std::string_view fmt, std::initializer_list<std::string_view> examples) {
  std::string out(msg);
  if (examples.size() == 0) {
    return out + " (regex used for validation is '" + std::string(fmt) + "')";
  }
  out += " (e.g. ";
  bool first = true;
  for (std::string_view example : examples) {
    if (!first) {
      out += " or ";
    }
    first = false;
    out += "'";
    out += example;
    // The comma and space after each example meet the leading space of " or ", so the text holds
    // two spaces there: 'MyName',  or 'my.name'. Callers and tests compare this text exactly, so
    // keep the spacing.
    out += "', ";
  }
  out += "regex used for validation is '";
  out += fmt;
  out += "')";
  return out;
}

std::vector<std::string> IsQualifiedName(std::string_view value) {
  std::vector<std::string> errs;
  std::string_view name = value;
  const size_t slash = value.find('/');
  if (slash != std::string_view::npos) {
    // With two or more slashes it is unclear where the name starts, so this one message replaces
    // the checks of the parts.
    if (value.find('/', slash + 1) != std::string_view::npos) {
      errs.push_back("a valid label key " + QualifiedNameRegexError() +
                     " with an optional DNS subdomain prefix and '/' (e.g. 'example.com/MyName')");
      return errs;
    }
    const std::string_view prefix = value.substr(0, slash);
    name = value.substr(slash + 1);
    // An empty prefix gets only the "non-empty" message, since the subdomain check is skipped. An
    // empty name is treated differently below and gets two.
    if (prefix.empty()) {
      errs.push_back("prefix part " + EmptyError());
    } else {
      std::vector<std::string> prefixErrs = Prefixed("prefix part ", IsDNS1123Subdomain(prefix));
      errs.insert(errs.end(), prefixErrs.begin(), prefixErrs.end());
    }
  }
  if (name.empty()) {
    errs.push_back("name part " + EmptyError());
  } else if (name.size() > kQualifiedNameMaxLength) {
    errs.push_back("name part " + MaxLenError(kQualifiedNameMaxLength));
  }
  // Runs whatever the length tests found: an empty name adds the pattern message to "must be
  // non-empty", while 64 letters 'a' give only the length message.
  if (!MatchesQualifiedName(name)) {
    errs.push_back("name part " + QualifiedNameRegexError());
  }
  return errs;
}

std::vector<std::string> IsValidLabelValue(std::string_view value) {
  std::vector<std::string> errs;
  if (value.size() > kLabelValueMaxLength) {
    errs.push_back(MaxLenError(kLabelValueMaxLength));
  }
  if (!value.empty() && !MatchesQualifiedName(value)) {
    errs.push_back(RegexError(kLabelValueErrMsg, kLabelValueFmt, {"MyValue", "my_value", "12345"}));
  }
  return errs;
}

std::vector<std::string> IsDNS1123Label(std::string_view value) {
  std::vector<std::string> errs;
  if (value.size() > kDNS1123LabelMaxLength) {
    errs.push_back(MaxLenError(kDNS1123LabelMaxLength));
  }
  if (!MatchesDNS1123Label(value)) {
    // A text without dots matches the subdomain pattern just when it matches the label pattern, so
    // success here proves there is at least one dot. "a.b" takes this branch; "a..b" has an empty
    // label and gets the pattern message.
    if (MatchesDNS1123Subdomain(value)) {
      // Valid labels joined by dots: only the dots are wrong.
      errs.emplace_back("must not contain dots");
    } else {
      errs.push_back(RegexError(kDNS1123LabelErrMsg, kDNS1123LabelFmt, {"my-name", "123-abc"}));
    }
  }
  return errs;
}

// Only the total length is limited. The labels inside are not held to 63 bytes, so a single label
// of 253 letters passes.
std::vector<std::string> IsDNS1123Subdomain(std::string_view value) {
  std::vector<std::string> errs;
  if (value.size() > kDNS1123SubdomainMaxLength) {
    errs.push_back(MaxLenError(kDNS1123SubdomainMaxLength));
  }
  if (!MatchesDNS1123Subdomain(value)) {
    errs.push_back(RegexError(kDNS1123SubdomainErrMsg, kDNS1123SubdomainFmt, {"example.com"}));
  }
  return errs;
}

std::vector<std::string> IsValidPortName(std::string_view value) {
  std::vector<std::string> errs;
  if (value.size() > kPortNameMaxLength) {
    errs.push_back(MaxLenError(kPortNameMaxLength));
  }
  // The empty text needs its own test because all_of is true for an empty range. none_of is true
  // there as well, so the letter check below reports it without one.
  if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return IsLowerAlnum(c) || c == '-'; })) {
    errs.emplace_back("must contain only alpha-numeric characters (a-z, 0-9), and hyphens (-)");
  }
  if (std::none_of(value.begin(), value.end(), [](char c) { return absl::ascii_islower(c); })) {
    errs.emplace_back("must contain at least one letter (a-z)");
  }
  if (value.find("--") != std::string_view::npos) {
    errs.emplace_back("must not contain consecutive hyphens");
  }
  // Guards front() and back() against the empty text. The conditions are independent, so "--"
  // fails this one, the letter check and the consecutive-hyphen check together.
  if (!value.empty() && (value.front() == '-' || value.back() == '-')) {
    errs.emplace_back("must not begin or end with a hyphen");
  }
  return errs;
}

}  // namespace nerova::platform::k8s::validation
