/*
 * Checks selectors from text to tree, canonical text, ID, verdicts and restrictions. A table
 * drives the broad cases: a row gives a text and either its exact error or what it must print,
 * match and restrict, and goes through both Parse and Validate. Separate tests cover what a table
 * cannot show, such as node identity, tree shape and the restrictions cache. They use the
 * process-wide parsers, except the token buffer test, which makes its own because it measures the
 * capacity left by earlier calls. The cache test depends on the order of its calls, as one slot
 * serves all selectors.
 */
#include "lib/selector/selector.h"

#include "lib/hash/hash.h"
#include "lib/selector/node.h"
#include "lib/selector/parser.h"
#include "lib/std/uniquestr/uniquestr.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace nerova::selector {
namespace {

using LabelMap = std::map<std::string, std::string>;
using stdx::uniquestr::Make;

// The label sets every row of the table is evaluated against, in this order.
const std::vector<LabelMap>& LabelSets() {
  // The position of a set here is its position in Row::matches, so adding or moving a set changes
  // every row that parses. The empty set separates a missing label from one with another value:
  // app != 'web' gives 1011, true for the first set although it has no app.
  static const std::vector<LabelMap> sets = {
      {},
      {{"app", "web"}, {"tier", "front"}},
      {{"app", "db"}, {"tier", "back"}, {"env", "prod"}},
      {{"a", "x"}, {"b", "y"}},
  };
  return sets;
}

struct Row {
  std::string text;
  std::string error{};      // the parse error, or empty
  std::string canonical{};  // when it parses
  std::string matches{};    // '1' or '0' per label set
  std::string restrictions{};
};

// Several values are written with single spaces between them, as in "db web". An empty argument
// gives [], which does not tell an unset value list from one that is set but empty; the
// satisfiability checks in the cache test look at that difference directly.
std::string Present(std::string_view values) {
  return "{MustBePresent:true, MustBeAbsent:false, MustHaveOneOfValues:[" + std::string(values) + "]}";
}
const std::string kAbsent = "{MustBePresent:false, MustBeAbsent:true, MustHaveOneOfValues:[]}";

const std::vector<Row>& Rows() {
  // Value order follows how unions gather. For a == 'x' || (a in {'c', 'd'} || a == 'b') || a ==
  // 'a', the inner union gives c d b; the outer one holds x, appends these to get x c d b, then
  // sorts that to b c d x before appending a, hence b c d x a. An intersection keeps the common
  // values: {x, z} with {x, y, z} leaves x z, and the union then adds w.
  static const std::vector<Row> rows = {
      {"", "", "all()", "1111", "map[]"},
      {" \t ", "", "all()", "1111", "map[]"},
      {"all( )", "", "all()", "1111", "map[]"},
      {"global()", "", "global()", "1111", "map[]"},
      {"all() && global()", "", "(all() && global())", "1111", "map[]"},
      {"app == \"web\"", "", "app == \"web\"", "0100", "map[app:" + Present("web") + "]"},
      {"app != 'web'", "", "app != \"web\"", "1011", "map[]"},
      {"has( tier )", "", "has(tier)", "0110", "map[tier:" + Present("") + "]"},
      {"!has(tier)", "", "!has(tier)", "1001", "map[tier:" + kAbsent + "]"},
      {"app in {\"web\", \"db\", \"web\"}", "", "app in {\"db\", \"web\"}", "0110", "map[app:" + Present("db web") + "]"},
      {"app not in {\"web\",}", "", "app not in {\"web\"}", "1011", "map[]"},
      {"a in {}", "", "a in {}", "0000", "map[a:" + Present("") + "]"},
      {"a not in {}", "", "a not in {}", "1111", "map[]"},
      {"app contains \"e\"", "", "app contains \"e\"", "0100", "map[app:" + Present("") + "]"},
      {"tier contains ''", "", "tier contains \"\"", "0110", "map[tier:" + Present("") + "]"},
      {"app startswith \"d\"", "", "app starts with \"d\"", "0010", "map[app:" + Present("") + "]"},
      {"app ends  with \"b\"", "", "app ends with \"b\"", "0110", "map[app:" + Present("") + "]"},
      {"a == \"x\" && a == \"y\"", "", "(a == \"x\" && a == \"y\")", "0000", "map[a:" + Present("") + "]"},
      {"has(a) && !has(a)", "", "(has(a) && !has(a))", "0000",
       "map[a:{MustBePresent:true, MustBeAbsent:true, MustHaveOneOfValues:[]}]"},
      {"a == \"x\" || a == \"y\"", "", "(a == \"x\" || a == \"y\")", "0001", "map[a:" + Present("x y") + "]"},
      {"a == \"x\" || has(a)", "", "(a == \"x\" || has(a))", "0001", "map[a:" + Present("") + "]"},
      {"a == \"x\" || b == \"y\"", "", "(a == \"x\" || b == \"y\")", "0001", "map[]"},
      {"!has(a) || !has(a)", "", "(!has(a) || !has(a))", "1110", "map[a:" + kAbsent + "]"},
      {"!a == \"x\"", "", "!a == \"x\"", "1110", "map[]"},
      {"!has(a) && b in {\"q\", \"p\"}", "", "(!has(a) && b in {\"p\", \"q\"})", "0000",
       "map[a:" + kAbsent + " b:" + Present("p q") + "]"},
      {"has(a) && (b == \"x\" || c == \"y\")", "", "(has(a) && (b == \"x\" || c == \"y\"))", "0000",
       "map[a:" + Present("") + "]"},
      {"a == \"x\" && b != 'say \"hi\"'", "", "(a == \"x\" && b != 'say \"hi\"')", "0001",
       "map[a:" + Present("x") + "]"},
      {"!(x in {\"b\", \"a\"} || has(y))", "", "!(x in {\"a\", \"b\"} || has(y))", "1111", "map[]"},
      {"a == \"x\" || b == \"y\" && c == \"z\"", "", "(a == \"x\" || (b == \"y\" && c == \"z\"))", "0001", "map[]"},
      {"(a == \"x\" && b == \"y\") && c == \"z\"", "", "((a == \"x\" && b == \"y\") && c == \"z\")", "0000",
       "map[a:" + Present("x") + " b:" + Present("y") + " c:" + Present("z") + "]"},
      {"(a in {'x', 'z'} && a in {'z', 'y', 'x'}) || a == 'w'", "",
       "((a in {\"x\", \"z\"} && a in {\"x\", \"y\", \"z\"}) || a == \"w\")", "0001", "map[a:" + Present("x z w") + "]"},
      // A union sorts what it has gathered and appends the operand's new values in their order.
      {"a == 'x' || (a in {'c', 'd'} || a == 'b')", "", "(a == \"x\" || (a in {\"c\", \"d\"} || a == \"b\"))", "0001",
       "map[a:" + Present("x c d b") + "]"},
      {"a == 'x' || (a in {'c', 'd'} || a == 'b') || a == 'a'", "",
       "(a == \"x\" || (a in {\"c\", \"d\"} || a == \"b\") || a == \"a\")", "0001", "map[a:" + Present("b c d x a") + "]"},
      {"(a == 'x' && b == 'p') || (a == 'y' && b == 'q') || (a == 'z' && b == 'p')", "",
       "((a == \"x\" && b == \"p\") || (a == \"y\" && b == \"q\") || (a == \"z\" && b == \"p\"))", "0000",
       "map[a:" + Present("x y z") + " b:" + Present("p q") + "]"},
      {"a == 'x' || has(a) || a == 'y'", "", "(a == \"x\" || has(a) || a == \"y\")", "0001",
       "map[a:" + Present("") + "]"},
      {"!!has(a)", "", "has(a)", "0001", "map[a:" + Present("") + "]"},
      {"!(!has(a))", "", "has(a)", "0001", "map[a:" + Present("") + "]"},
      {"!!!has(a)", "", "!has(a)", "1110", "map[a:" + kAbsent + "]"},
      {"in == \"x\"", "", "in == \"x\"", "0000", "map[in:" + Present("x") + "]"},
      {"a in{\"x\"}", "", "a in {\"x\"}", "0001", "map[a:" + Present("x") + "]"},
      {"a notin {\"x\"}", "", "a not in {\"x\"}", "1110", "map[]"},
      {"b contains\"y\"", "", "b contains \"y\"", "0001", "map[b:" + Present("") + "]"},
      // Errors of the parser.
      {"a", "unexpected end of string looking for op"},
      {"a == b", "expected string"},
      {"a contains x", "expected string"},
      {"a in \"x\"", "expected set literal"},
      {"a in {\"x\" \"y\"}", "expected }"},
      {"a in {\"x\"", "expected }"},
      {"a in {,}", "expected }"},
      {"(a == \"x\"", "expected )"},
      {"a (", "expected == or != not: TokLParen()"},
      {"Has(x)", "expected == or != not: TokLParen()"},
      {"a == \"x\" ||", "unexpected token: TokEOF()"},
      {"a == \"x\" &&", "unexpected token: TokEOF()"},
      {"!", "unexpected token: TokEOF()"},
      {"{}", "unexpected token: TokLBrace()"},
      {"a == \"x\")", "unexpected content at end of selector [TokRParen() TokEOF()]"},
      {"a == \"x\" b", "unexpected content at end of selector [TokLabel(b) TokEOF()]"},
      // Errors of the tokenizer pass through unchanged.
      {"a == 'x", "unterminated string"},
      {"a b", "expected operator after label \"a\""},
      {"has()", "expected identifier"},
  };
  return rows;
}

// Every row parses to its canonical text, matches exactly its label sets and has its
// restrictions, or fails with exactly its error; Validate agrees with Parse on every row.
TEST(SelectorTable, ParsesEvaluatesAndRestricts) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.text);
    auto sel = Parse(row.text);
    auto valid = Validate(row.text, 100);
    if (!row.error.empty()) {
      ASSERT_FALSE(sel) << (*sel)->String();
      EXPECT_EQ(sel.error().Message(), row.error);
      ASSERT_FALSE(valid);
      EXPECT_EQ(valid.error().Message(), row.error);
      continue;
    }
    ASSERT_TRUE(sel) << sel.error();
    EXPECT_TRUE(valid) << valid.error();
    EXPECT_EQ((*sel)->String(), row.canonical);
    EXPECT_EQ((*sel)->UniqueID(), hash::MakeUniqueID("s", row.canonical));
    std::string matches;
    for (const LabelMap& labels : LabelSets()) {
      matches.push_back((*sel)->Evaluate(labels) ? '1' : '0');
    }
    EXPECT_EQ(matches, row.matches);
    EXPECT_EQ((*sel)->LabelRestrictions()->String(), row.restrictions);
  }
}

