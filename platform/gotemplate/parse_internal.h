#pragma once
// platform/gotemplate/parse_internal.h: the lexer, the syntax tree and the parser of the
// template language. Internal to platform/gotemplate.

#include "lib/std/errors/errors.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::gotemplate::internal {

enum class ItemType {
  kError,
  kBool,
  kChar,          // a printable ASCII character the grammar does not name: ',' '#' ...
  kCharConstant,  // 'x'
  kAssign,        // =
  kDeclare,       // :=
  kEOF,
  kField,  // .Name
  kIdentifier,
  kLeftDelim,
  kLeftParen,
  kNumber,
  kPipe,
  kRawString,
  kRightDelim,
  kRightParen,
  kSpace,
  kString,
  kText,
  kVariable,  // $name or $
  kDot,
  kNil,
  // Keywords.
  kBlock,
  kBreak,
  kContinue,
  kDefine,
  kElse,
  kEnd,
  kIf,
  kRange,
  kTemplate,
  kWith,
};

struct Item {
  ItemType type = ItemType::kEOF;
  size_t pos = 0;
  std::string_view val;
  int line = 1;
  std::string message;  // for kError
};

/// Cuts text into items; the last one is kEOF or kError.
std::vector<Item> Lex(std::string_view text);

enum class NodeType {
  kText,
  kAction,
  kBool,
  kBreak,
  kChain,
  kCommand,
  kContinue,
  kDot,
  kField,
  kIdentifier,
  kIf,
  kList,
  kNil,
  kNumber,
  kPipe,
  kRange,
  kString,
  kTemplate,
  kVariable,
  kWith,
  // {{end}} and {{else}} while parsing; never part of a finished tree.
  kEnd,
  kElse,
};

struct Tree;

struct Node {
  Node(NodeType type, size_t pos, const Tree* tree) : type(type), pos(pos), tree(tree) {}
  virtual ~Node() = default;
  /// The node as template source, for error texts.
  virtual std::string String() const = 0;

  NodeType type;
  size_t pos;
  const Tree* tree;
};
using NodePtr = std::unique_ptr<Node>;

struct ListNode : Node {
  using Node::Node;
  std::string String() const override;
  std::vector<NodePtr> nodes;
};

struct TextNode : Node {
  TextNode(size_t pos, const Tree* tree, std::string text) : Node(NodeType::kText, pos, tree), text(std::move(text)) {}
  std::string String() const override;
  std::string text;
};

struct VariableNode : Node {
  VariableNode(size_t pos, const Tree* tree, std::vector<std::string> ident)
      : Node(NodeType::kVariable, pos, tree), ident(std::move(ident)) {}
  std::string String() const override;
  std::vector<std::string> ident;  // "$x", then field names
};

struct CommandNode : Node {
  CommandNode(size_t pos, const Tree* tree) : Node(NodeType::kCommand, pos, tree) {}
  std::string String() const override;
  std::vector<NodePtr> args;
};

struct PipeNode : Node {
  PipeNode(size_t pos, const Tree* tree) : Node(NodeType::kPipe, pos, tree) {}
  std::string String() const override;
  bool isAssign = false;
  std::vector<std::unique_ptr<VariableNode>> decl;
  std::vector<std::unique_ptr<CommandNode>> cmds;
};

struct ActionNode : Node {
  ActionNode(size_t pos, const Tree* tree, std::unique_ptr<PipeNode> pipe)
      : Node(NodeType::kAction, pos, tree), pipe(std::move(pipe)) {}
  std::string String() const override;
  std::unique_ptr<PipeNode> pipe;
};

struct FieldNode : Node {
  FieldNode(size_t pos, const Tree* tree, std::vector<std::string> ident)
      : Node(NodeType::kField, pos, tree), ident(std::move(ident)) {}
  std::string String() const override;
  std::vector<std::string> ident;
};

