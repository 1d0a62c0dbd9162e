/*
 * Parses template text into trees by recursive descent over the items from Lex, one tree for the
 * main body and one for a named definition or block, and prints nodes back as text. Parser::Run
 * handles the top level; below it TextOrAction, Action, Control and ItemList call one another for
 * nested bodies, while Pipeline, Command, Operand and Term read expressions. They share the read
 * position, the current tree and the variables in scope, which must be switched and restored
 * around a nested definition. Errors are thrown as ParseFailure and turned into an Error result in
 * Parse.
 */
#include "platform/gotemplate/parse_internal.h"

#include "lib/std/gofmt/excerpt.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/gofmt/quote.h"
#include "lib/std/gofmt/strconv.h"
#include "lib/std/gofmt/unquote.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace nerova::platform::gotemplate::internal {

namespace gofmt = stdx::gofmt;

// ---- Node texts, as template source ----

std::string ListNode::String() const {
  std::string out;
  for (const auto& n : nodes) {
    out += n->String();
  }
  return out;
}

// Text prints as a quoted literal, so a printed tree does not parse back to the same template.
std::string TextNode::String() const { return gofmt::Sprintf("%q", text); }

std::string VariableNode::String() const {
  std::string out;
  for (size_t i = 0; i < ident.size(); ++i) {
    if (i > 0) {
      out += '.';
    }
    out += ident[i];
  }
  return out;
}

std::string CommandNode::String() const {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) {
      out += ' ';
    }
    // PipeNode prints without parentheses, so they are added here; otherwise "f (a | b)" would
    // come out as "f a | b".
    if (args[i]->type == NodeType::kPipe) {
      out += '(' + args[i]->String() + ')';
    } else {
      out += args[i]->String();
    }
  }
  return out;
}

std::string PipeNode::String() const {
  std::string out;
  if (!decl.empty()) {
    for (size_t i = 0; i < decl.size(); ++i) {
      if (i > 0) {
        out += ", ";
      }
      out += decl[i]->String();
    }
    out += isAssign ? " = " : " := ";
  }
  for (size_t i = 0; i < cmds.size(); ++i) {
    if (i > 0) {
      out += " | ";
    }
    out += cmds[i]->String();
  }
  return out;
}

std::string ActionNode::String() const { return "{{" + pipe->String() + "}}"; }

std::string FieldNode::String() const {
  std::string out;
  for (const auto& id : ident) {
    out += '.' + id;
  }
  return out;
}

std::string ChainNode::String() const {
  std::string out = node->String();
  // Without the parentheses "(f .A).B" would print as "f .A.B", where .B belongs to the argument.
  if (node->type == NodeType::kPipe) {
    out = '(' + out + ')';
  }
  for (const auto& f : field) {
    out += '.' + f;
  }
  return out;
}

// An else-if prints in its expanded form: "{{if .A}}{{else if .B}}{{end}}" comes out as "{{if
// .A}}{{else}}{{if .B}}{{end}}{{end}}", because the parser stores it as an if inside the else
// list.
std::string BranchNode::String() const {
  std::string name = type == NodeType::kIf ? "if" : type == NodeType::kRange ? "range" : "with";
  std::string out = "{{" + name + " " + pipe->String() + "}}" + list->String();
  if (elseList != nullptr) {
    out += "{{else}}" + elseList->String();
  }
  return out + "{{end}}";
}

std::string TemplateNode::String() const {
  if (pipe == nullptr) {
    return "{{template " + gofmt::Quote(name) + "}}";
  }
  return "{{template " + gofmt::Quote(name) + " " + pipe->String() + "}}";
}

// Turns a byte offset into name:line:column, with lines counted from 1 and columns in bytes from
// 0. For the text "ab\ncd" and pos 4, the newline is at 2, so the line is 2 and the column is 4 -
// 2 - 1 = 1.
std::string Tree::Location(size_t pos) const {
  const std::string_view before = std::string_view(*text).substr(0, pos);
  int line = 1;
  size_t lastNewline = std::string_view::npos;
  for (size_t i = 0; i < before.size(); ++i) {
    if (before[i] == '\n') {
      ++line;
      lastNewline = i;
    }
  }
  const size_t col = lastNewline == std::string_view::npos ? pos : pos - lastNewline - 1;
  return parseName + ":" + std::to_string(line) + ":" + std::to_string(col);
}

