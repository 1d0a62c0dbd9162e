/*
 * Checks the tokenizer through its printed output: a table of selector texts is run through
 * AppendTokens, and each result is compared as one TokensString or one error message. Separate
 * tests cover what the table cannot show: tokens already in the caller's list, kinds outside the
 * enum, whole-label validation and the cutting helpers' promise to leave unmatched text alone.
 */
#include "lib/selector/tokenizer.h"

#include "lib/selector/tokenizer_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace nerova::selector {
namespace {

// A row expects either tokens or an error. An empty error marks a success row, so a failure row
// must name its message.
struct TokenCase {
  std::string text;
  std::string tokens;  // TokensString of the result, when error is empty
  std::string error;
};

// One label at the length limit and one a single byte over it.
const std::string kLabel512(512, 'a');
const std::string kLabel513 = std::string(512, 'a') + "b";

// Built on the first call, which happens inside a test, so the label constants above are already
// initialized. The table then lives until the program ends, which keeps the token values that view
// its texts valid.
const std::vector<TokenCase>& TokenCases() {
  // Some rows rest on small differences. "!==" is read as != and then fails on the single = that
  // is left. "a contains x" passes but "a starts with x" fails, because only the multi-word cut
  // skips the blanks before it tests for a word boundary. "all ()" is a label and two parentheses,
  // because the blank breaks the keyword form.
  static const std::vector<TokenCase> cases = {
      {"", "[TokEOF()]", ""},
      {" \t  \t", "[TokEOF()]", ""},
      {"a==  \"x\"", "[TokLabel(a) TokEq() TokStringLiteral(x) TokEOF()]", ""},
      {"a == ''", "[TokLabel(a) TokEq() TokStringLiteral() TokEOF()]", ""},
      {"a != \"it's\" || b == 'say \"hi\"'",
       "[TokLabel(a) TokNe() TokStringLiteral(it's) TokOr() TokLabel(b) TokEq() TokStringLiteral(say \"hi\") TokEOF()]",
       ""},
      {"a == 'x\ny'", "[TokLabel(a) TokEq() TokStringLiteral(x\ny) TokEOF()]", ""},
      {"a startswith \"x\"", "[TokLabel(a) TokStartsWith() TokStringLiteral(x) TokEOF()]", ""},
      {"a starts \t with\"x\"", "[TokLabel(a) TokStartsWith() TokStringLiteral(x) TokEOF()]", ""},
      {"a ends with 'x'", "[TokLabel(a) TokEndsWith() TokStringLiteral(x) TokEOF()]", ""},
      {"a notin {\"x\"}", "[TokLabel(a) TokNotIn() TokLBrace() TokStringLiteral(x) TokRBrace() TokEOF()]", ""},
      {"a not  in {\"x\"}", "[TokLabel(a) TokNotIn() TokLBrace() TokStringLiteral(x) TokRBrace() TokEOF()]", ""},
      {"a in{\"x\",}", "[TokLabel(a) TokIn() TokLBrace() TokStringLiteral(x) TokComma() TokRBrace() TokEOF()]", ""},
      {"a contains\"x\"", "[TokLabel(a) TokContains() TokStringLiteral(x) TokEOF()]", ""},
      {"a contains x", "[TokLabel(a) TokContains() TokLabel(x) TokEOF()]", ""},
      {"in == \"x\"", "[TokLabel(in) TokEq() TokStringLiteral(x) TokEOF()]", ""},
      {"has( app )", "[TokHas(app) TokEOF()]", ""},
      {"all( ) && global()", "[TokAll() TokAnd() TokGlobal() TokEOF()]", ""},
      {"!!has(x)", "[TokNot() TokNot() TokHas(x) TokEOF()]", ""},
      {"(a == \"x\") && !b in {}",
       "[TokLParen() TokLabel(a) TokEq() TokStringLiteral(x) TokRParen() TokAnd() TokNot() TokLabel(b) TokIn() "
       "TokLBrace() TokRBrace() TokEOF()]",
       ""},
      {"a == \"x\" b", "[TokLabel(a) TokEq() TokStringLiteral(x) TokLabel(b) TokEOF()]", ""},
      {"all ()", "[TokLabel(all) TokLParen() TokRParen() TokEOF()]", ""},
      {"Has(x)", "[TokLabel(Has) TokLParen() TokLabel(x) TokRParen() TokEOF()]", ""},
      {"k8s.io/app-name_1 == \"\"", "[TokLabel(k8s.io/app-name_1) TokEq() TokStringLiteral() TokEOF()]", ""},
      // Printed token lists and errors show at most 128 bytes of a value.
      {kLabel512 + " == \"x\"", "[TokLabel(" + kLabel512.substr(0, 128) + "... (512 bytes)) ... (4 tokens)]", ""},
      {kLabel513 + " == \"x\"", "", "label too long: " + kLabel513.substr(0, 128) + "... (513 bytes)"},
      {"'abc", "", "unterminated string"},
      {"a == \"abc'", "", "unterminated string"},
      {"a & b", "", "expected &&"},
      {"a |", "", "expected ||"},
      {"a = \"x\"", "", "expected =="},
      {"!==", "", "expected =="},
      {"a containsx \"y\"", "", "expected operator after label \"a\""},
      {"a starts with x", "", "expected operator after label \"a\""},
      {"a b", "", "expected operator after label \"a\""},
      {"a\n== \"x\"", "", "expected operator after label \"a\""},
      {"a ==\n\"x\"", "", "expected identifier"},
      {"\xc3\xa9 == \"x\"", "", "expected identifier"},
      {"has()", "", "expected identifier"},
      {"has(app", "", "no closing ')' after has("},
      {"has(app b)", "", "no closing ')' after has("},
      {"all(x)", "", "no closing ')' after all("},
      {"global(", "", "no closing ')' after global("},
  };
  return cases;
}

// Each text gives exactly its token list, or fails with exactly its error text.
TEST(AppendTokens, TokenizesTable) {
  // One list serves all rows, which also exercises its reuse after a failure.
  std::vector<Token> tokens;
  for (const TokenCase& c : TokenCases()) {
    SCOPED_TRACE(c.text);
    // Without this the TokEOF of the previous row would stay in front of the new tokens, since
    // AppendTokens only appends.
    tokens.clear();
    auto result = AppendTokens(tokens, c.text);
    if (!c.error.empty()) {
      // ASSERT leaves the test at once, so error() is not read from a successful result.
      ASSERT_FALSE(result) << TokensString(tokens);
      EXPECT_EQ(result.error().Message(), c.error);
      EXPECT_TRUE(tokens.empty()) << "a failure leaves no token list";
      continue;
    }
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(TokensString(tokens), c.tokens);
  }
}

// Tokens already in the caller's list count as the previous token, and survive success.
TEST(AppendTokens, AppendsAfterCallerTokens) {
  std::vector<Token> tokens;
  tokens.reserve(16);
  // Makes "in" the operator of a label that is not in the tokenized text; with an empty list it
  // would become a label.
  tokens.push_back({Kind::TokLabel, "x"});
  ASSERT_TRUE(AppendTokens(tokens, "in {'a'}"));
  EXPECT_EQ(TokensString(tokens), "[TokLabel(x) TokIn() TokLBrace() TokStringLiteral(a) TokRBrace() TokEOF()]");
  // The six tokens fit the 16 reserved slots.
  EXPECT_EQ(tokens.capacity(), 16u) << "no reallocation while the list fits";

  // Starts again from a lone label. The error must name x, which shows that the message takes its
  // label from the caller's token.
  tokens = {{Kind::TokLabel, "x"}};
  auto failed = AppendTokens(tokens, "y");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "expected operator after label \"x\"");
}