// Unique IDs checked against vectors computed once with python3:
//   python3 -c 'import hashlib,base64,sys; [print("s:"+base64.urlsafe_b64encode(
//     hashlib.sha224(("s:"+t).encode()).digest()).decode().rstrip("=")) for t in sys.argv[1:]]' ...
TEST(SelectorID, MatchesPythonVectors) {
  // The hash covers canonical text, so the spelling of the input does not matter: " a == 'x' " is
  // hashed as s:a == "x". SHA-224 yields 28 bytes, 224 bits, which take 38 base64 characters at
  // six bits each once the padding is dropped.
  EXPECT_EQ((*Parse(""))->UniqueID(), "s:5y5I3VdRZfDU01O--xXAPx2yxCQQqMf0M6IWug");
  EXPECT_EQ((*Parse("has(a)&&(b=='x'||c==\"y\")"))->UniqueID(), "s:LvcFJZEb1oy87av8xn_R96ymcaqB-Uuuz4L7qQ");
  EXPECT_EQ((*Parse(" a == 'x' "))->UniqueID(), "s:0LriL27abMJ0N52C5_wqdiGYzoN0tcD__T7VRw");
}

// The parser builds flat lists per operator, keeps parentheses as nesting, folds negations and
// makes an absent set of "{}".
TEST(Parser, BuildsTreeShapes) {
  // && binds tighter than ||, so the root is an or node of two operands: the test on a, and an and
  // node holding the tests on b and c.
  auto sel = Parse("a == \"x\" || b == \"y\" && c == \"z\"");
  ASSERT_TRUE(sel);
  const auto& root = (*sel)->Root();
  ASSERT_EQ(root->Kind(), NodeKind::kOr);
  const auto& ors = static_cast<const OrNode&>(*root).operands;
  ASSERT_EQ(ors.size(), 2u);
  EXPECT_EQ(ors[0]->Kind(), NodeKind::kLabelEqValue);
  ASSERT_EQ(ors[1]->Kind(), NodeKind::kAnd);
  EXPECT_EQ(static_cast<const AndNode&>(*ors[1]).operands.size(), 2u);

  // Three operands in one node, not a pair inside a pair; chaining the same operator adds no
  // depth.
  auto flat = Parse("a == 'x' && b == 'y' && c == 'z'");
  ASSERT_EQ((*flat)->Root()->Kind(), NodeKind::kAnd);
  EXPECT_EQ(static_cast<const AndNode&>(*(*flat)->Root()).operands.size(), 3u);

  auto nested = Parse("(a == 'x' && b == 'y') && c == 'z'");
  const auto& outer = static_cast<const AndNode&>(*(*nested)->Root()).operands;
  ASSERT_EQ(outer.size(), 2u);
  EXPECT_EQ(outer[0]->Kind(), NodeKind::kAnd);

  auto negated = Parse("!a == 'x'");
  ASSERT_EQ((*negated)->Root()->Kind(), NodeKind::kNot);
  EXPECT_EQ(static_cast<const NotNode&>(*(*negated)->Root()).operand->Kind(), NodeKind::kLabelEqValue);
  EXPECT_EQ((*Parse("!(!has(a))"))->Root()->Kind(), NodeKind::kHas);

  auto empty = Parse("a in {}");
  ASSERT_EQ((*empty)->Root()->Kind(), NodeKind::kLabelInSet);
  EXPECT_TRUE(static_cast<const LabelInSetNode&>(*(*empty)->Root()).value.IsAbsent());
  // A trailing comma is accepted, the second y is dropped and the rest is sorted: y, x, y becomes
  // x, y.
  auto trailing = Parse("a in {\"y\", \"x\", \"y\",}");
  const StringSet& set = static_cast<const LabelInSetNode&>(*(*trailing)->Root()).value;
  EXPECT_EQ(set.StringSlice(), (std::vector<std::string>{"x", "y"}));
}