// A tree is empty when it holds nothing but whitespace text; a node of another kind makes it
// non-empty even if it would print nothing. Add relies on this to decide which of two same-named
// trees to keep.
bool IsEmptyTree(const ListNode& list) {
  for (const auto& n : list.nodes) {
    if (n->type != NodeType::kText) {
      return false;
    }
    std::string_view text = static_cast<const TextNode&>(*n).text;
    while (!text.empty()) {
      const auto decoded = gofmt::DecodeRune(text);
      // An invalid byte decodes as U+FFFD of size 1, which is not a space.
      if (!gofmt::IsSpace(decoded.rune)) {
        return false;
      }
      // Removing at least one byte guarantees that the loop makes progress.
      text.remove_prefix(std::max<size_t>(1, decoded.size));
    }
  }
  return true;
}

namespace {

// Bounds the recursion so that deeply nested input ends in an error and not in stack exhaustion.
// Opening level 257 throws.
constexpr int kMaxParseDepth = 256;

// Carries a message out of nested parse calls in one step: Errorf throws it and Parse catches it.
class ParseFailure {
 public:
  explicit ParseFailure(std::string message) : message(std::move(message)) {}
  std::string message;
};

class Parser {
 public:
  Parser(std::string_view name, std::shared_ptr<const std::string> text,
         const std::function<bool(std::string_view)>& isFunction)
      : topName_(name), text_(std::move(text)), isFunction_(isFunction) {
    // Reads text_ and not the parameter, which the initializer list has already moved from.
    items_ = Lex(*text_);
  }

  // Meant to be called once, as it moves the finished trees out. Definitions are picked out here,
  // at the top level; a define inside another body reaches Pipeline and is rejected there.
  std::vector<TreePtr> Run() {
    auto main = NewTree(std::string(topName_));
    vars_ = {"$"};
    tree_ = main.get();
    main->root = std::make_unique<ListNode>(NodeType::kList, PeekItem().pos, tree_);
    while (PeekItem().type != ItemType::kEOF) {
      if (PeekItem().type == ItemType::kLeftDelim) {
        // Looks past the delimiter for a define. If there is none, the position is restored so
        // that TextOrAction reads the action from its delimiter.
        const size_t saved = index_;
        NextItem();
        if (NextNonSpace().type == ItemType::kDefine) {
          // A definition is a tree of its own: the main body's variables stay in scope.
          std::vector<std::string> mainVars = std::move(vars_);
          ParseDefinition();
          tree_ = main.get();
          vars_ = std::move(mainVars);
          continue;
        }
        index_ = saved;
      }
      NodePtr n = TextOrAction();
      if (n == nullptr) {
        continue;
      }
      // Nothing is open at the top level, so an end or else has no partner here.
      if (n->type == NodeType::kEnd || n->type == NodeType::kElse) {
        Errorf("unexpected " + gofmt::Excerpt(n->String()));
      }
      main->root->nodes.push_back(std::move(n));
    }
    // The main tree is added after the definitions inside it, so a name clash between them is
    // found here.
    Add(main);
    return std::move(trees_);
  }

 private:
  // The tree keeps the top-level name as parseName, so positions in a definition refer to the
  // template it was written in. It also gets the shared text that Location scans.
  TreePtr NewTree(std::string name) {
    auto t = std::make_shared<Tree>();
    t->name = std::move(name);
    t->parseName = std::string(topName_);
    t->text = text_;
    return t;
  }

  // Reports lastLine_, the line of the item most recently taken, which may be one that was just
  // peeked at through PeekNonSpace.
  [[noreturn]] void Errorf(const std::string& message) {
    throw ParseFailure("template: " + std::string(topName_) + ":" + std::to_string(lastLine_) + ": " + message);
  }

  // The index is held to the last item, so reading past the end yields that item again. Lex
  // returns at least one item, which keeps size() - 1 valid.
  const Item& PeekItem() const { return items_[std::min(index_, items_.size() - 1)]; }

  Item NextItem() {
    const Item& item = items_[std::min(index_, items_.size() - 1)];
    if (index_ < items_.size()) {
      ++index_;
    }
    lastLine_ = item.line;
    return item;
  }

