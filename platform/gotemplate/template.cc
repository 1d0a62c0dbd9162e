/*
 * Runs parsed templates against a data value and keeps the named set of trees and functions they
 * draw on. Template::Parse merges new trees into that set, and ExecuteTemplate looks one up and
 * gives it to a fresh Executor. There, Walk handles statements and calls EvalPipeline for their
 * values; pipelines evaluate commands, which resolve fields, variables and function calls and come
 * back to EvalPipeline for parenthesised parts. Text and printed values go through Write, which
 * applies the output budget. Failures inside the executor go through Errorf, which throws, and
 * ExecuteTemplate turns the exception into a returned error.
 */
#include "platform/gotemplate/template.h"

#include "lib/std/gofmt/format.h"
#include "lib/std/gofmt/quote.h"
#include "platform/gotemplate/builtins_internal.h"
#include "platform/gotemplate/format_internal.h"
#include "platform/gotemplate/parse_internal.h"

#include <algorithm>
#include <utility>

namespace nerova::platform::gotemplate {

namespace {

using internal::BranchNode;
using internal::ChainNode;
using internal::CommandNode;
using internal::FieldNode;
using internal::IdentifierNode;
using internal::ListNode;
using internal::Node;
using internal::NodePtr;
using internal::NodeType;
using internal::NumberNode;
using internal::PipeNode;
using internal::TemplateNode;
using internal::Tree;
using internal::VariableNode;

// Nested {{template}} calls allowed. Go allows 100000 on its growable stacks; each level
// here costs a few native frames, so the limit stays well inside a thread's stack.
constexpr int kMaxExecDepth = 256;
// Bodies of if, with, range and template entered at once, counted across template calls:
// the parser bounds the nesting within one template, but a recursive template multiplies
// it, and each level costs native stack.
constexpr int kMaxExecNesting = 1000;

// How a statement ended. A value other than kNormal stops the list being walked and passes up
// through if and with until RangeIteration takes it: kBreak ends the loop, while kContinue merely
// ends that pass early.
enum class Flow { kNormal, kBreak, kContinue };

// Thrown inside the executor and caught by Execute; never leaves this file.
struct ExecFailure {
  Error error;
};

// A value together with whether Go would see it through an interface (an element of a
// []interface {} or map[string]interface {}); that decides the type named in
// "can't evaluate field X in type T".
struct Boxed {
  Value value;
  bool boxed = false;
};

struct Variable {
  // A view of the "$" literal or of a name stored in a VariableNode, so the tree that declares the
  // variable has to outlive this entry.
  std::string_view name;
  Value value;
  bool boxed = false;
};

using Trees = std::map<std::string, std::shared_ptr<const Tree>, std::less<>>;

// State for a single execution. It borrows the trees, functions and output string, so these must
// stay in place and the first two unchanged while it runs. vars_ is a stack searched from the top,
// at_ is the node that errors point to, and a thrown failure leaves vars_, name_ and depth_ as
// they were, so an Executor is not reused after one.
class Executor {
 public:
  Executor(const Trees& trees, const FuncMap& funcs, std::string& out, size_t maxOutputBytes)
      : trees_(trees), funcs_(funcs), out_(out), start_(out.size()), maxOutputBytes_(maxOutputBytes) {}

  void Run(const Tree& tree, const Value& data) {
    name_ = tree.name;
    // "$" sits at the bottom of the stack, so it keeps naming the data passed in even after with
    // or range has changed the dot.
    vars_.push_back(Variable{"$", data, false});
    Walk(data, false, *tree.root);
  }

 private:
  // Builds the message from the node last given to At, so callers set At before anything that may
  // fail. Many callers depend on this not returning: code after it dereferences an iterator
  // already found to be at the end, or would fall into the next switch case.
  [[noreturn]] void Errorf(const std::string& message, std::optional<Error> cause = std::nullopt) {
    std::string text;
    if (at_ == nullptr) {
      text = "template: " + name_ + ": " + message;
    } else {
      // The position comes from the tree that owns the node, and the quoted name is the template
      // being executed.
      text = "template: " + at_->tree->Location(at_->pos) + ": executing " + stdx::gofmt::Quote(name_) + " at <" +
             at_->String() + ">: " + message;
    }
    throw ExecFailure{Error::Make<ExecError>(name_, std::move(text), std::move(cause))};
  }