// The fixed errors are returned as the shared values; the nesting error wraps its value.
TEST(Parser, FixedErrorsAreSharedValues) {
  EXPECT_TRUE(Parse("a").error().SameAs(ErrUnexpectedEndOfString()));
  EXPECT_TRUE(Parse("a == b").error().SameAs(ErrExpectedString()));
  EXPECT_TRUE(Parse("a in x").error().SameAs(ErrExpectedSetLiteral()));
  EXPECT_TRUE(Parse("a in {'x'").error().SameAs(ErrExpectedRBrace()));
  EXPECT_TRUE(Parse("(has(a)").error().SameAs(ErrExpectedRParen()));
  // Two pairs of parentheses against a limit of one; those of has( ) do not count. The message
  // carries the caller's limit, so the error cannot be one fixed value and is matched through Is
  // instead.
  auto deep = Validate("((has(a)))", 1);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Message(), "parentheses nested too deep (limit 1)");
  EXPECT_TRUE(errors::Is(deep.error(), ErrNestingTooDeep()));
}

// A token list of 4096 or more serves one call only; a smaller growth is kept.
TEST(Parser, TokenBufferGrowsOnlyBelowTheBound) {
  Parser parser = Parser::New();
  EXPECT_EQ(parser.TokenCapacityForTest(), kInitialTokenCapacity);
  std::string medium = "a in {";
  // Each round adds a literal and a comma, so 100 rounds give 200 tokens plus the few around them:
  // enough to outgrow the initial buffer, well short of 4096.
  for (int i = 0; i < 100; ++i) {
    medium += "'v" + std::to_string(i) + "',";
  }
  medium += "}";
  ASSERT_TRUE(parser.Parse(medium));  // about 205 tokens
  const size_t grown = parser.TokenCapacityForTest();
  EXPECT_GT(grown, kInitialTokenCapacity);
  EXPECT_LT(grown, kMaxRetainedTokenCapacity);

  std::string large = "has(a)";
  // Each round adds four tokens (&&, label, ==, literal), so 3000 rounds give about 12000 and pass
  // the bound of 4096; with has(a) they make 3001 operands.
  for (int i = 0; i < 3000; ++i) {
    large += " && l" + std::to_string(i) + " == 'v'";
  }
  auto sel = parser.Parse(large);  // about 12000 tokens
  ASSERT_TRUE(sel) << sel.error();
  EXPECT_EQ(static_cast<const AndNode&>(*(*sel)->Root()).operands.size(), 3001u);
  EXPECT_EQ(parser.TokenCapacityForTest(), grown) << "the large buffer served one call only";
  // The stray parenthesis comes last, so the parser meets it with the long token list already
  // built.
  EXPECT_FALSE(parser.Validate(large + " )", 10));
  EXPECT_EQ(parser.TokenCapacityForTest(), grown) << "also after a failure";
}