  // Needs at least n items taken before it. After NextNonSpace one step lands on the item itself,
  // not on the spaces skipped before it.
  void Backup(size_t n = 1) { index_ -= n; }

  Item NextNonSpace() {
    Item item = NextItem();
    while (item.type == ItemType::kSpace) {
      item = NextItem();
    }
    return item;
  }

  // Spaces before the item are consumed for good; just the item itself is put back. Code that
  // needs the spaces must save index_ first, as Pipeline does.
  const Item& PeekNonSpace() {
    Item item = NextNonSpace();
    Backup();
    return items_[index_];
  }

  static std::string ItemString(const Item& item) {
    if (item.type == ItemType::kEOF) {
      return "EOF";
    }
    if (item.type == ItemType::kError) {
      return item.message;
    }
    // Depends on the order of the ItemType enumerators: those from kDot on print as a bare word in
    // angle brackets, as in "<end>".
    if (item.type >= ItemType::kDot) {
      return "<" + std::string(item.val) + ">";
    }
    if (item.val.size() > 10) {
      return gofmt::Sprintf("%.10q...", item.val);
    }
    return gofmt::Sprintf("%q", item.val);
  }

  // Error items carry the lexer's message. The starting line of the action is added when it
  // differs from the error's line, which helps with actions spread over several lines.
  [[noreturn]] void Unexpected(const Item& item, std::string_view context) {
    if (item.type == ItemType::kError) {
      std::string extra;
      if (actionLine_ != 0 && actionLine_ != item.line) {
        // "unclosed action started at NAME:1", "bad character ... in action started at ...".
        const bool endsWithAction = std::string_view(item.message).ends_with(" action");
        extra = std::string(endsWithAction ? "" : " in action") + " started at " + std::string(topName_) + ":" +
                std::to_string(actionLine_);
      }
      Errorf(item.message + extra);
    }
    Errorf("unexpected " + ItemString(item) + " in " + std::string(context));
  }

  Item Expect(ItemType expected, std::string_view context) {
    Item item = NextNonSpace();
    if (item.type != expected) {
      Unexpected(item, context);
    }
    return item;
  }

  // Keeps one tree per name. An empty earlier tree is replaced in its slot, an empty later one is
  // dropped, and two non-empty ones are an error.
  void Add(const TreePtr& t) {
    for (auto& existing : trees_) {
      if (existing->name == t->name) {
        if (IsEmptyTree(*existing->root)) {
          existing = t;
          return;
        }
        if (!IsEmptyTree(*t->root)) {
          Errorf("template: multiple definition of template " + gofmt::Quote(t->name));
        }
        return;
      }
    }
    trees_.push_back(t);
  }

  // Leaves tree_ and vars_ set to the definition; Run restores both afterwards. The body starts
  // with "$" as its sole variable, so it can't see those of the main template.
  void ParseDefinition() {
    constexpr std::string_view kContext = "define clause";
    Item name = NextNonSpace();
    if (name.type != ItemType::kString && name.type != ItemType::kRawString) {
      Unexpected(name, kContext);
    }
    std::optional<std::string> unquoted = gofmt::Unquote(name.val);
    if (!unquoted) {
      Errorf("invalid syntax");
    }
    auto t = NewTree(*unquoted);
    Expect(ItemType::kRightDelim, kContext);
    tree_ = t.get();
    vars_ = {"$"};
    actionLine_ = 0;
    const int savedRange = rangeDepth_;
    rangeDepth_ = 0;
    auto [root, end] = ItemList();
    rangeDepth_ = savedRange;
    if (end.type != ItemType::kEnd) {
      Errorf("unexpected {{else}} in " + std::string(kContext));
    }
    t->root = std::move(root);
    Add(t);
  }

  // A list of nodes up to {{end}} or {{else}}, which is returned as its item.
  std::pair<std::unique_ptr<ListNode>, Item> ItemList() {
    auto list = std::make_unique<ListNode>(NodeType::kList, PeekNonSpace().pos, tree_);
    while (PeekNonSpace().type != ItemType::kEOF) {
      NodePtr n = TextOrAction();
      if (n == nullptr) {
        continue;
      }
      if (n->type == NodeType::kEnd || n->type == NodeType::kElse) {
        // The marker node is dropped and its item returned, so callers can tell end from else
        // without keeping a node for it.
        return {std::move(list), endItem_};
      }
      list->nodes.push_back(std::move(n));
    }
    // Reached when the items run out before the body is closed.
    Errorf("unexpected EOF");
  }

