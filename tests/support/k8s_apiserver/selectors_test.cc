/*
 * Checks the selector parsers and their matching together, by parsing short texts and evaluating
 * the result against fixed labels or names. The tables hold valid label selectors with their
 * expected outcome, and malformed label and field texts that must give an error.
 */
#include "tests/support/k8s_apiserver/selectors_internal.h"

#include <gtest/gtest.h>

namespace nerova::tests::k8s_apiserver::internal {
namespace {

using Json = nlohmann::ordered_json;

struct LabelCase {
  std::string_view selector;
  bool matches;  // against {app: web, tier: front}
};

// Each operator of the label grammar, with spacing and prefixed keys, against fixed labels.
TEST(LabelSelector, EvaluatesTheGrammar) {
  const Json labels = {{"app", "web"}, {"tier", "front"}, {"nerova.dev/affinity-type", "host"}};
  constexpr LabelCase kCases[] = {
      {"", true},
      {"app=web", true},
      {"app==web", true},
      {"app = web", true},
      {"app!=web", false},
      {"app!=db", true},
      {"app in (web,db)", true},
      {"app in ( db )", false},
      {"app notin (db, cache)", true},
      {"missing notin (x)", true},
      {"tier", true},
      {"!tier", false},
      {"!nerova.dev/other-type", true},
      {"nerova.dev/affinity-type=host,app=web", true},
      {"app=web,tier=back", false},
      {"app=", false},
  };
  for (const LabelCase& c : kCases) {
    SCOPED_TRACE(c.selector);
    auto selector = LabelSelector::Parse(c.selector);
    // An assertion, not an expectation, because the next line dereferences the result.
    ASSERT_TRUE(selector) << selector.error().Message();
    EXPECT_EQ(selector->Matches(labels), c.matches);
  }
}

// Malformed selectors are errors, never a match-all.
TEST(LabelSelector, RefusesMalformedText) {
  // "," stands for two empty requirements, and "a b" fails because a key must be followed by an
  // operator.
  for (std::string_view text : {"app in web", "app in (web", "a b", "-bad=x", "app=v@l", ",", "app > 3", "app in ()",
                           "app notin ( )"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(LabelSelector::Parse(text));
  }
}

// Field selectors: the two metadata fields, the three operators and backslash escapes.
TEST(FieldSelector, ParsesTermsAndEscapes) {
  // The C++ literal doubles each backslash. The parser sees a\,b\=c\\d, decodes it to a,b=c\d, and
  // splits only at the comma before the second term.
  auto escaped = FieldSelector::Parse("metadata.name=a\\,b\\=c\\\\d,metadata.namespace!=kube-system");
  ASSERT_TRUE(escaped) << escaped.error().Message();
  EXPECT_TRUE(escaped->Matches("default", "a,b=c\\d"));
  EXPECT_FALSE(escaped->Matches("kube-system", "a,b=c\\d"));
  EXPECT_TRUE(FieldSelector::Parse("metadata.name==x")->Matches("", "x"));
  // spec.nodeName is refused because pods defaults to false.
  for (std::string_view bad : {"spec.nodeName=n1", "metadata.name", "metadata.name=a\\x", "metadata.name=a=b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(FieldSelector::Parse(bad));
  }
}

}  // namespace
}  // namespace nerova::tests::k8s_apiserver::internal
