// Properties over generated and mutated selector texts, and the nesting limits.

#include "lib/selector/selector.h"

#include "lib/std/uniquestr/uniquestr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace nerova::selector {
namespace {

using LabelMap = std::map<std::string, std::string>;

// Random selector texts in varied spellings (quotes, blanks, operator spellings, nesting).
class TextGenerator {
 public:
  explicit TextGenerator(uint64_t seed) : rng_(seed) {}

  size_t Below(size_t n) { return static_cast<size_t>(rng_() % n); }

  std::string Blank() {
    static const char* const kBlanks[] = {"", " ", "  ", "\t", " \t "};
    return kBlanks[Below(5)];
  }
  std::string Label() {
    static const char* const kLabels[] = {"a", "b", "app", "k8s.io/name", "in", "not", "has", "x-y_z.1"};
    return kLabels[Below(8)];
  }
  std::string Literal() {
    static const char* const kValues[] = {"", "x", "y", "web", "say \"hi\"", "it's", "a b", "{}"};
    const std::string value = kValues[Below(8)];
    const char quote = value.find('"') != std::string::npos ? '\'' : value.find('\'') != std::string::npos ? '"'
                       : Below(2) == 0                         ? '\''
                                                               : '"';
    return quote + value + quote;
  }

  std::string Operation(int depth) {
    std::string out;
    for (size_t n = Below(4) == 0 ? Below(4) : 0; n > 0; --n) {
      out += "!" + Blank();
    }
    switch (Below(depth > 0 ? 9 : 8)) {
      case 0:
        return out + "has(" + Blank() + Label() + Blank() + ")";
      case 1:
        return out + (Below(2) == 0 ? "all(" : "global(") + Blank() + ")";
      case 2:
      case 3: {
        static const char* const kOps[] = {"==", "!=", "contains", "starts with", "startswith", "ends  with"};
        return out + Label() + " " + kOps[Below(6)] + Blank() + Literal();
      }
      case 4:
      case 5: {
        std::string set = "{" + Blank();
        for (size_t n = Below(4); n > 0; --n) {
          set += Literal() + Blank() + (n > 1 || Below(3) == 0 ? "," : "") + Blank();
        }
        static const char* const kOps[] = {"in", "not in", "notin"};
        return out + Label() + " " + kOps[Below(3)] + Blank() + set + "}";
      }
      case 6:
      case 7:
        return out + Label() + Blank() + (Below(2) == 0 ? "==" : "!=") + Blank() + Literal();
      default:
        return out + "(" + Blank() + Or(depth - 1) + Blank() + ")";
    }
  }
  std::string And(int depth) {
    std::string out = Operation(depth);
    for (size_t n = Below(3); n > 0; --n) {
      out += Blank() + "&&" + Blank() + Operation(depth);
    }
    return out;
  }
  std::string Or(int depth) {
    std::string out = And(depth);
    for (size_t n = Below(3); n > 0; --n) {
      out += Blank() + "||" + Blank() + And(depth);
    }
    return out;
  }

  // One to three random byte-level edits.
  std::string Mutate(std::string text) {
    static const char* const kPieces[] = {"(", ")", "{", "}", ",", "'", "\"", "!", "&&", "||", "=", "&", "|",
                                          "in", "not", "has(", "all(", "\n", "\xff", " ", "a"};
    for (size_t n = 1 + Below(3); n > 0; --n) {
      const size_t at = Below(text.size() + 1);
      switch (Below(4)) {
        case 0:
          text.insert(at, kPieces[Below(std::size(kPieces))]);
          break;
        case 1:
          text.erase(at, 1 + Below(4));
          break;
        case 2:
          if (!text.empty()) {
            text[Below(text.size())] = static_cast<char>(rng_());
          }
          break;
        default:
          text.resize(at);
          break;
      }
    }
    return text;
  }