  // A text or action node; {{end}} and {{else}} come back as markers (with their item in
  // endItem_).
  NodePtr TextOrAction() {
    Item token = NextNonSpace();
    switch (token.type) {
      case ItemType::kText:
        return std::make_unique<TextNode>(token.pos, tree_, std::string(token.val));
      case ItemType::kLeftDelim: {
        // The line of the innermost action being read; cleared when it is done, so text
        // after a nested action no longer refers to the enclosing one.
        actionLine_ = token.line;
        NodePtr action = Action();
        actionLine_ = 0;
        return action;
      }
      default:
        Unexpected(token, "input");
    }
  }

  // Ends a body: ItemList recognises the node type and returns the item saved in endItem_.
  NodePtr Marker(const Item& item, NodeType type) {
    endItem_ = item;
    return std::make_unique<internal::ControlMarker>(type, item.pos, tree_);
  }

  NodePtr Action() {
    Item token = NextNonSpace();
    switch (token.type) {
      case ItemType::kBlock:
        return BlockControl();
      case ItemType::kBreak:
        return BreakOrContinue(token, "break");
      case ItemType::kContinue:
        return BreakOrContinue(token, "continue");
      case ItemType::kElse:
        return ElseControl(token);
      case ItemType::kEnd: {
        Expect(ItemType::kRightDelim, "end");
        return Marker(token, NodeType::kEnd);
      }
      case ItemType::kIf:
        return Control(NodeType::kIf, true, "if");
      case ItemType::kRange:
        return Control(NodeType::kRange, false, "range");
      case ItemType::kTemplate:
        return TemplateControl();
      case ItemType::kWith:
        return Control(NodeType::kWith, false, "with");
      default:
        break;
    }
    // No keyword, so the item is the start of an expression and goes back for Pipeline to read.
    Backup();
    const size_t pos = PeekItem().pos;
    return std::make_unique<ActionNode>(pos, tree_, Pipeline("command", ItemType::kRightDelim));
  }

  NodePtr BreakOrContinue(const Item& token, std::string_view word) {
    const std::string context = "{{" + std::string(word) + "}}";
    Item next = NextNonSpace();
    if (next.type != ItemType::kRightDelim) {
      Unexpected(next, context);
    }
    // The depth is reset inside a block, so a break there can't refer to a range around the block.
    if (rangeDepth_ == 0) {
      Errorf(context + " outside {{range}}");
    }
    if (word == "break") {
      return std::make_unique<BreakNode>(token.pos, tree_);
    }
    return std::make_unique<ContinueNode>(token.pos, tree_);
  }

  NodePtr ElseControl(const Item& token) {
    // "{{else if ...}}" is handled by the enclosing if.
    if (PeekNonSpace().type == ItemType::kIf) {
      // The "if" item is left unread, and the flag tells the enclosing Control to carry on from
      // it.
      elseIf_ = true;
      return Marker(token, NodeType::kElse);
    }
    Expect(ItemType::kRightDelim, "else");
    elseIf_ = false;
    return Marker(token, NodeType::kElse);
  }

