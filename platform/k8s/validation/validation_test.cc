/*
 * Table tests that fix the exact messages of the five name checks, including their order. Each
 * table pairs an input with the full list wanted, and ExpectMessages runs one check over it and
 * compares the lists. The long pattern messages are spelled out here instead of being built with
 * RegexError or the pattern constants, so a change to the wording or to a quoted pattern makes a
 * test fail. Inputs on both sides of each length limit pin the limits too.
 */
#include "platform/k8s/validation/validation.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::k8s::validation {
namespace {

using Messages = std::vector<std::string>;

// The two spaces before each "or" are part of the real output of RegexError, which ends every
// example with a comma and a space and then adds " or ". There is one space after the last
// example.
const std::string kNameMsg =
    "must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an alphanumeric "
    "character (e.g. 'MyName',  or 'my.name',  or '123-abc', regex used for validation is "
    "'([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')";
// The doubled backslash is C++ escaping; the message itself holds a single one before the dot.
// With only one example there is no "or".
const std::string kSubdomainMsg =
    "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and must start "
    "and end with an alphanumeric character (e.g. 'example.com', regex used for validation is "
    "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')";
const std::string kLabelMsg =
    "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', and must start and end "
    "with an alphanumeric character (e.g. 'my-name',  or '123-abc', regex used for validation is "
    "'[a-z0-9]([-a-z0-9]*[a-z0-9])?')";
const std::string kValueMsg =
    "a valid label must be an empty string or consist of alphanumeric characters, '-', '_' or '.', and must start "
    "and end with an alphanumeric character (e.g. 'MyValue',  or 'my_value',  or '12345', regex used for "
    "validation is '(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?')";

// An empty want means that the value must pass.
struct Case {
  std::string value;
  Messages want;
};

// The checks share one signature, so a plain function pointer serves for all of them. The messages
// never quote the input, so the trace is what names the failing case, and EXPECT_EQ lets the
// remaining cases run after a failure.
void ExpectMessages(std::vector<std::string> (*check)(std::string_view), const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(check(c.value), c.want);
  }
}

// Label keys: each failed condition of the prefix and the name part gives its own message.
TEST(Validation, QualifiedName) {
  // The prefix and the name have separate limits, so 253 letters before "/x" pass and 254 fail,
  // while a bare name stops at 63. "a..b/-x" breaks both parts and fixes the order: prefix message
  // first, then name. "a/b/c" gets the single message, with no part checked.
  ExpectMessages(IsQualifiedName,
                 {
                     {"app", {}},
                     {"My_App.v1-2", {}},
                     {"example.com/app", {}},
                     {std::string(63, 'a'), {}},
                     {std::string(253, 'a') + "/x", {}},
                     {"", {"name part must be non-empty", "name part " + kNameMsg}},
                     {std::string(64, 'a'), {"name part must be no more than 63 bytes"}},
                     {"-app", {"name part " + kNameMsg}},
                     {"app_", {"name part " + kNameMsg}},
                     {"example.com/", {"name part must be non-empty", "name part " + kNameMsg}},
                     {"/app", {"prefix part must be non-empty"}},
                     {"Example.com/app", {"prefix part " + kSubdomainMsg}},
                     {std::string(254, 'a') + "/x", {"prefix part must be no more than 253 bytes"}},
                     {"a..b/-x", {"prefix part " + kSubdomainMsg, "name part " + kNameMsg}},
                     {"a/b/c",
                      {"a valid label key " + kNameMsg +
                       " with an optional DNS subdomain prefix and '/' (e.g. 'example.com/MyName')"}},
                 });
}

// Label values: empty passes; the length and the pattern are separate conditions.
TEST(Validation, LabelValue) {
  // 64 letters 'z' break only the length limit, while 64 hyphens break the length and the pattern,
  // which shows that the first failure does not hide the second.
  ExpectMessages(IsValidLabelValue, {
                                        {"", {}},
                                        {"web", {}},
                                        {"My.value_1", {}},
                                        {std::string(63, 'z'), {}},
                                        {std::string(64, 'z'), {"must be no more than 63 bytes"}},
                                        {"-web", {kValueMsg}},
                                        {"a/b", {kValueMsg}},
                                        {std::string(64, '-'), {"must be no more than 63 bytes", kValueMsg}},
                                    });
}

// DNS labels and subdomains: dots alone are told apart from other faults.
TEST(Validation, DNS1123) {
  // "a.b" is made of valid labels, so it gets the short message about dots. "a..b" contains an
  // empty label and falls back to the full pattern message, like any other bad text.
  ExpectMessages(IsDNS1123Label, {
                                     {"my-name", {}},
                                     {"0", {}},
                                     {std::string(63, 'a'), {}},
                                     {std::string(64, 'a'), {"must be no more than 63 bytes"}},
                                     {"a.b", {"must not contain dots"}},
                                     {"", {kLabelMsg}},
                                     {"My-name", {kLabelMsg}},
                                     {"a-", {kLabelMsg}},
                                     {"a..b", {kLabelMsg}},
                                 });
  // "a." and ".a" each contain an empty label, at the end and at the start, and the pattern allows
  // neither.
  ExpectMessages(IsDNS1123Subdomain, {
                                         {"example.com", {}},
                                         {"a", {}},
                                         {"", {kSubdomainMsg}},
                                         {"a.", {kSubdomainMsg}},
                                         {".a", {kSubdomainMsg}},
                                         {"a_b", {kSubdomainMsg}},
                                         {std::string(254, 'a'), {"must be no more than 253 bytes"}},
                                     });
}

// Port names: lower-case letters, digits and single inner hyphens, at least one letter.
TEST(Validation, PortName) {
  // The 'a' followed by 14 digits is exactly 15 bytes and passes; one more digit gives 16 and
  // fails. "Http" gets only the character-set message, because its other letters are lower case
  // and satisfy the letter rule. The empty text gets both.
  const std::string charset = "must contain only alpha-numeric characters (a-z, 0-9), and hyphens (-)";
  const std::string letter = "must contain at least one letter (a-z)";
  ExpectMessages(IsValidPortName, {
                                      {"http", {}},
                                      {"h2-c", {}},
                                      {"a23456789012345", {}},
                                      {"a234567890123456", {"must be no more than 15 bytes"}},
                                      {"", {charset, letter}},
                                      {"8080", {letter}},
                                      {"Http", {charset}},
                                      {"a--b", {"must not contain consecutive hyphens"}},
                                      {"-ab", {"must not begin or end with a hyphen"}},
                                      {"ab-", {"must not begin or end with a hyphen"}},
                                  });
}

}  // namespace
}  // namespace nerova::platform::k8s::validation
