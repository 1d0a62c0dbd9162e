#pragma once
// lib/selector/parser.h: the recursive-descent parser of the selector language.
//
//   Parser p = Parser::New();
//   Result<SelectorPtr> sel = p.Parse("app == 'web' && !has(legacy)");
//   Result<void> ok = p.Validate("app in {'a', 'b'}", 100);
//
// Most code calls selector::Parse and selector::Validate (selector.h), which share two
// process-wide parsers. A Parser reuses its token buffer from call to call and is not safe for
// concurrent use.
//
// Grammar, in the order alternatives are tried:
//   selector   := EOF | or EOF
//   or         := and { "||" and }
//   and        := operation { "&&" operation }
//   operation  := { "!" } ( label ("==" | "!=" | "contains" | "starts with" | "ends with") string
//                         | label ("in" | "not in") set
//                         | "all()" | "global()" | "has(" label ")" | "(" or ")" )
//   set        := "{" [ string { "," string } [ "," ] ] "}"
// Recursion happens only at parentheses, whose nesting is limited, so neither the parser nor
// the operations on the trees it builds recurse deeper than about three frames per level.

#include "lib/selector/tokenizer.h"
#include "lib/std/errors/errors.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace nerova::selector {

class Selector;
using SelectorPtr = std::shared_ptr<Selector>;
class Node;
using NodePtr = std::shared_ptr<Node>;

/// The nesting limit of Parse.
inline constexpr int64_t kParseDepthLimit = 1000;
/// The capacity a new parser's token buffer starts with.
inline constexpr size_t kInitialTokenCapacity = 128;
/// A token buffer grown to this capacity or more serves one call only.
inline constexpr size_t kMaxRetainedTokenCapacity = 4096;

/// The fixed errors, returned as they are (compare with Error::SameAs or errors::Is).
const Error& ErrUnexpectedEndOfString();  // "unexpected end of string looking for op"
const Error& ErrExpectedRParen();         // "expected )"
const Error& ErrExpectedRBrace();         // "expected }"
const Error& ErrExpectedString();         // "expected string"
const Error& ErrExpectedSetLiteral();     // "expected set literal"
/// "parentheses nested too deep"; only ever returned wrapped, as
/// "parentheses nested too deep (limit <n>)".
const Error& ErrNestingTooDeep();

/// A reusable parser.
class Parser {
 public:
  /// A parser with an empty token buffer of capacity 128.
  static Parser New();

  /// The selector of text (nesting limit 1000); its canonical text and ID are computed. The
  /// empty or all-blank text gives all().
  Result<SelectorPtr> Parse(std::string_view text);
  /// Checks text as Parse with the given nesting limit would, building and interning nothing:
  /// the same texts are accepted and the same errors returned.
  Result<void> Validate(std::string_view text, int64_t limit);

  /// The token buffer's capacity (it only grows, and only while it stays below 4096).
  size_t TokenCapacityForTest() const { return tokens_.capacity(); }

 private:
  Parser() = default;
  Result<NodePtr> ParseRoot(std::string_view text, bool build, int64_t limit);
  Result<NodePtr> ParseOrExpression(std::span<const Token>& tokens, int64_t depth, bool build);
  Result<NodePtr> ParseAndExpression(std::span<const Token>& tokens, int64_t depth, bool build);
  Result<NodePtr> ParseOperation(std::span<const Token>& tokens, int64_t depth, bool build);

  std::vector<Token> tokens_;
  int64_t limit_ = kParseDepthLimit;
};

}  // namespace nerova::selector