  // Stores a pointer, not a copy; the node belongs to a tree in trees_. Evaluating a nested
  // expression moves at_ inwards and nothing moves it back, which is why some callers set it a
  // second time.
  void At(const Node& node) { at_ = &node; }

  // Counts one body being walked for as long as it lives.
  class Nesting {
   public:
    // Example: a template that calls itself from inside an if, a with and a range holds four
    // counts per level. After 250 levels the count is 1000, and the next body entered fails here,
    // before the template depth limit of 256 is reached. When this throws, the destructor does not
    // run and the count stays raised, which has no effect because the execution ends.
    explicit Nesting(Executor& e) : e_(e) {
      if (++e_.nesting_ > kMaxExecNesting) {
        e_.Errorf("exceeded maximum nesting depth (" + std::to_string(kMaxExecNesting) + ")");
      }
    }
    ~Nesting() { --e_.nesting_; }
    // A copy would lower the count twice for one increment.
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;

   private:
    Executor& e_;
  };

  // ---- Statements ----

  Flow Walk(const Value& dot, bool boxed, const Node& node) {
    At(node);
    switch (node.type) {
      case NodeType::kAction: {
        const auto& action = static_cast<const internal::ActionNode&>(node);
        Value val = EvalPipeline(dot, boxed, action.pipe.get());
        // An action that declares or assigns prints nothing: {{$x := 3}} only changes vars_. The
        // new variable stays on the stack until the enclosing if, with, range or template call
        // cuts the stack back; a list does not do so itself.
        if (action.pipe->decl.empty()) {
          PrintValue(node, val);
        }
        return Flow::kNormal;
      }
      case NodeType::kBreak:
        return Flow::kBreak;
      case NodeType::kContinue:
        return Flow::kContinue;
      case NodeType::kIf:
      case NodeType::kWith:
        return WalkIfOrWith(dot, boxed, static_cast<const BranchNode&>(node));
      case NodeType::kList:
        for (const auto& child : static_cast<const ListNode&>(node).nodes) {
          const Flow flow = Walk(dot, boxed, *child);
          if (flow != Flow::kNormal) {
            return flow;
          }
        }
        return Flow::kNormal;
      case NodeType::kRange:
        WalkRange(dot, boxed, static_cast<const BranchNode&>(node));
        return Flow::kNormal;
      case NodeType::kTemplate:
        WalkTemplate(dot, boxed, static_cast<const TemplateNode&>(node));
        return Flow::kNormal;
      case NodeType::kText:
        At(node);
        Write(static_cast<const internal::TextNode&>(node).text);
        return Flow::kNormal;
      default:
        Errorf("unknown node: " + node.String());
    }
  }

  Flow WalkIfOrWith(const Value& dot, bool boxed, const BranchNode& node) {
    // Taken before the pipeline runs, so a variable declared in the condition is visible in both
    // branches and is dropped, together with those declared in the body, by the resize below.
    const size_t mark = vars_.size();
    Value val = EvalPipeline(dot, boxed, node.pipe.get());
    // It needs a name: an unnamed temporary would be destroyed at the end of the statement and the
    // body would go uncounted.
    const Nesting nesting(*this);
    Flow flow = Flow::kNormal;
    if (Truth(val)) {
      if (node.type == NodeType::kWith) {
        // with makes the value the new dot for its main body only; the else branch keeps the old
        // dot, as if does in both branches.
        flow = Walk(val, false, *node.list);
      } else {
        flow = Walk(dot, boxed, *node.list);
      }
    } else if (node.elseList != nullptr) {
      flow = Walk(dot, boxed, *node.elseList);
    }
    vars_.resize(mark);
    return flow;
  }