// Equal compares IDs and absence; And and Inverted share the roots.
TEST(Selector, EqualAndInvertedAnd) {
  auto a = *Parse("a==\"x\"");
  auto b = *Parse(" a == 'x' ");
  EXPECT_TRUE(Equal(a.get(), b.get()));
  EXPECT_FALSE(Equal(a.get(), nullptr));
  EXPECT_TRUE(Equal(nullptr, nullptr));
  EXPECT_FALSE(Equal(a.get(), (*Parse("a == 'y'")).get()));

  auto notHas = *Parse("!has(a)");
  EXPECT_EQ(notHas->Inverted()->String(), "has(a)");
  // Pointer comparison: the operand node itself becomes the new root, not a copy of it.
  EXPECT_EQ(notHas->Inverted()->Root(), static_cast<const NotNode&>(*notHas->Root()).operand);
  EXPECT_EQ((*Parse("has(a)"))->Inverted()->String(), "!has(a)");

  // The right-hand selector is a temporary that ends with this statement; the new and node keeps
  // its root alive through the shared pointer.
  auto both = a->And(**Parse("b == \"y\""));
  EXPECT_EQ(both->String(), "(a == \"x\" && b == \"y\")");
  EXPECT_EQ(both->UniqueID(), (*Parse(both->String()))->UniqueID());
  auto nested = both->And(*both);
  EXPECT_EQ(nested->String(), "((a == \"x\" && b == \"y\") && (a == \"x\" && b == \"y\"))") << "no flattening";

  EXPECT_TRUE(MatchAll()->Evaluate({}));
  EXPECT_FALSE(MatchNothing()->Evaluate({{"a", "x"}}));
  EXPECT_EQ(MatchNothing()->String(), "!all()");
}