  // Parses if, range and with, from the expression through the matching end. Variables declared in
  // the pipeline or in the bodies are dropped together when the vars_ size is restored.
  NodePtr Control(NodeType type, bool allowElseIf, std::string_view context) {
    const size_t savedVars = vars_.size();
    auto node = std::make_unique<BranchNode>(type, 0, tree_);
    node->pipe = Pipeline(context, ItemType::kRightDelim);
    // The position is known once the pipeline has been read, so the 0 given above is replaced
    // here.
    node->pos = node->pipe->pos;
    if (type == NodeType::kRange) {
      ++rangeDepth_;
    }
    EnterNesting();
    auto [list, next] = ItemList();
    // Lowered before the else body is read, so a break in the else of a range does not count as
    // inside that range.
    if (type == NodeType::kRange) {
      --rangeDepth_;
    }
    node->list = std::move(list);
    if (next.type == ItemType::kElse) {
      if (allowElseIf && elseIf_) {
        // {{else if x}} is {{else}}{{if x}}...{{end}}, sharing the {{end}}.
        elseIf_ = false;
        Item ifToken = NextNonSpace();
        node->elseList = std::make_unique<ListNode>(NodeType::kList, ifToken.pos, tree_);
        // The inner call consumes the shared {{end}}, so this level must not look for one. It
        // still holds its own nesting level, so an if with two else-ifs goes three levels deep.
        node->elseList->nodes.push_back(Control(NodeType::kIf, true, "if"));
      } else {
        if (elseIf_) {
          elseIf_ = false;
          // range and with do not accept "else if"; the pending "if" item is named in the error.
          Unexpected(NextNonSpace(), "input");
        }
        auto [elseList, end] = ItemList();
        node->elseList = std::move(elseList);
        if (end.type != ItemType::kEnd) {
          Errorf("expected end; found {{else}}");
        }
      }
    }
    vars_.resize(savedVars);
    --depth_;
    return node;
  }

  std::string TemplateName(const Item& token, std::string_view context) {
    if (token.type != ItemType::kString && token.type != ItemType::kRawString) {
      Unexpected(token, context);
    }
    std::optional<std::string> name = gofmt::Unquote(token.val);
    if (!name) {
      Errorf("invalid syntax");
    }
    return std::move(*name);
  }

  NodePtr TemplateControl() {
    constexpr std::string_view kContext = "template clause";
    Item token = NextNonSpace();
    auto node = std::make_unique<TemplateNode>(token.pos, tree_, TemplateName(token, kContext));
    // The argument is optional: for {{template "x"}} the closing delimiter is consumed here and
    // pipe stays null, which TemplateNode::String tests for.
    if (NextNonSpace().type != ItemType::kRightDelim) {
      Backup();
      node->pipe = Pipeline(kContext, ItemType::kRightDelim);
    }
    return node;
  }

  // A block is a definition and a call in one: the body is added as a tree of its own, and a
  // TemplateNode with the same name stays in its place.
  NodePtr BlockControl() {
    constexpr std::string_view kContext = "block clause";
    Item token = NextNonSpace();
    auto node = std::make_unique<TemplateNode>(token.pos, tree_, TemplateName(token, kContext));
    // Read before the variables are switched, so the argument can use those of the enclosing
    // template. It is required; an empty one fails in CheckPipeline.
    node->pipe = Pipeline(kContext, ItemType::kRightDelim);

    auto block = NewTree(node->name);
    Tree* savedTree = tree_;
    // The body is parsed as a separate template, so the state tied to the enclosing one is set
    // aside. A throw skips the restore, which does no harm because the Parser is then discarded.
    std::vector<std::string> savedVars = std::move(vars_);
    const int savedRange = rangeDepth_;
    const int savedActionLine = actionLine_;
    tree_ = block.get();
    vars_ = {"$"};
    rangeDepth_ = 0;
    actionLine_ = 0;
    EnterNesting();
    auto [root, end] = ItemList();
    if (end.type != ItemType::kEnd) {
      Errorf("unexpected {{else}} in " + std::string(kContext));
    }
    block->root = std::move(root);
    tree_ = savedTree;
    vars_ = std::move(savedVars);
    rangeDepth_ = savedRange;
    actionLine_ = savedActionLine;
    --depth_;
    Add(block);
    return node;
  }

  // One more level of parentheses or of control bodies; the parser and the executor recurse
  // once per level.
  void EnterNesting() {
    // Callers lower depth_ again on normal return.
    if (++depth_ > kMaxParseDepth) {
      Errorf("max expression depth exceeded");
    }
  }

