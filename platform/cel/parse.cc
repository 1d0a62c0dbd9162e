// platform/cel/parse.cc: the rule text to its syntax tree.

#include "platform/cel/cel_internal.h"

#include <fmt/format.h>

#include <charconv>

namespace nerova::platform::cel::internal {
namespace {

// Deeper nesting or longer rules than any rule needs are refused rather than recursed into.
constexpr int kMaxDepth = 64;
// Counts the nodes made by Make. It works beside the depth limit because a chain such as a + b + c
// adds nodes and tree height without adding depth.
constexpr int kMaxNodes = 1000;

// Words such as in, true and has come out as kIdent; the parser gives them meaning by where they
// stand.
enum class Tok : uint8_t { kEnd, kIdent, kInt, kString, kPunct };

// One token of lookahead. For a text literal, text holds the decoded characters without quotes, so
// it can be shorter than the source it came from.
struct Token {
  Tok tok = Tok::kEnd;
  size_t position = 0;
  std::string text{};  // identifier, punctuation, or the decoded text literal
  int64_t number = 0;
  // When set, number is 0 and must not be used as it stands; Unary turns the pair into INT64_MIN
  // and Primary refuses it.
  bool negativeLimit = false;  // 9223372036854775808, only valid after a minus
};

// Recursive descent, one method per precedence level, loosest first: Expr, Or, And, Relation,
// Addition, Unary, then Primary with Member for what follows it. Each method starts with current_
// on its first token and leaves current_ on the first token it did not use. The depth argument
// grows only where the grammar nests, not from one level to the next.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<std::unique_ptr<Node>> Run() {
    // Loads the first token; every parsing method expects current_ to be filled already.
    if (Result<void> first = Advance(); !first) {
      return first.error();
    }
    NEROVA_TRY(std::unique_ptr<Node> root, Expr(0));
    // Unary checks the count only on entry, so nodes made after the last operand was read, such as
    // those of a trailing .a.b.c chain, are caught here.
    if (nodes_ > kMaxNodes) {
      return Fail(0, fmt::format("a rule may have at most {} terms", kMaxNodes));
    }
    // Expr stops at the first token it cannot use. For "a b" it returns the variable a, and this
    // test refuses the leftover b.
    if (current_.tok != Tok::kEnd) {
      return Fail(current_.position, fmt::format("unexpected '{}'", current_.text));
    }
    return root;
  }

 private:
  // Positions are zero-based offsets inside the parser and one-based in the message: an error at
  // offset 0 reads "at 1".
  static Error Failure(std::string_view text, size_t position, std::string_view what) {
    return Error::New(fmt::format("syntax error at {} of '{}': {}", position + 1, text, what));
  }
  Error Fail(size_t position, std::string_view what) const { return Failure(text_, position, what); }

  // The kind is compared as well as the text, since the literal '(' has the same text as an
  // opening parenthesis.
  bool IsPunct(std::string_view p) const { return current_.tok == Tok::kPunct && current_.text == p; }

  Result<void> Expect(std::string_view p) {
    if (!IsPunct(p)) {
      return Fail(current_.position, fmt::format("expected '{}'", p));
    }
    return Advance();
  }