// The prefix visitor renames every label-testing node and the ID follows the new text.
TEST(Selector, PrefixVisitorRenamesLabels) {
  auto sel = *Parse("has(a) && b in {\"x\"} && !(c != 'y' || d contains 'z') && all()");
  // A copy, not a reference: UniqueID returns the field that AcceptVisitor overwrites, and a
  // reference would show the new ID below.
  const std::string before = sel->UniqueID();
  PrefixVisitor visitor("pre.");
  sel->AcceptVisitor(visitor);
  EXPECT_EQ(sel->String(), "(has(pre.a) && pre.b in {\"x\"} && !(pre.c != \"y\" || pre.d contains \"z\") && all())");
  EXPECT_EQ(sel->UniqueID(), hash::MakeUniqueID("s", sel->String()));
  EXPECT_NE(sel->UniqueID(), before);
  // pre.a is present with an empty value, which is enough for has. pre.c equals y and pre.d is
  // missing, so both sides of the || are false and the negation is true. With the old names,
  // has(pre.a) already fails.
  EXPECT_TRUE(sel->Evaluate({{"pre.a", ""}, {"pre.b", "x"}, {"pre.c", "y"}}));
  EXPECT_FALSE(sel->Evaluate({{"a", ""}, {"b", "x"}, {"c", "y"}}));

  auto all = *Parse("all()");
  all->AcceptVisitor(visitor);
  EXPECT_EQ(all->String(), "all()");
}