  // Reads up to and including the item of type end, which is a right delimiter or a right
  // parenthesis. The context is more than message text: the value "range" allows two variables.
  std::unique_ptr<PipeNode> Pipeline(std::string_view context, ItemType end) {
    EnterNesting();
    auto pipe = std::make_unique<PipeNode>(PeekNonSpace().pos, tree_);
    // Declarations: $x := or $x = or, for range, $i, $e :=.
    while (PeekNonSpace().type == ItemType::kVariable) {
      // Points at the variable itself, so going back also brings back the space after it, which
      // Command needs to separate arguments.
      const size_t variableIndex = index_;
      Item v = NextNonSpace();
      Item next = PeekNonSpace();
      if (next.type == ItemType::kAssign || next.type == ItemType::kDeclare) {
        pipe->isAssign = next.type == ItemType::kAssign;
        NextNonSpace();
        pipe->decl.push_back(std::make_unique<VariableNode>(v.pos, tree_, std::vector<std::string>{std::string(v.val)}));
        vars_.emplace_back(v.val);
        break;
      }
      if (next.type == ItemType::kChar && next.val == ",") {
        NextNonSpace();
        pipe->decl.push_back(std::make_unique<VariableNode>(v.pos, tree_, std::vector<std::string>{std::string(v.val)}));
        vars_.emplace_back(v.val);
        // For "$i, $e := .X" the first pass stores $i and sees a variable after the comma, and the
        // second stores $e and stops at ":=". A comma after $e finds two declarations and is
        // reported as too many.
        if (context == "range" && pipe->decl.size() < 2) {
          const ItemType t = PeekNonSpace().type;
          // A closing item is let through too, so "{{range $i, }}" fails later with the message
          // about a missing value.
          if (t == ItemType::kVariable || t == ItemType::kRightDelim || t == ItemType::kRightParen) {
            continue;
          }
          Errorf("range can only initialize variables");
        }
        Errorf("too many declarations in " + std::string(context));
      }
      // Not a declaration: put the variable (and any space after it) back.
      index_ = variableIndex;
      break;
    }
    while (true) {
      Item token = NextNonSpace();
      if (token.type == end) {
        CheckPipeline(*pipe, context);
        --depth_;
        return pipe;
      }
      switch (token.type) {
        case ItemType::kBool:
        case ItemType::kCharConstant:
        case ItemType::kDot:
        case ItemType::kField:
        case ItemType::kIdentifier:
        case ItemType::kNumber:
        case ItemType::kNil:
        case ItemType::kRawString:
        case ItemType::kString:
        case ItemType::kVariable:
        case ItemType::kLeftParen:
          Backup();
          // Command takes the pipe symbol that ends it, so the next pass starts on the following
          // command.
          pipe->cmds.push_back(Command());
          break;
        default:
          Unexpected(token, context);
      }
    }
  }

  // Constants, nil and the dot may start a pipeline but not a later stage: ".A | 2" fails at i = 1
  // and is reported as stage 2. args[0] exists because Command refuses an empty argument list.
  void CheckPipeline(const PipeNode& pipe, std::string_view context) {
    if (pipe.cmds.empty()) {
      Errorf("missing value for " + std::string(context));
    }
    for (size_t i = 1; i < pipe.cmds.size(); ++i) {
      switch (pipe.cmds[i]->args[0]->type) {
        case NodeType::kBool:
        case NodeType::kDot:
        case NodeType::kNil:
        case NodeType::kNumber:
        case NodeType::kString:
          Errorf("non executable command in pipeline stage " + std::to_string(i + 1));
        default:
          break;
      }
    }
  }

  // Reads operands separated by spaces. A pipe is consumed, while a closing item is put back for
  // Pipeline to check against the one it expects. Two operands without a space between them, such
  // as "a""b", are an error.
  std::unique_ptr<CommandNode> Command() {
    auto cmd = std::make_unique<CommandNode>(PeekNonSpace().pos, tree_);
    while (true) {
      PeekNonSpace();
      NodePtr operand = Operand();
      if (operand != nullptr) {
        cmd->args.push_back(std::move(operand));
      }
      Item token = NextItem();
      if (token.type == ItemType::kSpace) {
        continue;
      }
      if (token.type == ItemType::kRightDelim || token.type == ItemType::kRightParen) {
        Backup();
      } else if (token.type != ItemType::kPipe) {
        Unexpected(token, "operand");
      }
      break;
    }
    if (cmd->args.empty()) {
      Errorf("empty command");
    }
    return cmd;
  }