struct ChainNode : Node {
  ChainNode(size_t pos, const Tree* tree, NodePtr node) : Node(NodeType::kChain, pos, tree), node(std::move(node)) {}
  std::string String() const override;
  NodePtr node;
  std::vector<std::string> field;
};

struct IdentifierNode : Node {
  IdentifierNode(size_t pos, const Tree* tree, std::string ident)
      : Node(NodeType::kIdentifier, pos, tree), ident(std::move(ident)) {}
  std::string String() const override { return ident; }
  std::string ident;
};

struct DotNode : Node {
  DotNode(size_t pos, const Tree* tree) : Node(NodeType::kDot, pos, tree) {}
  std::string String() const override { return "."; }
};

struct NilNode : Node {
  NilNode(size_t pos, const Tree* tree) : Node(NodeType::kNil, pos, tree) {}
  std::string String() const override { return "nil"; }
};

struct BoolNode : Node {
  BoolNode(size_t pos, const Tree* tree, bool value) : Node(NodeType::kBool, pos, tree), value(value) {}
  std::string String() const override { return value ? "true" : "false"; }
  bool value;
};

struct NumberNode : Node {
  NumberNode(size_t pos, const Tree* tree, std::string text)
      : Node(NodeType::kNumber, pos, tree), text(std::move(text)) {}
  std::string String() const override { return text; }
  bool isInt = false;
  bool isUint = false;
  bool isFloat = false;
  bool isChar = false;
  int64_t intValue = 0;
  double floatValue = 0;
  std::string text;
};

struct StringNode : Node {
  StringNode(size_t pos, const Tree* tree, std::string quoted, std::string text)
      : Node(NodeType::kString, pos, tree), quoted(std::move(quoted)), text(std::move(text)) {}
  std::string String() const override { return quoted; }
  std::string quoted;
  std::string text;
};

struct BreakNode : Node {
  BreakNode(size_t pos, const Tree* tree) : Node(NodeType::kBreak, pos, tree) {}
  std::string String() const override { return "{{break}}"; }
};

struct ContinueNode : Node {
  ContinueNode(size_t pos, const Tree* tree) : Node(NodeType::kContinue, pos, tree) {}
  std::string String() const override { return "{{continue}}"; }
};

/// {{end}} or {{else}}, handed from an action back to the list that contains it.
struct ControlMarker : Node {
  ControlMarker(NodeType type, size_t pos, const Tree* tree) : Node(type, pos, tree) {}
  std::string String() const override { return type == NodeType::kEnd ? "{{end}}" : "{{else}}"; }
};

/// if, range and with.
struct BranchNode : Node {
  BranchNode(NodeType type, size_t pos, const Tree* tree) : Node(type, pos, tree) {}
  std::string String() const override;
  std::unique_ptr<PipeNode> pipe;
  std::unique_ptr<ListNode> list;
  std::unique_ptr<ListNode> elseList;  // may be null
};

struct TemplateNode : Node {
  TemplateNode(size_t pos, const Tree* tree, std::string name)
      : Node(NodeType::kTemplate, pos, tree), name(std::move(name)) {}
  std::string String() const override;
  std::string name;
  std::unique_ptr<PipeNode> pipe;  // may be null
};

/// One parsed template: its name, the name of the text it came from and its body.
struct Tree {
  std::string name;
  std::string parseName;
  std::shared_ptr<const std::string> text;  // shared by every tree parsed from one text
  std::unique_ptr<ListNode> root;

  /// "parseName:line:col" of pos.
  std::string Location(size_t pos) const;
};
using TreePtr = std::shared_ptr<Tree>;

/// Parses text as the template called name; every {{define}} and {{block}} adds a tree.
/// isFunction says whether a function name is known. Errors read
/// "template: NAME:LINE: message".
Result<std::vector<TreePtr>> Parse(std::string_view name, std::string_view text,
                                   const std::function<bool(std::string_view)>& isFunction);

/// Whether a tree has nothing but white space and definitions (Go's IsEmptyTree).
bool IsEmptyTree(const ListNode& list);

}  // namespace nerova::platform::gotemplate::internal