  // One pass of a range body; false when the body asked to break.
  bool RangeIteration(const BranchNode& node, size_t mark, Value index, const Value& elem, bool elemBoxed) {
    const auto& decl = node.pipe->decl;
    if (!decl.empty()) {
      // With "=" the variables already exist somewhere lower in the stack, so they are found by
      // name. With ":=" the pipeline has pushed them just below mark, and they are overwritten in
      // place on each pass.
      if (node.pipe->isAssign) {
        if (decl.size() == 1) {
          SetVar(decl[0]->ident[0], elem, elemBoxed);
        } else {
          SetVar(decl[0]->ident[0], index, false);
          SetVar(decl[1]->ident[0], elem, elemBoxed);
        }
      } else {
        // The declared variables are the last ones pushed: $i, $e or $e.
        Variable& last = vars_[mark - 1];
        last.value = elem;
        last.boxed = elemBoxed;
        if (decl.size() > 1) {
          Variable& first = vars_[mark - 2];
          first.value = std::move(index);
          first.boxed = false;
        }
      }
    }
    const Flow flow = Walk(elem, elemBoxed, *node.list);
    // Drops what the body declared in this pass but keeps the loop variables, which lie below
    // mark.
    vars_.resize(mark);
    return flow != Flow::kBreak;
  }

  void WalkRange(const Value& dot, bool boxed, const BranchNode& node) {
    At(node);
    const size_t outer = vars_.size();
    const Value val = EvalPipeline(dot, boxed, node.pipe.get());
    // Two marks are needed. With only "$" on the stack, {{range $i, $e := .}} gives outer 1 and
    // mark 3, with $i at index 1 and $e at index 2. Each pass cuts back to mark, and the end of
    // the loop cuts back to outer. Until the first pass, both variables hold the whole collection,
    // as EvalPipeline gives every declared name the same value.
    const size_t mark = vars_.size();
    const Nesting nesting(*this);
    bool ran = false;
    switch (val.GetKind()) {
      case Kind::kList: {
        const List& items = val.AsList();
        // Elements of a string list have a known type; those of other lists count as read out of
        // an interface, which changes how a nil among them is treated later.
        const bool elemBoxed = !val.IsStringList();
        for (size_t i = 0; i < items.size(); ++i) {
          ran = true;
          if (!RangeIteration(node, mark, Value(static_cast<int64_t>(i)), items[i], elemBoxed)) {
            break;
          }
        }
        break;
      }
      case Kind::kMap: {
        for (const auto& [key, elem] : val.AsMap()) {
          ran = true;
          if (!RangeIteration(node, mark, Value(key), elem, true)) {
            break;
          }
        }
        break;
      }
      // Nil counts as an empty collection, so ranging over a missing map key runs the else branch
      // and is no error.
      case Kind::kNil:
        break;
      default:
        Errorf("range can't iterate over " + ToText(val));
    }
    if (!ran && node.elseList != nullptr) {
      Walk(dot, boxed, *node.elseList);
    }
    vars_.resize(outer);
  }

  void WalkTemplate(const Value& dot, bool boxed, const TemplateNode& node) {
    At(node);
    auto it = trees_.find(node.name);
    if (it == trees_.end()) {
      Errorf("template " + stdx::gofmt::Quote(node.name) + " not defined");
    }
    // depth_ is 0 in the template Run starts with, so 256 calls may be open at once and the 257th
    // fails. This is tested before the argument pipeline is evaluated.
    if (depth_ >= kMaxExecDepth) {
      Errorf("exceeded maximum template depth (" + std::to_string(kMaxExecDepth) + ")");
    }
    // Evaluated while the caller's variables are still in place, because the argument may use
    // them. Without a pipeline the result is nil, and that becomes the callee's dot.
    Value newDot = EvalPipeline(dot, boxed, node.pipe.get());
    const Nesting nesting(*this);
    // The callee starts with a stack holding only its own "$", so it can neither read nor assign
    // the caller's variables. name_ changes too, so that errors name the template being run. Both
    // are put back after a normal return; a throw skips this.
    std::vector<Variable> savedVars = std::move(vars_);
    std::string savedName = std::move(name_);
    vars_ = {Variable{"$", newDot, false}};
    name_ = it->second->name;
    ++depth_;
    Walk(newDot, false, *it->second->root);
    --depth_;
    vars_ = std::move(savedVars);
    name_ = std::move(savedName);
  }