 private:
  std::mt19937_64 rng_;
};

const std::vector<LabelMap>& Samples() {
  static const std::vector<LabelMap> samples = {
      {},
      {{"a", "x"}, {"b", "y"}},
      {{"app", "web"}, {"in", "say \"hi\""}, {"not", ""}},
      {{"a", "it's"}, {"k8s.io/name", "a b"}, {"has", "{}"}, {"x-y_z.1", "y"}},
  };
  return samples;
}

// Parse and Validate agree on every text (same error text); a parsed selector's canonical
// text parses to a selector with the same text, ID, verdicts and restrictions.
TEST(SelectorProperties, CanonicalRoundTripAndValidateAgree) {
  TextGenerator gen(20261219);
  int parsed = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string text = gen.Or(3);
    if (i % 2 == 1) {
      text = gen.Mutate(text);
    }
    SCOPED_TRACE(text);
    auto sel = Parse(text);
    auto valid = Validate(text, kParseDepthLimit);
    ASSERT_EQ(sel.ok(), valid.ok()) << (sel ? "validate: " + valid.error().Message() : sel.error().Message());
    if (!sel) {
      ASSERT_EQ(sel.error().Message(), valid.error().Message());
      continue;
    }
    ++parsed;
    auto again = Parse((*sel)->String());
    ASSERT_TRUE(again) << again.error() << " from " << (*sel)->String();
    ASSERT_EQ((*again)->String(), (*sel)->String());
    ASSERT_EQ((*again)->UniqueID(), (*sel)->UniqueID());
    ASSERT_TRUE(Equal(sel->get(), again->get()));
    for (const LabelMap& labels : Samples()) {
      ASSERT_EQ((*sel)->Evaluate(labels), (*again)->Evaluate(labels));
    }
    ASSERT_EQ((*sel)->LabelRestrictions()->String(), (*again)->LabelRestrictions()->String());
  }
  EXPECT_GT(parsed, 2000) << "the generator mostly makes valid selectors";
}

std::string Nested(int pairs, std::string_view open, std::string_view inner) {
  std::string out;
  for (int i = 0; i < pairs; ++i) {
    out += open;
  }
  out += inner;
  out.append(static_cast<size_t>(pairs), ')');
  return out;
}

// The nesting limit holds at and one past the bound for plain parentheses, negated ones and
// operator chains, and trees at the limit evaluate, print and compute restrictions. Runs on
// its own thread with an ordinary stack.
TEST(SelectorProperties, NestingLimitsHold) {
  std::thread worker([] {
    struct Case {
      std::string_view open, inner;
    };
    const Case cases[] = {{"(", "has(a)"}, {"!(", "has(a)"}, {"!!(", "a == 'x' && b == 'y'"},
                          {"a == 'x' || !(b == 'y' && ", "has(z)"}};
    const LabelMap labels = {{"a", "q"}, {"b", "y"}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.open);
      auto atLimit = Parse(Nested(1000, c.open, c.inner));
      ASSERT_TRUE(atLimit) << atLimit.error();
      auto past = Parse(Nested(1001, c.open, c.inner));
      ASSERT_FALSE(past);
      EXPECT_EQ(past.error().Message(), "parentheses nested too deep (limit 1000)");
      auto validateAt = Validate(Nested(100, c.open, c.inner), 100);
      EXPECT_TRUE(validateAt) << validateAt.error();
      auto validatePast = Validate(Nested(101, c.open, c.inner), 100);
      ASSERT_FALSE(validatePast);
      EXPECT_EQ(validatePast.error().Message(), "parentheses nested too deep (limit 100)");
      EXPECT_FALSE((*atLimit)->String().empty());
      (void)(*atLimit)->Evaluate(labels);
      (void)(*atLimit)->LabelRestrictions();

      // The canonical text may nest up to twice as deep as its source (it parenthesises every
      // && and || list), so the round trip is checked at a depth whose canonical form fits.
      auto source = Parse(Nested(400, c.open, c.inner));
      ASSERT_TRUE(source);
      auto again = Parse((*source)->String());
      ASSERT_TRUE(again) << again.error();
      EXPECT_EQ((*again)->UniqueID(), (*source)->UniqueID());
      EXPECT_EQ((*source)->Evaluate(labels), (*again)->Evaluate(labels));
      EXPECT_EQ((*source)->LabelRestrictions()->String(), (*again)->LabelRestrictions()->String());
    }

    // Kept as it is: a text at the limit whose top level is a list prints one level deeper,
    // and that canonical text is refused by the same limit.
    auto deepest = Parse("a == 'x' && " + Nested(1000, "(a == 'x' && ", "has(z)"));
    ASSERT_TRUE(deepest) << deepest.error();
    auto reparsed = Parse((*deepest)->String());
    ASSERT_FALSE(reparsed);
    EXPECT_EQ(reparsed.error().Message(), "parentheses nested too deep (limit 1000)");
  });
  worker.join();
}