  // Skips blanks and replaces current_ with the next token, moving offset_ past it. At the end of
  // the text the token stays kEnd, and further calls give kEnd again. Callers that still need the
  // old token's text or position must copy it first.
  Result<void> Advance() {
    size_t& at = offset_;
    while (at < text_.size() && (text_[at] == ' ' || text_[at] == '\t' || text_[at] == '\n' || text_[at] == '\r')) {
      ++at;
    }
    current_ = Token{.position = at};
    if (at >= text_.size()) {
      return Ok();
    }
    const char c = text_[at];
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      const size_t start = at;
      while (at < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[at])) || text_[at] == '_')) {
        ++at;
      }
      current_.tok = Tok::kIdent;
      current_.text = std::string(text_.substr(start, at - start));
      return Ok();
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
      const size_t start = at;
      // Letters are taken along with the digits so that 12ab or 0x10 fails as one bad literal
      // instead of splitting into a number and a name.
      while (at < text_.size() && std::isalnum(static_cast<unsigned char>(text_[at]))) {
        ++at;
      }
      if (at < text_.size() && text_[at] == '.') {
        return Fail(start, "floating-point literals are not supported");
      }
      const std::string_view digits = text_.substr(start, at - start);
      current_.tok = Tok::kInt;
      current_.text = std::string(digits);
      uint64_t value = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      // from_chars stops at the first character that is no decimal digit; stopping early without
      // an error means trailing letters, as in 0x10, where it reads 0 and stops at x.
      if (ec == std::errc() && end != digits.data() + digits.size()) {
        return Fail(start, fmt::format("bad integer literal '{}'", digits));
      }
      // 2^63 itself is let through although it does not fit int64_t, because the lexer does not
      // know whether a minus came before it. 9223372036854775809 is refused here at once.
      if (ec != std::errc() || value > uint64_t{1} << 63) {
        return Fail(start, fmt::format("integer literal '{}' out of range", digits));
      }
      current_.negativeLimit = value == uint64_t{1} << 63;
      current_.number = current_.negativeLimit ? 0 : static_cast<int64_t>(value);
      return Ok();
    }
    if (c == '\'' || c == '"') {
      return Quoted(c);
    }
    // Tried before the single characters; otherwise <= would be read as < and the = left over
    // would be an unexpected character. A lone =, & or | is in neither table and is refused.
    static constexpr std::string_view kTwo[] = {"==", "!=", "<=", ">=", "&&", "||"};
    for (std::string_view two : kTwo) {
      if (text_.substr(at, 2) == two) {
        current_.tok = Tok::kPunct;
        current_.text = std::string(two);
        at += 2;
        return Ok();
      }
    }
    static constexpr std::string_view kOne = "<>!?:.,()[]+-";
    if (kOne.find(c) != std::string_view::npos) {
      current_.tok = Tok::kPunct;
      current_.text = std::string(1, c);
      ++at;
      return Ok();
    }
    return Fail(at, fmt::format("unexpected character '{}'", c));
  }

  // Reads a literal from its opening quote to the same quote character, so the other kind may
  // stand inside unescaped. A raw line break ends it with an error placed at the opening quote.
  Result<void> Quoted(char quote) {
    size_t& at = offset_;
    const size_t start = at++;
    std::string out;
    while (true) {
      if (at >= text_.size() || text_[at] == '\n') {
        return Fail(start, "unterminated text literal");
      }
      const char c = text_[at++];
      if (c == quote) {
        break;
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at >= text_.size()) {
        return Fail(start, "unterminated text literal");
      }
      switch (const char e = text_[at++]) {
        case '\\':
        case '\'':
        case '"':
          out += e;
          break;
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        default:
          // Both the backslash and the character after it have been consumed, so at - 2 is the
          // backslash.
          return Fail(at - 2, fmt::format("unsupported escape '\\{}'", e));
      }
    }
    current_.tok = Tok::kString;
    current_.text = std::move(out);
    return Ok();
  }

  // Every node is made here, which keeps nodes_ complete. The count never goes down, so nodes
  // later dropped, such as the variable name of all(), still count.
  std::unique_ptr<Node> Make(NodeKind kind, size_t position) {
    ++nodes_;
    auto node = std::make_unique<Node>();
    node->kind = kind;
    node->position = position;
    return node;
  }

  // The left operand is args[0] and the right one args[1].
  std::unique_ptr<Node> Binary(NodeKind kind, size_t position, std::unique_ptr<Node> a, std::unique_ptr<Node> b) {
    auto node = Make(kind, position);
    node->args.push_back(std::move(a));
    node->args.push_back(std::move(b));
    return node;
  }

  // The conditional groups to the right: a ? b : c ? d : e reads as a ? b : (c ? d : e). The
  // middle branch is parsed by Or, so a conditional there needs parentheses.
  Result<std::unique_ptr<Node>> Expr(int depth) {
    if (depth > kMaxDepth) {
      return Fail(current_.position, "expression nested too deeply");
    }
    NEROVA_TRY(std::unique_ptr<Node> cond, Or(depth));
    if (!IsPunct("?")) {
      return cond;
    }
    const size_t position = current_.position;
    NEROVA_CHECK(Advance());
    NEROVA_TRY(std::unique_ptr<Node> then, Or(depth + 1));
    NEROVA_CHECK(Expect(":"));
    NEROVA_TRY(std::unique_ptr<Node> otherwise, Expr(depth + 1));
    auto node = Make(NodeKind::kTernary, position);
    node->args.push_back(std::move(cond));
    node->args.push_back(std::move(then));
    node->args.push_back(std::move(otherwise));
    return node;
  }

  // Looping instead of recursing makes the operators group to the left, a || b || c becoming (a ||
  // b) || c, and keeps long chains from using up depth. And, Relation and Addition work the same
  // way.
  Result<std::unique_ptr<Node>> Or(int depth) {
    NEROVA_TRY(std::unique_ptr<Node> left, And(depth));
    while (IsPunct("||")) {
      const size_t position = current_.position;
      NEROVA_CHECK(Advance());
      NEROVA_TRY(std::unique_ptr<Node> right, And(depth));
      left = Binary(NodeKind::kOr, position, std::move(left), std::move(right));
    }
    return left;
  }

  Result<std::unique_ptr<Node>> And(int depth) {
    NEROVA_TRY(std::unique_ptr<Node> left, Relation(depth));
    while (IsPunct("&&")) {
      const size_t position = current_.position;
      NEROVA_CHECK(Advance());
      NEROVA_TRY(std::unique_ptr<Node> right, Relation(depth));
      left = Binary(NodeKind::kAnd, position, std::move(left), std::move(right));
    }
    return left;
  }

  // Gives the operator at current_ without consuming it; none ends the loop in Relation.
  std::optional<NodeKind> RelationOp() const {
    if (current_.tok == Tok::kIdent && current_.text == "in") return NodeKind::kIn;
    if (current_.tok != Tok::kPunct) return std::nullopt;
    const std::string& t = current_.text;
    if (t == "==") return NodeKind::kEqual;
    if (t == "!=") return NodeKind::kNotEqual;
    if (t == "<") return NodeKind::kLess;
    if (t == "<=") return NodeKind::kLessEqual;
    if (t == ">") return NodeKind::kGreater;
    if (t == ">=") return NodeKind::kGreaterEqual;
    return std::nullopt;
  }

  // All comparisons and in share one level, so a < b == c reads as (a < b) == c.
  Result<std::unique_ptr<Node>> Relation(int depth) {
    NEROVA_TRY(std::unique_ptr<Node> left, Addition(depth));
    while (const std::optional<NodeKind> op = RelationOp()) {
      const size_t position = current_.position;
      NEROVA_CHECK(Advance());
      NEROVA_TRY(std::unique_ptr<Node> right, Addition(depth));
      left = Binary(*op, position, std::move(left), std::move(right));
    }
    return left;
  }

  Result<std::unique_ptr<Node>> Addition(int depth) {
    NEROVA_TRY(std::unique_ptr<Node> left, Unary(depth));
    while (IsPunct("+") || IsPunct("-")) {
      const NodeKind kind = IsPunct("+") ? NodeKind::kAdd : NodeKind::kSubtract;
      const size_t position = current_.position;
      NEROVA_CHECK(Advance());
      NEROVA_TRY(std::unique_ptr<Node> right, Unary(depth));
      left = Binary(kind, position, std::move(left), std::move(right));
    }
    return left;
  }

  // Every operand passes through here, which makes it the place to stop a rule that grows too
  // large while it is still being parsed. The depth is tested again besides in Expr because !!!!a
  // recurses from Unary to Unary without reaching Expr.
  Result<std::unique_ptr<Node>> Unary(int depth) {
    if (nodes_ > kMaxNodes) {
      return Fail(current_.position, fmt::format("a rule may have at most {} terms", kMaxNodes));
    }
    if (depth > kMaxDepth) {
      return Fail(current_.position, "expression nested too deeply");
    }
    const size_t position = current_.position;
    if (IsPunct("!")) {
      NEROVA_CHECK(Advance());
      NEROVA_TRY(std::unique_ptr<Node> operand, Unary(depth + 1));
      auto node = Make(NodeKind::kNot, position);
      node->args.push_back(std::move(operand));
      return node;
    }
    if (IsPunct("-")) {
      NEROVA_CHECK(Advance());
      if (current_.tok == Tok::kInt) {
        // A negative literal, so that the most negative integer can be written.
        auto node = Make(NodeKind::kLiteral, position);
        // Negating number cannot overflow, as it is at most INT64_MAX. In a - 9223372036854775808
        // Addition has already taken the minus, so the literal reaches Primary and is refused.
        node->literal = Val::Int(current_.negativeLimit ? INT64_MIN : -current_.number);
        NEROVA_CHECK(Advance());
        return Member(std::move(node), depth);
      }
      NEROVA_TRY(std::unique_ptr<Node> operand, Unary(depth + 1));
      auto node = Make(NodeKind::kNegate, position);
      node->args.push_back(std::move(operand));
      return node;
    }
    NEROVA_TRY(std::unique_ptr<Node> primary, Primary(depth));
    // Selections and calls bind tighter than a sign or !: -a.b negates a.b, and !a.b() inverts the
    // result of the call.
    return Member(std::move(primary), depth);
  }

  // Called with the opening bracket already consumed; consumes the closing one. Each argument is
  // one level deeper than the expression holding the list.
  Result<std::vector<std::unique_ptr<Node>>> Arguments(std::string_view close, int depth) {
    std::vector<std::unique_ptr<Node>> args;
    if (IsPunct(close)) {
      NEROVA_CHECK(Advance());
      return args;
    }
    while (true) {
      NEROVA_TRY(std::unique_ptr<Node> arg, Expr(depth + 1));
      args.push_back(std::move(arg));
      if (IsPunct(",")) {
        NEROVA_CHECK(Advance());
        // A trailing comma is accepted in a list, [1, 2,], but not in a call: f(1,) goes on to
        // Expr, which fails on the closing parenthesis.
        if (close == "]" && IsPunct("]")) {
          NEROVA_CHECK(Advance());
          return args;
        }
        continue;
      }
      NEROVA_CHECK(Expect(close));
      return args;
    }
  }

  // Wraps operand once per suffix, so in a.b.c the outermost node selects c and holds the node for
  // a.b. The depth stays the same along the chain; only call arguments go deeper.
  Result<std::unique_ptr<Node>> Member(std::unique_ptr<Node> operand, int depth) {
    while (true) {
      if (IsPunct("[")) {
        return Fail(current_.position, "indexing is not supported");
      }
      if (!IsPunct(".")) {
        return operand;
      }
      NEROVA_CHECK(Advance());
      if (current_.tok != Tok::kIdent) {
        return Fail(current_.position, "expected a field or method name after '.'");
      }
      const size_t position = current_.position;
      std::string name = current_.text;
      NEROVA_CHECK(Advance());
      if (!IsPunct("(")) {
        auto node = Make(NodeKind::kSelect, position);
        node->name = std::move(name);
        node->args.push_back(std::move(operand));
        operand = std::move(node);
        continue;
      }
      NEROVA_CHECK(Advance());
      NEROVA_TRY(std::vector<std::unique_ptr<Node>> args, Arguments(")", depth));
      // The arguments were parsed as ordinary expressions, so the bound name arrives as a variable
      // node. items.all(x, x > 0) becomes a kAll node named x with args items and x > 0.
      if (name == "all" || name == "exists") {
        if (args.size() != 2 || args[0]->kind != NodeKind::kVariable) {
          return Fail(position, fmt::format("{}() takes a variable name and a predicate", name));
        }
        auto node = Make(name == "all" ? NodeKind::kAll : NodeKind::kExists, position);
        node->name = args[0]->name;
        node->args.push_back(std::move(operand));
        node->args.push_back(std::move(args[1]));
        operand = std::move(node);
        continue;
      }
      auto node = Make(NodeKind::kCall, position);
      node->name = std::move(name);
      node->method = true;
      // The receiver comes first, so s.f(1) has the args s and 1; the method flag tells it from
      // f(s, 1).
      node->args.push_back(std::move(operand));
      for (auto& arg : args) {
        node->args.push_back(std::move(arg));
      }
      operand = std::move(node);
    }
  }

  Result<std::unique_ptr<Node>> Primary(int depth) {
    const size_t position = current_.position;
    switch (current_.tok) {
      case Tok::kEnd:
        return Fail(position, "unexpected end of expression");
      case Tok::kInt: {
        // A minus directly before the literal is handled in Unary, so one that arrives here has no
        // sign to bring it into range.
        if (current_.negativeLimit) {
          return Fail(position, fmt::format("integer literal '{}' out of range", current_.text));
        }
        auto node = Make(NodeKind::kLiteral, position);
        node->literal = Val::Int(current_.number);
        NEROVA_CHECK(Advance());
        return node;
      }
      case Tok::kString: {
        auto node = Make(NodeKind::kLiteral, position);
        node->literal = Val::Text(current_.text);
        NEROVA_CHECK(Advance());
        return node;
      }
      case Tok::kPunct:
        return PunctPrimary(depth);
      case Tok::kIdent:
        break;
    }
    // Copied because Advance replaces current_, and the token after the name decides between a
    // variable and a call.
    std::string name = current_.text;
    NEROVA_CHECK(Advance());
    if (name == "true" || name == "false") {
      auto node = Make(NodeKind::kLiteral, position);
      node->literal = Val::Bool(name == "true");
      return node;
    }
    if (name == "null") {
      return Fail(position, "null is not supported");
    }
    if (!IsPunct("(")) {
      auto node = Make(NodeKind::kVariable, position);
      node->name = std::move(name);
      return node;
    }
    NEROVA_CHECK(Advance());
    NEROVA_TRY(std::vector<std::unique_ptr<Node>> args, Arguments(")", depth));
    if (name == "has") {
      if (args.size() != 1 || args[0]->kind != NodeKind::kSelect) {
        return Fail(position, "has() takes one field selection");
      }
      // The selection node is reused with a new kind, keeping its operand and field name: has(a.b)
      // asks about field b of a.
      auto node = std::move(args[0]);
      node->kind = NodeKind::kHas;
      return node;
    }
    auto node = Make(NodeKind::kCall, position);
    node->name = std::move(name);
    node->args = std::move(args);
    return node;
  }

  // Parentheses only steer the grouping and leave no node of their own, so (x) gives the same tree
  // as x.
  Result<std::unique_ptr<Node>> PunctPrimary(int depth) {
    const size_t position = current_.position;
    if (IsPunct("(")) {
      NEROVA_CHECK(Advance());
      NEROVA_TRY(std::unique_ptr<Node> inner, Expr(depth + 1));
      NEROVA_CHECK(Expect(")"));
      return inner;
    }
    if (IsPunct("[")) {
      NEROVA_CHECK(Advance());
      auto node = Make(NodeKind::kList, position);
      NEROVA_TRY(node->args, Arguments("]", depth));
      return node;
    }
    return Fail(position, fmt::format("unexpected '{}'", current_.text));
  }

  std::string_view text_;
  size_t offset_ = 0;
  Token current_;
  int nodes_ = 0;
};

}  // namespace

// The parser keeps only a view of text, which has to stay valid for the length of this call.
Result<std::unique_ptr<Node>> Parse(std::string_view text) { return Parser(text).Run(); }

}  // namespace nerova::platform::cel::internal