  void PrintValue(const Node& node, const Value& val) {
    // Evaluating the pipeline left at_ on an inner node; errors about printing should show the
    // whole action.
    At(node);
    switch (val.GetKind()) {
      case Kind::kNil:
        Write("<no value>");
        return;
      case Kind::kString:
        Write(val.AsString());
        return;
      case Kind::kFunction:
        Errorf("can't print " + node.String() + " of type " + val.TypeName());
      default:
        Write(ToText(val));
    }
  }

  // Appends text to the output, or fails when that would take it past the budget (the
  // text is then not written).
  void Write(std::string_view text) {
    // Bytes already in out_ when the executor was built are not charged. With 10 bytes there at
    // the start, a limit of 5 and 3 bytes written since, another 3 give 13 - 10 + 3 = 6 and fail.
    if (maxOutputBytes_ != 0 && out_.size() - start_ + text.size() > maxOutputBytes_) {
      Errorf("output exceeds " + std::to_string(maxOutputBytes_) + " bytes");
    }
    out_ += text;
  }

  // ---- Expressions ----

  Value EvalPipeline(const Value& dot, bool boxed, const PipeNode* pipe) {
    if (pipe == nullptr) {
      return Value();
    }
    At(*pipe);
    Value value;
    // Tells "no command has run yet" from "the previous command gave nil"; in the second case the
    // nil is still passed on as an argument.
    bool have = false;
    for (const auto& cmd : pipe->cmds) {
      Value final = std::move(value);
      value = EvalCommand(dot, boxed, *cmd, have ? &final : nullptr);
      have = true;
    }
    for (const auto& variable : pipe->decl) {
      if (pipe->isAssign) {
        SetVar(variable->ident[0], value, false);
      } else {
        vars_.push_back(Variable{variable->ident[0], value, false});
      }
    }
    return value;
  }

  void SetVar(std::string_view name, Value value, bool boxed) {
    // Searching from the top makes the innermost declaration win when a name is shadowed.
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->name == name) {
        it->value = std::move(value);
        it->boxed = boxed;
        return;
      }
    }
    Errorf("undefined variable: " + std::string(name));
  }

