/*
 * Turns selector text into a node tree, or only checks it, through one code path. ParseRoot
 * tokenizes the whole text, then hands a span over the tokens down by reference: or-expression,
 * and-expression, operation, and back to or-expression inside parentheses. Each level drops what
 * it has read from the front, so the span is the shared read position. With build false the levels
 * return null nodes and only success or error counts. The closing TokEOF is never consumed, which
 * keeps tokens.front() valid between steps.
 */
#include "lib/selector/parser.h"

#include "lib/selector/node.h"
#include "lib/selector/selector.h"
#include "lib/std/gofmt/excerpt.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/uniquestr/uniquestr.h"
#include "platform/log/log.h"

#include <utility>

namespace nerova::selector {

namespace {

// Cancels a negation by returning its operand, so the parser never nests one NotNode directly in
// another: for !(!has(a)) the outer call gives back the HasNode. The node must not be null.
NodePtr Negate(NodePtr node) {
  if (node->Kind() == NodeKind::kNot) {
    return static_cast<NotNode&>(*node).operand;
  }
  return std::make_shared<NotNode>(std::move(node));
}

// Equal texts get equal handles, which evaluation compares, and the tree keeps no views into the
// parsed text.
Handle Intern(std::string_view text) { return stdx::uniquestr::Make(text); }

// The node of "label op value" for the five single-value operators.
NodePtr MakeComparison(Kind op, Handle label, Handle value) {
  switch (op) {
    case Kind::TokEq:
      return std::make_shared<LabelEqValueNode>(label, value);
    case Kind::TokNe:
      return std::make_shared<LabelNeValueNode>(label, value);
    case Kind::TokContains:
      return std::make_shared<LabelContainsValueNode>(label, value);
    case Kind::TokStartsWith:
      return std::make_shared<LabelStartsWithValueNode>(label, value);
    // Stands for TokEndsWith; an operator added to the caller's case list needs its own case here.
    default:
      return std::make_shared<LabelEndsWithValueNode>(label, value);
  }
}

}  // namespace

const Error& ErrUnexpectedEndOfString() {
  // Made on the first call and never deleted, so the reference stays valid during static
  // destruction.
  static const Error* const kError = new Error(Error::New("unexpected end of string looking for op"));
  return *kError;
}
const Error& ErrExpectedRParen() {
  static const Error* const kError = new Error(Error::New("expected )"));
  return *kError;
}
const Error& ErrExpectedRBrace() {
  static const Error* const kError = new Error(Error::New("expected }"));
  return *kError;
}
const Error& ErrExpectedString() {
  static const Error* const kError = new Error(Error::New("expected string"));
  return *kError;
}
const Error& ErrExpectedSetLiteral() {
  static const Error* const kError = new Error(Error::New("expected set literal"));
  return *kError;
}
const Error& ErrNestingTooDeep() {
  static const Error* const kError = new Error(Error::New("parentheses nested too deep"));
  return *kError;
}

Parser Parser::New() {
  Parser parser;
  parser.tokens_.reserve(kInitialTokenCapacity);
  return parser;
}

Result<SelectorPtr> Parser::Parse(std::string_view text) {
  if (platform::log::DebugOn()) {
    platform::log::Debugf("Parsing %q", stdx::gofmt::ExcerptOf{text});
  }
  NEROVA_TRY(NodePtr root, ParseRoot(text, /*build=*/true, kParseDepthLimit));
  return Selector::New(std::move(root));
}

Result<void> Parser::Validate(std::string_view text, int64_t limit) {
  if (platform::log::DebugOn()) {
    platform::log::Debugf("Validating %q", stdx::gofmt::ExcerptOf{text});
  }
  auto result = ParseRoot(text, /*build=*/false, limit);
  if (!result) {
    return std::move(result).error();
  }
  return Ok();
}

Result<NodePtr> Parser::ParseRoot(std::string_view text, bool build, int64_t limit) {
  // Set on each call, so a limit given to Validate does not carry over into a later Parse.
  limit_ = limit;
  const size_t capacityBefore = tokens_.capacity();
  tokens_.clear();
  // The buffer keeps a grown capacity only while it stays below the retention bound; the
  // tokens view text, so none are kept past this call.
  struct Restore {
    std::vector<Token>& tokens;
    size_t capacityBefore;
    ~Restore() {
      tokens.clear();
      // Starting from 128, a buffer grown to 3000 is kept, while one grown to 5000 is replaced by
      // a fresh one of 128.
      if (tokens.capacity() >= kMaxRetainedTokenCapacity && tokens.capacity() > capacityBefore) {
        std::vector<Token> fresh;
        fresh.reserve(capacityBefore);
        tokens.swap(fresh);
      }
    }
  } restore{tokens_, capacityBefore};

  NEROVA_CHECK(AppendTokens(tokens_, text));
  // Taken only after tokenizing, since growing tokens_ would leave the span dangling.
  std::span<const Token> tokens(tokens_);
  // Applies only to a text without tokens; an empty pair of parentheses is an error in
  // ParseOperation.
  if (tokens.front().kind == Kind::TokEOF) {
    return build ? NodePtr(std::make_shared<AllNode>()) : NodePtr();
  }
  if (platform::log::DebugOn()) {
    platform::log::Debugf("Tokens %s", TokensString(tokens));
  }
  NEROVA_TRY(NodePtr root, ParseOrExpression(tokens, 0, build));
  if (tokens.size() > 1) {
    return Error::New("unexpected content at end of selector " + TokensString(tokens));
  }
  return root;
}

Result<NodePtr> Parser::ParseOrExpression(std::span<const Token>& tokens, int64_t depth, bool build) {
  NEROVA_TRY(NodePtr first, ParseAndExpression(tokens, depth, build));
  // A lone operand is passed up unwrapped, so an OrNode has at least two; a chain of three becomes
  // one node with three operands.
  if (tokens.front().kind != Kind::TokOr) {
    return first;
  }
  std::vector<NodePtr> operands;
  if (build) {
    operands.push_back(std::move(first));
  }
  while (tokens.front().kind == Kind::TokOr) {
    tokens = tokens.subspan(1);
    NEROVA_TRY(NodePtr next, ParseAndExpression(tokens, depth, build));
    if (build) {
      operands.push_back(std::move(next));
    }
  }
  return build ? NodePtr(std::make_shared<OrNode>(std::move(operands))) : NodePtr();
}

// Parses each operand of ||, which makes && bind tighter: has(a) || has(b) && has(c) is an OrNode
// whose second operand is an AndNode.
Result<NodePtr> Parser::ParseAndExpression(std::span<const Token>& tokens, int64_t depth, bool build) {
  NEROVA_TRY(NodePtr first, ParseOperation(tokens, depth, build));
  if (tokens.front().kind != Kind::TokAnd) {
    return first;
  }
  std::vector<NodePtr> operands;
  if (build) {
    operands.push_back(std::move(first));
  }
  while (tokens.front().kind == Kind::TokAnd) {
    tokens = tokens.subspan(1);
    NEROVA_TRY(NodePtr next, ParseOperation(tokens, depth, build));
    if (build) {
      operands.push_back(std::move(next));
    }
  }
  return build ? NodePtr(std::make_shared<AndNode>(std::move(operands))) : NodePtr();
}

Result<NodePtr> Parser::ParseOperation(std::span<const Token>& tokens, int64_t depth, bool build) {
  size_t negations = 0;
  // A loop, not recursion, so a long run of ! uses no extra stack and does not count towards the
  // nesting limit.
  while (!tokens.empty() && tokens.front().kind == Kind::TokNot) {
    ++negations;
    tokens = tokens.subspan(1);
  }
  if (tokens.empty()) {
    return ErrUnexpectedEndOfString();
  }
  NodePtr node;
  // Refers to the element in tokens_, so it stays usable after the span moves on.
  const Token& first = tokens.front();
  switch (first.kind) {
    case Kind::TokLabel: {
      // Guards tokens[1] and tokens[2]. A label followed only by TokEOF has size 2 and fails here;
      // with an operator but no value the size is 3 and the tokens[2] check reports it.
      if (tokens.size() < 3) {
        return ErrUnexpectedEndOfString();
      }
      const Kind op = tokens[1].kind;
      switch (op) {
        case Kind::TokEq:
        case Kind::TokNe:
        case Kind::TokContains:
        case Kind::TokStartsWith:
        case Kind::TokEndsWith:
          if (tokens[2].kind != Kind::TokStringLiteral) {
            return ErrExpectedString();
          }
          if (build) {
            node = MakeComparison(op, Intern(first.value), Intern(tokens[2].value));
          }
          tokens = tokens.subspan(3);
          break;
        case Kind::TokIn:
        case Kind::TokNotIn: {
          if (tokens[2].kind != Kind::TokLBrace) {
            return ErrExpectedSetLiteral();
          }
          tokens = tokens.subspan(3);
          std::vector<Handle> values;
          bool any = false;
          // {} | { string { , string } [ , ] }
          for (;;) {
            // Tested at the start and after a comma, so {} and {'a',} pass while {,} fails below.
            // TokEOF is neither brace nor string, so an unclosed set errors before the span runs
            // out.
            if (tokens.front().kind == Kind::TokRBrace) {
              break;
            }
            if (tokens.front().kind != Kind::TokStringLiteral) {
              return ErrExpectedRBrace();
            }
            if (build) {
              values.push_back(Intern(tokens.front().value));
            }
            any = true;
            tokens = tokens.subspan(1);
            if (tokens.front().kind == Kind::TokComma) {
              tokens = tokens.subspan(1);
              continue;
            }
            if (tokens.front().kind != Kind::TokRBrace) {
              return ErrExpectedRBrace();
            }
          }
          tokens = tokens.subspan(1);
          if (build) {
            StringSet set = any ? StringSet(std::move(values)) : StringSet();
            if (op == Kind::TokIn) {
              node = std::make_shared<LabelInSetNode>(Intern(first.value), std::move(set));
            } else {
              node = std::make_shared<LabelNotInSetNode>(Intern(first.value), std::move(set));
            }
          }
          break;
        }
        default:
          return Error::New("expected == or != not: " + tokens[1].String());
      }
      break;
    }
    case Kind::TokAll:
    case Kind::TokGlobal:
    case Kind::TokHas:
      if (build) {
        if (first.kind == Kind::TokAll) {
          node = std::make_shared<AllNode>();
        } else if (first.kind == Kind::TokGlobal) {
          node = std::make_shared<GlobalNode>();
        } else {
          node = std::make_shared<HasNode>(Intern(first.value));
        }
      }
      // One token covers the whole call, parentheses included, so these never add to depth.
      tokens = tokens.subspan(1);
      break;
    case Kind::TokLParen: {
      // depth is the number of groups already open. With limit 1, (has(a)) passes at depth 0 and
      // ((has(a))) fails at its second parenthesis; limit 0 refuses all grouping.
      if (depth >= limit_) {
        return stdx::gofmt::Errorf("%w (limit %d)", ErrNestingTooDeep(), limit_);
      }
      tokens = tokens.subspan(1);
      NEROVA_TRY(node, ParseOrExpression(tokens, depth + 1, build));
      if (tokens.front().kind != Kind::TokRParen) {
        return ErrExpectedRParen();
      }
      tokens = tokens.subspan(1);
      break;
    }
    default:
      // A missing operand ends here too, as when TokEOF follows a trailing &&.
      return Error::New("unexpected token: " + first.String());
  }
  // Only parity matters: !!!has(a) counts 3 and gets one NotNode, !!has(a) stays a HasNode.
  // Without the build test, Negate would dereference a null node.
  if (build && negations % 2 == 1) {
    node = Negate(std::move(node));
  }
  return node;
}

}  // namespace nerova::selector