// A label source other than a plain map: evaluation asks it for interned names only.
TEST(Selector, EvaluatesAnyLabelSource) {
  class Fixed final : public selector::Labels {
   public:
    std::optional<Handle> GetHandle(Handle name) const override {
      ++asks;
      if (name == Make("app")) {
        return Make("web");
      }
      return std::nullopt;
    }
    mutable int asks = 0;
  };
  Fixed labels;
  // app is web: the first test asks once and is false, the second asks again and is true, so never
  // is not looked up and the count ends at 2.
  auto sel = *Parse("app == 'db' || app in {'web', 'x'} || has(never)");
  EXPECT_TRUE(sel->EvaluateLabels(labels));
  EXPECT_EQ(labels.asks, 2) << "|| stops at the first true operand";
}

// The restriction of the last selector asked is shared; another selector in between
// recomputes it; the verdict of PossibleToSatisfy follows the merged restriction.
TEST(LabelRestrictions, CachedByIdentityAndSatisfiable) {
  auto first = *Parse("a == \"x\"");
  // Holding on to this result matters: while it lives, no later result can be given the same
  // address, so the inequality checks below prove a fresh computation.
  auto again = first->LabelRestrictions();
  EXPECT_EQ(first->LabelRestrictions(), again);
  // Same text and ID, but another object, so asking it replaces the one cached entry and first has
  // to be computed again.
  auto copy = *Parse("a == \"x\"");
  auto other = copy->LabelRestrictions();
  EXPECT_NE(other, again) << "keyed by identity, not by text";
  EXPECT_EQ(other->String(), again->String());
  EXPECT_NE(first->LabelRestrictions(), again) << "recomputed after another selector";
  EXPECT_EQ(again->String(), "map[a:{MustBePresent:true, MustBeAbsent:false, MustHaveOneOfValues:[x]}]");

  struct Satisfy {
    std::string text, label;
    bool possible;
  };
  // True means only that the restriction does not rule out a match: a in {} counts as possible,
  // though the table shows it matching no set. The equality pair leaves no common value, has with
  // !has demands presence and absence at once, and {x, y} with {y, z} leaves y.
  const Satisfy cases[] = {
      {"a in {}", "a", true},
      {"a == \"x\" && a == \"y\"", "a", false},
      {"has(a) && !has(a)", "a", false},
      {"a in {'x', 'y'} && a in {'y', 'z'}", "a", true},
  };
  for (const Satisfy& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = (*Parse(c.text))->LabelRestrictions();
    const LabelRestriction* got = r->Get(Make(c.label));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->PossibleToSatisfy(), c.possible);
  }
  auto empty = (*Parse("a == \"x\" && a == \"y\""))->LabelRestrictions();
  // A set but empty list records the contradiction between x and y; an unset one would mean no
  // demand on the value.
  ASSERT_TRUE(empty->Get(Make("a"))->mustHaveOneOfValues.has_value()) << "present but empty";
  EXPECT_EQ(empty->Len(), 1u);
  // a != 'x' is also true when a is missing, so it restricts nothing.
  EXPECT_TRUE((*Parse("a != 'x'"))->LabelRestrictions()->IsAbsent());
}

// Normalise trims Unicode white space and gives canonical text, or the trimmed text.
TEST(Normalise, CanonicalOrTrimmed) {
  EXPECT_EQ(Normalise("  a=='x' "), "a == \"x\"");
  // The text lacks a value after == and does not parse, so the trimmed input comes back; the
  // leading bytes outside ASCII count as white space too.
  EXPECT_EQ(Normalise("\xc2\xa0\n a == \t"), "a ==");
  EXPECT_EQ(Normalise("\n\thas(a)&&has(b)\r\n"), "(has(a) && has(b))");
  EXPECT_EQ(Normalise(""), "all()");
}

}  // namespace
}  // namespace nerova::selector