  // Joins a term with the fields written directly after it. Returns null when Term finds no
  // operand, and Command then looks at the item in its way.
  NodePtr Operand() {
    NodePtr node = Term();
    if (node == nullptr) {
      return nullptr;
    }
    // PeekItem does not skip spaces, so in ".A .B" the second field stays a separate argument.
    if (PeekItem().type != ItemType::kField) {
      return node;
    }
    auto chain = std::make_unique<ChainNode>(PeekItem().pos, tree_, nullptr);
    const size_t chainPos = PeekItem().pos;
    std::vector<std::string> fields;
    while (PeekItem().type == ItemType::kField) {
      // The item text includes its dot, which substr(1) removes.
      fields.emplace_back(NextItem().val.substr(1));
    }
    // Fields after a field or variable extend its name list: ".A.B" becomes one FieldNode with A
    // and B, and "$x.A" a VariableNode with $x and A. Functions and parenthesized pipelines get a
    // ChainNode, and a constant can't have fields.
    switch (node->type) {
      case NodeType::kField: {
        auto& f = static_cast<FieldNode&>(*node);
        std::vector<std::string> ident = std::move(f.ident);
        ident.insert(ident.end(), fields.begin(), fields.end());
        return std::make_unique<FieldNode>(chainPos, tree_, std::move(ident));
      }
      case NodeType::kVariable: {
        auto& v = static_cast<VariableNode&>(*node);
        std::vector<std::string> ident = std::move(v.ident);
        ident.insert(ident.end(), fields.begin(), fields.end());
        return std::make_unique<VariableNode>(chainPos, tree_, std::move(ident));
      }
      case NodeType::kBool:
      case NodeType::kString:
      case NodeType::kNumber:
      case NodeType::kNil:
      case NodeType::kDot:
        Errorf("unexpected . after term " + gofmt::QuoteExcerpt(node->String()));
      default:
        chain->node = std::move(node);
        chain->field = std::move(fields);
        return chain;
    }
  }

  // Reads one operand without the fields after it. Names are checked here, so an unknown function
  // or variable fails at parse time.
  NodePtr Term() {
    Item token = NextNonSpace();
    switch (token.type) {
      case ItemType::kIdentifier:
        if (!isFunction_(token.val)) {
          Errorf("function " + gofmt::QuoteExcerpt(token.val) + " not defined");
        }
        return std::make_unique<IdentifierNode>(token.pos, tree_, std::string(token.val));
      case ItemType::kDot:
        return std::make_unique<DotNode>(token.pos, tree_);
      case ItemType::kNil:
        return std::make_unique<NilNode>(token.pos, tree_);
      case ItemType::kVariable: {
        bool known = false;
        for (const auto& v : vars_) {
          if (v == token.val) {
            known = true;
            break;
          }
        }
        if (!known) {
          Errorf("undefined variable " + gofmt::QuoteExcerpt(token.val));
        }
        return std::make_unique<VariableNode>(token.pos, tree_, std::vector<std::string>{std::string(token.val)});
      }
      case ItemType::kField: {
        std::vector<std::string> ident;
        std::string_view rest = token.val;
        ident.emplace_back(rest.substr(1));
        return std::make_unique<FieldNode>(token.pos, tree_, std::move(ident));
      }
      case ItemType::kBool:
        return std::make_unique<BoolNode>(token.pos, tree_, token.val == "true");
      case ItemType::kCharConstant:
      case ItemType::kNumber:
        return Number(token);
      case ItemType::kLeftParen: {
        // The nested Pipeline consumes the closing parenthesis, so Operand can see a field right
        // behind it.
        return Pipeline("parenthesized pipeline", ItemType::kRightParen);
      }
      case ItemType::kString:
      case ItemType::kRawString: {
        std::optional<std::string> text = gofmt::Unquote(token.val);
        if (!text) {
          Errorf("invalid syntax");
        }
        return std::make_unique<StringNode>(token.pos, tree_, std::string(token.val), std::move(*text));
      }
      default:
        // Not an operand: the item is left for the caller, and null is not an error in itself.
        Backup();
        return nullptr;
    }
  }