  // The reference points into vars_ and is good only until the next push or resize.
  const Variable& VarValue(std::string_view name) {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->name == name) {
        return *it;
      }
    }
    Errorf("undefined variable: " + std::string(name));
  }

  void NotAFunction(std::span<const NodePtr> args, const Value* final) {
    // args[0] is the command's own first word, so a size of 1 means no arguments. EvalArg passes
    // an empty span and no final, which must not reach args[0].
    if (args.size() > 1 || final != nullptr) {
      Errorf("can't give argument to non-function " + args[0]->String());
    }
  }

  Value EvalCommand(const Value& dot, bool boxed, const CommandNode& cmd, const Value* final) {
    const Node& first = *cmd.args[0];
    // The first switch takes the nodes that handle their own arguments, plus parenthesised
    // pipelines, which accept none. What remains is a constant, dot or nil, and these are refused
    // when given arguments or a piped value.
    switch (first.type) {
      case NodeType::kField:
        return EvalFieldNode(dot, boxed, static_cast<const FieldNode&>(first), cmd.args, final).value;
      case NodeType::kChain:
        return EvalChainNode(dot, boxed, static_cast<const ChainNode&>(first), cmd.args, final).value;
      case NodeType::kIdentifier:
        return EvalFunction(dot, boxed, static_cast<const IdentifierNode&>(first), cmd, cmd.args, final);
      case NodeType::kPipe:
        NotAFunction(cmd.args, final);
        return EvalPipeline(dot, boxed, static_cast<const PipeNode*>(&first));
      case NodeType::kVariable:
        return EvalVariableNode(dot, boxed, static_cast<const VariableNode&>(first), cmd.args, final).value;
      default:
        break;
    }
    At(first);
    NotAFunction(cmd.args, final);
    switch (first.type) {
      case NodeType::kBool:
        return Value(static_cast<const internal::BoolNode&>(first).value);
      case NodeType::kDot:
        return dot;
      case NodeType::kNil:
        Errorf("nil is not a command");
      case NodeType::kNumber:
        return IdealConstant(static_cast<const NumberNode&>(first));
      case NodeType::kString:
        return Value(static_cast<const internal::StringNode&>(first).text);
      default:
        Errorf("can't evaluate command " + stdx::gofmt::Quote(first.String()));
    }
  }

  Value IdealConstant(const NumberNode& n) {
    At(n);
    const std::string_view text = n.text;
    // The float test below looks for an "e" or a ".", which would wrongly catch two kinds of
    // integer: 0x1e, where "e" is a hex digit, and a character constant such as '.'. A "p" marks a
    // hex float, so 0x1p4 is not treated as a hex integer.
    const bool isHexInt = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
                          text.find_first_of("pP") == std::string_view::npos;
    // Decided by spelling, not by value: 1e3 becomes a float even though it is a whole number.
    if (n.isFloat && !isHexInt && !n.isChar && text.find_first_of(".eEpP") != std::string_view::npos) {
      return Value(n.floatValue);
    }
    if (n.isInt) {
      return Value(n.intValue);
    }
    // Reached when isInt is false, so a constant marked as unsigned but not as int fails here
    // instead of turning into a float.
    if (n.isUint) {
      Errorf(n.text + " overflows int");
    }
    return Value(n.floatValue);
  }

  Boxed EvalFieldNode(const Value& dot, bool boxed, const FieldNode& field, std::span<const NodePtr> args,
                      const Value* final) {
    At(field);
    return EvalFieldChain(dot, boxed, Boxed{dot, boxed}, field, field.ident, args, final);
  }

  Boxed EvalChainNode(const Value& dot, bool boxed, const ChainNode& chain, std::span<const NodePtr> args,
                      const Value* final) {
    if (chain.field.empty()) {
      Errorf("internal error: no fields in evalChainNode");
    }
    if (chain.node->type == NodeType::kNil) {
      Errorf("indirection through explicit nil in " + chain.String());
    }
    // The inner value is taken without its interface mark, so if it is nil, the fields after it
    // give a missing value and no error.
    Value pipe = EvalArg(dot, boxed, Type::kAny, *chain.node);
    return EvalFieldChain(dot, boxed, Boxed{std::move(pipe), false}, chain, chain.field, args, final);
  }

  Boxed EvalVariableNode(const Value& dot, bool boxed, const VariableNode& variable, std::span<const NodePtr> args,
                         const Value* final) {
    At(variable);
    const Variable& v = VarValue(variable.ident[0]);
    if (variable.ident.size() == 1) {
      NotAFunction(args, final);
      return Boxed{v.value, v.boxed};
    }
    // A copy, because evaluating the arguments can declare variables; that may reallocate vars_
    // and leave v dangling.
    Boxed receiver{v.value, v.boxed};
    return EvalFieldChain(dot, boxed, std::move(receiver), variable,
                          std::span<const std::string>(variable.ident).subspan(1), args, final);
  }

  Boxed EvalFieldChain(const Value& dot, bool boxed, Boxed receiver, const Node& node,
                       std::span<const std::string> ident, std::span<const NodePtr> args, const Value* final) {
    // ident must not be empty, or n - 1 would wrap around. The chain and variable callers check
    // this before calling.
    const size_t n = ident.size();
    // Only the last name can take arguments: in .A.B 1 the field A is read without any, and B
    // receives the 1.
    for (size_t i = 0; i + 1 < n; ++i) {
      receiver = EvalField(dot, boxed, ident[i], node, {}, nullptr, receiver);
    }
    return EvalField(dot, boxed, ident[n - 1], node, args, final, receiver);
  }

  Boxed EvalField(const Value& dot, bool boxed, const std::string& fieldName, const Node& node,
                  std::span<const NodePtr> args, const Value* final, const Boxed& receiver) {
    const Value& r = receiver.value;
    // Example: for .A.B on a map without the key A, the first step gives an unboxed nil and the
    // second stays missing. If the key A is there and holds nil, the value is boxed and reading B
    // is an error.
    if (r.IsNil()) {
      // A nil read out of an interface has a type and no fields; a missing value just
      // stays missing.
      if (receiver.boxed) {
        Errorf("nil pointer evaluating interface {}." + fieldName);
      }
      return Boxed{};
    }
    const bool hasArgs = args.size() > 1 || final != nullptr;
    if (r.GetKind() == Kind::kObject) {
      const Object& object = r.AsObject();
      // A method takes precedence over a field of the same name. The call is marked as not built
      // in, so a method named "and" or "or" has all its arguments evaluated as usual.
      if (const Function* method = object.Method(fieldName)) {
        return Boxed{EvalCall(dot, boxed, *method, false, node, fieldName, args, final), false};
      }
      if (auto value = object.Field(fieldName)) {
        if (hasArgs) {
          Errorf(fieldName + " has arguments but cannot be invoked as function");
        }
        return Boxed{std::move(*value), false};
      }
    } else if (r.GetKind() == Kind::kMap) {
      if (hasArgs) {
        Errorf(fieldName + " is not a method but has arguments");
      }
      const Map& map = r.AsMap();
      auto it = map.find(fieldName);
      if (it == map.end()) {
        // An absent key is returned unboxed and a present one boxed; EvalField and ValidateType
        // rely on this to tell missing from nil.
        return Boxed{};
      }
      return Boxed{it->second, true};
    }
    Errorf("can't evaluate field " + fieldName + " in type " +
           (receiver.boxed ? std::string("interface {}") : r.TypeName()));
  }

  Value EvalFunction(const Value& dot, bool boxed, const IdentifierNode& ident, const Node& cmd,
                     std::span<const NodePtr> args, const Value* final) {
    At(ident);
    const std::string& name = ident.ident;
    bool isBuiltin = false;
    const Function* fn = nullptr;
    // Registered functions come first and can replace a built-in. A registered "and" or "or" then
    // goes through the ordinary call path, without short-circuiting.
    if (auto it = funcs_.find(name); it != funcs_.end()) {
      fn = &it->second;
    } else if (auto builtin = internal::Builtins().find(name); builtin != internal::Builtins().end()) {
      fn = &builtin->second;
      isBuiltin = true;
    }
    if (fn == nullptr) {
      Errorf(stdx::gofmt::Quote(name) + " is not a defined function");
    }
    return EvalCall(dot, boxed, *fn, isBuiltin, cmd, name, args, final);
  }

  // args[0] names the function or method; the rest are its arguments, then final.
  Value EvalCall(const Value& dot, bool boxed, const Function& fn, bool isBuiltin, const Node& node,
                 const std::string& name, std::span<const NodePtr> args, const Value* final) {
    const std::span<const NodePtr> given = args.empty() ? args : args.subspan(1);
    // The piped value counts as an argument: {{3 | f 1 2}} gives numIn 3.
    const size_t numIn = given.size() + (final != nullptr ? 1 : 0);
    const size_t numFixed = fn.params.size();
    if (fn.variadic) {
      if (numIn < numFixed) {
        Errorf("wrong number of args for " + name + ": want at least " + std::to_string(numFixed) + " got " +
               std::to_string(numIn));
      }
    } else if (numIn != numFixed) {
      Errorf("wrong number of args for " + name + ": want " + std::to_string(numFixed) + " got " +
             std::to_string(numIn));
    }

    // These stop at the first argument that settles the result, so in {{and false (f)}} the
    // function f is never called. The value returned is the deciding argument itself, not a bool,
    // or the last one if none decides. A piped value has already been evaluated and comes last.
    if (isBuiltin && (name == "and" || name == "or")) {
      const bool wantTruth = name == "or";
      Value v;
      for (const auto& arg : given) {
        v = EvalArg(dot, boxed, Type::kAny, *arg);
        if (Truth(v) == wantTruth) {
          return v;
        }
      }
      if (final != nullptr) {
        v = *final;
      }
      return v;
    }

    std::vector<Value> argv;
    argv.reserve(numIn);
    size_t i = 0;
    for (; i < numFixed && i < given.size(); ++i) {
      argv.push_back(EvalArg(dot, boxed, fn.params[i], *given[i]));
    }
    // This loop runs only when more arguments are given than there are fixed parameters. The count
    // check above lets that happen for variadic functions alone, so the variadic type is present.
    for (; i < given.size(); ++i) {
      argv.push_back(EvalArg(dot, boxed, *fn.variadic, *given[i]));
    }
    if (final != nullptr) {
      // The piped value has index numIn - 1. With one fixed parameter and a variadic rest, {{x |
      // f}} checks x against the fixed type at index 0, while {{x | f 1}} checks it against the
      // variadic type.
      const Type t = (fn.variadic && numIn - 1 >= numFixed) ? *fn.variadic : fn.params[numIn - 1];
      argv.push_back(ValidateType(*final, t));
    }
    Result<Value> result = fn.call(argv);
    if (!result) {
      // Evaluating the arguments moved at_, so it is set back to the call to make the error show
      // the call and not its last argument.
      At(node);
      Errorf("error calling " + name + ": " + result.error().Message(), result.error());
    }
    return std::move(*result);
  }

  // boxed: the value was read out of an interface (a nil there has a type, interface {}).
  Value ValidateType(const Value& value, Type type, bool boxed = false) {
    if (value.IsNil()) {
      // A nil read out of an interface is an interface {}, which only an interface {}
      // parameter accepts; a missing value becomes the parameter's zero value.
      if (boxed && type != Type::kAny) {
        Errorf("wrong type for value; expected " + std::string(TypeName(type)) + "; got interface {}");
      }
      // A missing value is accepted where the parameter type can be nil and becomes that type's
      // zero value; other types report an invalid value.
      if (internal::CanBeNil(type)) {
        return internal::ZeroOf(type);
      }
      Errorf("invalid value; expected " + std::string(TypeName(type)));
    }
    if (!internal::IsAssignable(value, type)) {
      Errorf("wrong type for value; expected " + std::string(TypeName(type)) + "; got " + value.TypeName());
    }
    return value;
  }

  // Evaluates one argument for a parameter of the given type. Nodes whose value is known only at
  // run time are evaluated and then checked by ValidateType; literals are matched by node type in
  // the second switch.
  Value EvalArg(const Value& dot, bool boxed, Type type, const Node& n) {
    At(n);
    switch (n.type) {
      case NodeType::kDot:
        return ValidateType(dot, type, boxed);
      case NodeType::kNil:
        if (internal::CanBeNil(type)) {
          return internal::ZeroOf(type);
        }
        Errorf("cannot assign nil to " + std::string(TypeName(type)));
      case NodeType::kField: {
        Boxed v = EvalFieldNode(dot, boxed, static_cast<const FieldNode&>(n), {}, nullptr);
        return ValidateType(v.value, type, v.boxed);
      }
      case NodeType::kVariable: {
        Boxed v = EvalVariableNode(dot, boxed, static_cast<const VariableNode&>(n), {}, nullptr);
        return ValidateType(v.value, type, v.boxed);
      }
      case NodeType::kPipe:
        // The interface mark is not carried through parentheses, so a nil from here is checked as
        // a missing value.
        return ValidateType(EvalPipeline(dot, boxed, static_cast<const PipeNode*>(&n)), type);
      case NodeType::kIdentifier: {
        const auto& ident = static_cast<const IdentifierNode&>(n);
        // A bare function name used as an argument is a call without arguments: {{f g}} calls g
        // first and passes its result to f.
        return ValidateType(EvalFunction(dot, boxed, ident, ident, {}, nullptr), type);
      }
      case NodeType::kChain: {
        Boxed v = EvalChainNode(dot, boxed, static_cast<const ChainNode&>(n), {}, nullptr);
        return ValidateType(v.value, type, v.boxed);
      }
      default:
        break;
    }
    switch (type) {
      case Type::kBool:
        if (n.type == NodeType::kBool) {
          return Value(static_cast<const internal::BoolNode&>(n).value);
        }
        Errorf("expected bool; found " + n.String());
      case Type::kFloat:
        // Whether a number fits is decided by the flags the parser set on it. The spelling rules
        // of IdealConstant apply only when the parameter takes any type.
        if (n.type == NodeType::kNumber && static_cast<const NumberNode&>(n).isFloat) {
          return Value(static_cast<const NumberNode&>(n).floatValue);
        }
        Errorf("expected float; found " + n.String());
      case Type::kInt:
        if (n.type == NodeType::kNumber && static_cast<const NumberNode&>(n).isInt) {
          return Value(static_cast<const NumberNode&>(n).intValue);
        }
        Errorf("expected integer; found " + n.String());
      case Type::kString:
        if (n.type == NodeType::kString) {
          return Value(static_cast<const internal::StringNode&>(n).text);
        }
        Errorf("expected string; found " + n.String());
      case Type::kAny:
        switch (n.type) {
          case NodeType::kBool:
            return Value(static_cast<const internal::BoolNode&>(n).value);
          case NodeType::kNumber:
            return IdealConstant(static_cast<const NumberNode&>(n));
          case NodeType::kString:
            return Value(static_cast<const internal::StringNode&>(n).text);
          default:
            Errorf("can't handle assignment of " + n.String() + " to empty interface argument");
        }
      default:
        Errorf("can't handle " + n.String() + " for arg of type " + std::string(TypeName(type)));
    }
  }

  const Trees& trees_;
  const FuncMap& funcs_;
  std::string& out_;
  const size_t start_;           // out_'s size before this execution
  const size_t maxOutputBytes_;  // 0: no bound
  std::string name_;
  const Node* at_ = nullptr;
  std::vector<Variable> vars_;
  int depth_ = 0;
  int nesting_ = 0;
};

}  // namespace