// Large hostile texts end with their error (or parse) without exhausting the stack.
TEST(SelectorProperties, HostileTextsFailCleanly) {
  const size_t kSize = 1 << 20;
  struct Case {
    std::string text;
    std::string error;
  };
  std::string chain;
  while (chain.size() < kSize) {
    chain += "!a == 'x' && ";
  }
  const Case cases[] = {
      {std::string(kSize, '('), "parentheses nested too deep (limit 1000)"},
      {std::string(kSize, '!'), "unexpected token: TokEOF()"},
      {std::string(kSize, '!') + "has(a)", ""},
      {chain + "has(a)", ""},
      {chain, "unexpected token: TokEOF()"},
      {"a in {" + std::string(kSize, ',') + "}", "expected }"},
      {"a == '" + std::string(kSize, 'x'), "unterminated string"},
      {std::string(kSize, 'a'), "label too long: " + std::string(128, 'a') + "... (1048576 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto sel = Parse(c.text);
    auto valid = Validate(c.text, kParseDepthLimit);
    if (c.error.empty()) {
      ASSERT_TRUE(sel) << sel.error();
      EXPECT_TRUE(valid);
      continue;
    }
    ASSERT_FALSE(sel);
    EXPECT_EQ(sel.error().Message(), c.error);
    EXPECT_EQ(valid.error().Message(), c.error);
  }
}

// The error of a huge selector quotes little of it, whatever part of it is wrong.
TEST(SelectorProperties, ErrorsOfHugeTextsStayShort) {
  const size_t kSize = 10 << 20;
  std::string literals = "a == 'x' ";
  while (literals.size() < kSize) {
    literals += "'y' ";
  }
  struct Case {
    std::string text;
    std::string start;
  };
  const Case cases[] = {
      {std::string(kSize, 'a'), "label too long: aaaa"},
      {"'" + std::string(kSize, 'x') + "'", "unexpected token: TokStringLiteral(xxxx"},
      {"a " + std::string(kSize, 'b'), "expected operator after label \"a\""},
      {"'" + std::string(kSize, '\xff') + "'", "unexpected token: TokStringLiteral(\ufffd... (10485760 bytes))"},
      {"a == '" + std::string(kSize, 'x') + "' && b != 'c' " + std::string(kSize, 'd'), "label too long: dddd"},
      {"a in {'x'} '" + std::string(kSize, 'z') + "'", "unexpected content at end of selector [TokStringLiteral(zzzz"},
      {literals, "unexpected content at end of selector [TokStringLiteral(y) TokStringLiteral(y)"},
      {"a (" + std::string(kSize, ')'), "expected == or != not: TokLParen()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    auto sel = Parse(c.text);
    ASSERT_FALSE(sel);
    const std::string message = sel.error().Message();
    EXPECT_TRUE(message.starts_with(c.start)) << message.substr(0, 300);
    EXPECT_LT(message.size(), 400u) << message.substr(0, 300);
  }
}

// A long || chain of set tests on one label unites the value lists in one pass (the shape an
// attacker would pick to stall the policy calculation): the result lists every value once,
// the values gathered before the last operand sorted, then the last operand's new value.
TEST(SelectorProperties, WideOrRestrictionsUniteInOnePass) {
  constexpr int kOperands = 30000;
  std::string text;
  for (int i = 0; i < kOperands; ++i) {
    text += (i == 0 ? "" : " || ") + std::string("a in {'v") + std::to_string(i) + "'}";
  }
  auto sel = Parse(text);
  ASSERT_TRUE(sel) << sel.error();
  auto restrictions = (*sel)->LabelRestrictions();
  ASSERT_EQ(restrictions->Len(), 1u);
  const LabelRestriction* a = restrictions->Get(stdx::uniquestr::Make("a"));
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->mustHaveOneOfValues.has_value());
  const std::vector<Handle>& values = *a->mustHaveOneOfValues;
  ASSERT_EQ(values.size(), static_cast<size_t>(kOperands));
  EXPECT_EQ(values.front().Value(), "v0");
  EXPECT_EQ(values[kOperands - 2].Value(), "v9999") << "the gathered values sorted by their bytes";
  EXPECT_EQ(values.back().Value(), "v29999") << "the last operand's value appended";
}

}  // namespace
}  // namespace nerova::selector