  // Sets a flag for the kinds of number the constant can stand for, so 1 is marked as int, uint
  // and float together. At least one flag is set on return, or an error has been thrown.
  NodePtr Number(const Item& token) {
    auto n = std::make_unique<NumberNode>(token.pos, tree_, std::string(token.val));
    const std::string_view text = token.val;
    if (token.type == ItemType::kCharConstant) {
      std::string_view body = text.substr(1);
      const std::optional<gofmt::UnquotedChar> c = gofmt::UnquoteChar(body, '\'');
      // After one character has been taken, exactly the closing quote must remain. 'ab' leaves
      // "b'" and fails, while 'a' passes with the value 97.
      if (!c || body != "'") {
        Errorf("malformed character constant: " + gofmt::Excerpt(text));
      }
      const char32_t rune = c->value;
      n->isChar = n->isInt = n->isUint = n->isFloat = true;
      n->intValue = static_cast<int64_t>(rune);
      n->floatValue = static_cast<double>(rune);
      return n;
    }
    // The lexer accepts a trailing i, as in "3i", but such constants are refused here.
    if (!text.empty() && text.back() == 'i') {
      Errorf("illegal number syntax: " + gofmt::QuoteExcerpt(text));
    }
    if (auto u = gofmt::ParseUint(text, 0, 64)) {
      n->isUint = true;
      // Values above INT64_MAX are not marked as int: 18446744073709551615 counts as uint and
      // float.
      if (*u <= static_cast<uint64_t>(INT64_MAX)) {
        n->isInt = true;
        n->intValue = static_cast<int64_t>(*u);
      }
      n->isFloat = true;
      n->floatValue = static_cast<double>(*u);
    } else if (auto i = gofmt::ParseInt(text, 0, 64)) {
      n->isInt = true;
      n->intValue = *i;
      n->isFloat = true;
      n->floatValue = static_cast<double>(*i);
    } else {
      if (const Result<double> parsed = gofmt::ParseFloat(text)) {
        const double f = *parsed;
        // Digits without a point or exponent should have parsed as an integer, so getting here
        // means the value does not fit in 64 bits. An error is better than silently rounding it to
        // a float.
        if (text.find_first_of(".eEpP") == std::string_view::npos) {
          Errorf("integer overflow: " + gofmt::QuoteExcerpt(text));
        }
        n->isFloat = true;
        n->floatValue = f;
        // A whole float also counts as an integer: 1e3 gives 1000, while 1.5 stays a float. The
        // upper bound is exclusive because 2^63 does not fit in int64_t and converting it would be
        // undefined.
        if (f >= -9223372036854775808.0 && f < 9223372036854775808.0 && std::floor(f) == f) {
          n->isInt = true;
          n->intValue = static_cast<int64_t>(f);
        }
      }
    }
    if (!n->isInt && !n->isUint && !n->isFloat) {
      Errorf("illegal number syntax: " + gofmt::QuoteExcerpt(text));
    }
    return n;
  }

  std::string_view topName_;
  std::shared_ptr<const std::string> text_;
  // Held by reference, so the callable must outlive the Parser; Parse ensures this by using the
  // Parser within its own call.
  const std::function<bool(std::string_view)>& isFunction_;
  std::vector<Item> items_;
  size_t index_ = 0;
  int lastLine_ = 1;
  // Passed to new nodes as their tree. The pointer does not own it; the function that made the
  // tree holds it until Add.
  Tree* tree_ = nullptr;
  // Names in scope, oldest first, starting with "$". Control cuts the list back to its earlier
  // size, so new names must go at the end.
  std::vector<std::string> vars_;
  int rangeDepth_ = 0;
  int depth_ = 0;
  // 0 means that no action is being read, which can't clash with a real line because lines start
  // at 1.
  int actionLine_ = 0;
  // Set by ElseControl when "if" follows else, and cleared by the Control that deals with it.
  bool elseIf_ = false;
  Item endItem_;
  std::vector<TreePtr> trees_;
};

}  // namespace

// Gives either the full list of trees or the first error found. Just ParseFailure is caught, so
// other exceptions, such as failed allocations, pass through.
Result<std::vector<TreePtr>> Parse(std::string_view name, std::string_view text,
                                   const std::function<bool(std::string_view)>& isFunction) {
  // The text is copied once and then shared with the trees, so their positions can still be
  // resolved after the caller's buffer is gone.
  auto shared = std::make_shared<const std::string>(text);
  try {
    Parser parser(name, shared, isFunction);
    return parser.Run();
  } catch (const ParseFailure& failure) {
    return Error::New(failure.message);
  }
}

}  // namespace nerova::platform::gotemplate::internal