Template::Template(std::string name) : name_(std::move(name)) {}

// Adds to the functions already there and replaces those of the same name. Names used in a text
// should be registered before Parse, which asks for known names while parsing. Calls are looked up
// again at execution, so a replacement also affects trees already parsed.
Template& Template::Funcs(FuncMap funcs) {
  for (auto& [name, fn] : funcs) {
    funcs_.insert_or_assign(name, std::move(fn));
  }
  return *this;
}

Result<void> Template::Parse(std::string_view text) {
  auto isFunction = [this](std::string_view name) {
    return funcs_.find(name) != funcs_.end() || internal::Builtins().find(name) != internal::Builtins().end();
  };
  auto trees = internal::Parse(name_, text, isFunction);
  // Returns before trees_ is touched, so a text that fails to parse leaves the earlier definitions
  // as they were.
  if (!trees) {
    return std::move(trees).error();
  }
  for (auto& tree : *trees) {
    auto it = trees_.find(tree->name);
    // A body of only white space and definitions does not replace an existing one.
    if (it != trees_.end() && internal::IsEmptyTree(*tree->root) && !internal::IsEmptyTree(*it->second->root)) {
      continue;
    }
    trees_.insert_or_assign(tree->name, std::move(tree));
  }
  return Ok();
}

Result<void> Template::Execute(std::string& out, const Value& data, const ExecuteOptions& options) const {
  return ExecuteTemplate(out, name_, data, options);
}