// Kind and Token print with the names of the table; other kinds as Kind(n).
TEST(Kind, PrintsNames) {
  EXPECT_EQ(String(Kind::TokNone), "TokNone");
  EXPECT_EQ(String(Kind::TokStartsWith), "TokStartsWith");
  EXPECT_EQ(String(Kind::TokEOF), "TokEOF");
  // TokEOF is 21, so 22 is the first value past the names, and -1 tests the lower bound.
  EXPECT_EQ(String(static_cast<Kind>(22)), "Kind(22)");
  EXPECT_EQ(String(static_cast<Kind>(-1)), "Kind(-1)");
  EXPECT_EQ((Token{Kind::TokLabel, "app"}).String(), "TokLabel(app)");
  EXPECT_EQ((Token{Kind::TokEOF, ""}).String(), "TokEOF()");
}

// ValidLabel accepts one whole identifier of 1 to 512 bytes and nothing else.
TEST(ValidLabel, AcceptsOneWholeIdentifier) {
  EXPECT_TRUE(ValidLabel("projectnerova.org/orchestrator"));
  EXPECT_TRUE(ValidLabel(kLabel512));
  EXPECT_FALSE(ValidLabel(kLabel513));
  EXPECT_FALSE(ValidLabel(""));
  // The cut succeeds here but leaves " b" as the rest, so the text is not one whole label.
  EXPECT_FALSE(ValidLabel("a b"));
  EXPECT_FALSE(ValidLabel("a'"));
  // Leading blanks are not skipped, so the identifier run is empty.
  EXPECT_FALSE(ValidLabel(" a"));
}

// The cutting helpers leave their input unchanged when they do not match.
TEST(TokenizerInternal, CutHelpers) {
  // Dot, slash, dash and underscore belong to the run; the blank ends it and stays in the rest.
  auto cut = internal::CutIdentifier("app.x/y-z_1 == 'w'");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->identifier, "app.x/y-z_1");
  EXPECT_EQ(cut->rest, " == 'w'");

  // "in" is a prefix here, but the s after it is an identifier character, so there is no word
  // boundary.
  std::string_view text = "instance";
  EXPECT_FALSE(internal::CutPrefixCheckBreak(text, "in"));
  EXPECT_EQ(text, "instance");
  text = "in{";
  EXPECT_TRUE(internal::CutPrefixCheckBreak(text, "in"));
  EXPECT_EQ(text, "{");

  // "not" and its blank match before "inx" fails at the boundary, so this shows that a partial
  // match is undone.
  text = "not inx";
  EXPECT_FALSE(internal::CutMultiWordPrefixCheckBreak(text, {"not", "in"}));
  EXPECT_EQ(text, "not inx");
  // The blanks after the last word are cut as well, leaving "{" without the two blanks before it.
  text = "not \t in  {";
  EXPECT_TRUE(internal::CutMultiWordPrefixCheckBreak(text, {"not", "in"}));
  EXPECT_EQ(text, "{");
  // The text is shorter than the first word.
  text = "no";
  EXPECT_FALSE(internal::CutMultiWordPrefixCheckBreak(text, {"not", "in"})) << "no read past the end";
}

}  // namespace
}  // namespace nerova::selector