Result<std::string> Template::Execute(const Value& data, const ExecuteOptions& options) const {
  std::string out;
  auto r = Execute(out, data, options);
  // The partial output is dropped on failure here, whereas the overload that takes a string leaves
  // in it what was written before the error.
  if (!r) {
    return std::move(r).error();
  }
  return out;
}

Result<void> Template::ExecuteTemplate(std::string& out, std::string_view name, const Value& data,
                                       const ExecuteOptions& options) const {
  auto it = trees_.find(name);
  if (it == trees_.end()) {
    // Tells a template that never received a body of its own from a request for a name that is not
    // in the set.
    if (name == name_) {
      return Error::Make<ExecError>(std::string(name),
                                    "template: " + std::string(name) + ": " + stdx::gofmt::Quote(name) +
                                        " is an incomplete or empty template",
                                    std::nullopt);
    }
    return Error::Make<ExecError>(std::string(name),
                                  "template: no template " + stdx::gofmt::Quote(name) + " associated with template " +
                                      stdx::gofmt::Quote(name_),
                                  std::nullopt);
  }
  Executor executor(trees_, funcs_, out, options.maxOutputBytes);
  try {
    executor.Run(*it->second, data);
  } catch (const ExecFailure& failure) {
    return failure.error;
  }
  return Ok();
}

bool Template::Defined(std::string_view name) const { return trees_.find(name) != trees_.end(); }

std::vector<std::string> Template::DefinedNames() const {
  std::vector<std::string> names;
  // trees_ is an ordered map, so the names come out sorted.
  for (const auto& [name, tree] : trees_) {
    names.push_back(name);
  }
  return names;
}

}  // namespace nerova::platform::gotemplate
