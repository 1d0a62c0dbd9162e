// platform/cel/check.cc: name resolution and type inference of a parsed rule against the
// schema node it sits on.

#include "platform/cel/cel_internal.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>

namespace nerova::platform::cel::internal {
namespace {

// Lets an integer be compared with a double, as in self.ratio < 1. Arithmetic makes no use of it,
// because '+' and '-' take no doubles at all.
bool Numeric(Kind k) { return k == Kind::kInt || k == Kind::kDouble; }

// An empty Type is dyn, which puts the check off to run time. It is the answer for a missing
// schema, for int-or-string whatever type says, and for a type name not listed here. The result
// only borrows the schema.
Type TypeOf(const crd::Schema* schema) {
  if (schema == nullptr || schema->intOrString) {
    return {};
  }
  const std::string& t = schema->type;
  if (t == "object") return {Kind::kMap, schema};
  if (t == "array") return {Kind::kList, schema};
  if (t == "string") return {Kind::kString, schema};
  if (t == "integer") return {Kind::kInt, schema};
  if (t == "number") return {Kind::kDouble, schema};
  if (t == "boolean") return {Kind::kBool, schema};
  return {};
}

// What a rule on an object's root may read of its metadata.
const crd::Schema& RootMetadata() {
  // Built once and kept for the life of the process, so node types may hold pointers to it. Both
  // fields share one string schema.
  static const crd::Schema kSchema = [] {
    auto text = std::make_shared<crd::Schema>();
    text->type = "string";
    crd::Schema metadata;
    metadata.type = "object";
    metadata.properties = {{"name", text}, {"generateName", text}};
    return metadata;
  }();
  return kSchema;
}

// Annotates the tree in place in a single walk, children before parents, and rewrites names into
// what they refer to. scopes_ and result_ build up during the walk, so one instance serves one
// rule.
class Checker {
 public:
  Checker(std::string_view text, const crd::Schema* schema, CompileOptions options)
      : text_(text), schema_(schema), options_(options) {}

  Result<CheckResult> Run(Node& root) {
    NEROVA_CHECK(Visit(root));
    // A dyn root is let through, since its value may turn out to be a boolean. self.extra.deep.x
    // compiles this way even when it later yields an integer, and the evaluation then reports
    // that.
    if (root.type.kind != Kind::kBool && root.type.kind != Kind::kDyn) {
      return Fail(root, fmt::format("a rule must give a boolean, this gives {}", KindName(root.type.kind)));
    }
    return result_;
  }

 private:
  struct Scope {
    std::string name;
    int slot;
    Type type;
  };

  Error Fail(const Node& node, std::string_view what) const {
    // position counts from 0, whereas messages count from 1.
    return Error::New(fmt::format("compile error at {} of '{}': {}", node.position + 1, text_, what));
  }

  // A dyn argument fits everything, leaving the decision to the evaluation. An empty list of kinds
  // means any kind, which is how type() is declared.
  static bool Fits(const Type& t, std::span<const Kind> kinds) {
    return t.kind == Kind::kDyn || kinds.empty() || std::find(kinds.begin(), kinds.end(), t.kind) != kinds.end();
  }

  Result<void> Expect(const Node& node, std::span<const Kind> kinds, std::string_view what) const {
    if (!Fits(node.type, kinds)) {
      // Reports the place of the operand and not of the operator, so the message points at the
      // part with the wrong type.
      return Fail(node, fmt::format("{} cannot take {}", what, KindName(node.type.kind)));
    }
    return Ok();
  }

  Result<void> Visit(Node& node) {
    // Macros visit their own arguments, because the predicate can be resolved only while the
    // macro's variable is in scope.
    if (node.kind != NodeKind::kAll && node.kind != NodeKind::kExists) {
      for (auto& arg : node.args) {
        NEROVA_CHECK(Visit(*arg));
      }
    }
    switch (node.kind) {
      case NodeKind::kLiteral:
        node.type = {node.literal.kind};
        return Ok();
      case NodeKind::kList: {
        // The type carries no schema, so a macro over a list literal sees its elements as dyn.
        node.type = {Kind::kList};
        // A list of literals is built once here rather than on every evaluation.
        if (std::all_of(node.args.begin(), node.args.end(),
                        [](const auto& arg) { return arg->kind == NodeKind::kLiteral; })) {
          // An empty list qualifies as well. Nested lists fold from the inside outwards, because
          // the elements were visited first: in [[1], [2]] both inner lists are literals by now.
          auto items = std::make_shared<std::vector<Val>>();
          for (const auto& arg : node.args) {
            items->push_back(arg->literal);
          }
          // From here on the list is one node without arguments, so evaluating it also costs one
          // unit instead of one more for each element.
          node.kind = NodeKind::kLiteral;
          node.literal = Val{.kind = Kind::kList, .items = std::move(items)};
          node.args.clear();
        }
        return Ok();
      }
      case NodeKind::kSelf:
      case NodeKind::kOldSelf:
      case NodeKind::kTypeName:
        // Variable sets the type at the moment it turns a name into one of these kinds.
        return Ok();
      case NodeKind::kVariable:
        return Variable(node);
      case NodeKind::kSelect:
      case NodeKind::kHas:
        return Select(node);
      case NodeKind::kCall:
        return Call(node);
      case NodeKind::kNot:
      case NodeKind::kAnd:
      case NodeKind::kOr: {
        static constexpr Kind kBool[] = {Kind::kBool};
        for (const auto& arg : node.args) {
          NEROVA_CHECK(Expect(*arg, kBool, "a logical operator"));
        }
        node.type = {Kind::kBool};
        return Ok();
      }
      case NodeKind::kNegate: {
        static constexpr Kind kInt[] = {Kind::kInt};
        NEROVA_CHECK(Expect(*node.args[0], kInt, "negation"));
        node.type = {Kind::kInt};
        return Ok();
      }
      case NodeKind::kTernary: {
        static constexpr Kind kBool[] = {Kind::kBool};
        NEROVA_CHECK(Expect(*node.args[0], kBool, "a condition"));
        const Type& a = node.args[1]->type;
        const Type& b = node.args[2]->type;
        // Branches of different kinds give dyn, as in c ? 1 : 'a'. Branches of one kind keep it,
        // but keep the schema only if both share it; otherwise fields selected from the result
        // would be checked against the wrong branch.
        node.type = a.kind == b.kind ? Type{a.kind, a.schema == b.schema ? a.schema : nullptr} : Type{};
        return Ok();
      }
      case NodeKind::kEqual:
      case NodeKind::kNotEqual:
        return Equality(node);
      case NodeKind::kLess:
      case NodeKind::kLessEqual:
      case NodeKind::kGreater:
      case NodeKind::kGreaterEqual:
        return Ordering(node);
      case NodeKind::kIn: {
        static constexpr Kind kContainers[] = {Kind::kList, Kind::kMap};
        // Only the container is checked. A left side that can never match, such as 1 in self.tags,
        // still compiles, and mixed lists like ['ICMPv6', 58] stay usable.
        NEROVA_CHECK(Expect(*node.args[1], kContainers, "'in'"));
        node.type = {Kind::kBool};
        return Ok();
      }
      case NodeKind::kAdd:
      case NodeKind::kSubtract:
        return Arithmetic(node);
      case NodeKind::kAll:
      case NodeKind::kExists:
        return Macro(node);
    }
    return Ok();
  }

  Result<void> Variable(Node& node) {
    // Searches from the innermost macro outwards, so an inner variable hides an outer one of the
    // same name. Since scopes come first, a macro variable may also hide a type name such as map.
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      if (it->name == node.name) {
        node.slot = it->slot;
        node.type = it->type;
        return Ok();
      }
    }
    if (node.name == "self" || node.name == "oldSelf") {
      node.kind = node.name == "self" ? NodeKind::kSelf : NodeKind::kOldSelf;
      // oldSelf is the stored value of the same schema node, so both names get the same type.
      node.type = TypeOf(schema_);
      result_.usesOldSelf |= node.kind == NodeKind::kOldSelf;
      return Ok();
    }
    static constexpr std::string_view kTypeNames[] = {"int", "string", "bool", "list", "map"};
    if (std::find(std::begin(kTypeNames), std::end(kTypeNames), node.name) != std::end(kTypeNames)) {
      node.kind = NodeKind::kTypeName;
      // Val::Type keeps only a view, so the name is taken from the static table and not from the
      // node.
      node.literal = Val::Type(*std::find(std::begin(kTypeNames), std::end(kTypeNames), node.name));
      node.type = {Kind::kType};
      return Ok();
    }
    return Fail(node, fmt::format("undeclared reference to '{}'", node.name));
  }

  Result<void> Select(Node& node) {
    const Node& operand = *node.args[0];
    static constexpr Kind kMap[] = {Kind::kMap};
    NEROVA_CHECK(Expect(operand, kMap, fmt::format("selecting '{}'", node.name)));
    // Stays dyn when the operand has no schema or its schema keeps unknown fields; selections
    // further down are then unchecked as well.
    Type field;
    if (const crd::Schema* s = operand.type.schema; s != nullptr) {
      // Relies on the operand having been visited, which has already turned the name into kSelf or
      // kOldSelf. The metadata exception comes before the lookup, so it replaces whatever the
      // schema declares there.
      const bool root = operand.kind == NodeKind::kSelf || operand.kind == NodeKind::kOldSelf;
      if (root && options_.resourceRoot && node.name == "metadata") {
        field = {Kind::kMap, &RootMetadata()};
      } else if (const crd::Schema* child = s->Property(node.name)) {
        field = TypeOf(child);
      } else if (s->additionalProperties) {
        field = TypeOf(s->additionalProperties.get());
      } else if (!s->preserveUnknownFields) {
        return Fail(node, fmt::format("undefined field '{}'", node.name));
      }
    }
    // has() gives a boolean, yet its field passed the same lookup, so has() on an undeclared field
    // is refused too.
    node.type = node.kind == NodeKind::kHas ? Type{Kind::kBool} : field;
    return Ok();
  }

  Result<void> Call(Node& node) {
    const std::vector<Builtin>& table = Builtins();
    const Builtin* first = nullptr;
    std::vector<const Builtin*> fitting;
    for (const Builtin& fn : table) {
      // For a method both counts include the receiver, which is args[0] and the first entry of
      // params.
      if (fn.name != node.name || fn.method != node.method || fn.params.size() != node.args.size()) {
        continue;
      }
      if (first == nullptr) {
        first = &fn;
      }
      bool fits = true;
      for (size_t i = 0; i < fn.params.size(); ++i) {
        fits = fits && Fits(node.args[i]->type, fn.params[i]);
      }
      if (fits) {
        fitting.push_back(&fn);
      }
    }
    const std::string shown = node.method ? "." + node.name : node.name;
    if (first == nullptr) {
      // The receiver is left out of the count shown, so self.tags.map(true) is reported with 1
      // argument.
      return Fail(node, fmt::format("undeclared function '{}' with {} argument(s)", shown,
                                    node.args.size() - (node.method ? 1 : 0)));
    }
    if (fitting.empty()) {
      std::string kinds;
      for (const auto& arg : node.args) {
        kinds += kinds.empty() ? "" : ", ";
        kinds += KindName(arg->type.kind);
      }
      return Fail(node, fmt::format("no matching overload for '{}' applied to ({})", shown, kinds));
    }
    // In the present table no two entries share name, form and argument count, so first is also
    // the one that fits. If such entries are added, the loop below makes the type dyn where the
    // results of the fitting ones differ.
    node.builtin = first;
    node.type = {fitting.front()->result};
    for (const Builtin* fn : fitting) {
      if (fn->result != node.type.kind) {
        node.type = {};
      }
    }
    if (first->fn == Fn::kMatches) {
      // The pattern is the second argument in both forms, text.matches(p) and matches(text, p). A
      // literal one is compiled here, so a bad pattern is refused with the rule and a good one is
      // not compiled again on each run.
      const Node& pattern = *node.args[1];
      if (pattern.kind == NodeKind::kLiteral && pattern.literal.kind == Kind::kString) {
        auto re = std::make_shared<re2::RE2>(pattern.literal.s, re2::RE2::Quiet);
        if (!re->ok()) {
          return Fail(pattern, fmt::format("bad pattern: {}", re->error()));
        }
        node.pattern = std::move(re);
      }
    }
    return Ok();
  }

  Result<void> Equality(Node& node) {
    const Kind a = node.args[0]->type.kind;
    const Kind b = node.args[1]->type.kind;
    // Compares kinds only, not what lists or maps hold, so [1] == ['a'] is accepted.
    if (a != Kind::kDyn && b != Kind::kDyn && a != b && !(Numeric(a) && Numeric(b))) {
      return Fail(node, fmt::format("no matching overload for comparing {} with {}", KindName(a), KindName(b)));
    }
    node.type = {Kind::kBool};
    return Ok();
  }

  Result<void> Ordering(Node& node) {
    static constexpr Kind kOrdered[] = {Kind::kInt, Kind::kDouble, Kind::kString};
    // These two checks keep out booleans, lists and maps, which the comparison of kinds below
    // would accept whenever both sides agree.
    NEROVA_CHECK(Expect(*node.args[0], kOrdered, "an ordering"));
    NEROVA_CHECK(Expect(*node.args[1], kOrdered, "an ordering"));
    const Kind a = node.args[0]->type.kind;
    const Kind b = node.args[1]->type.kind;
    if (a != Kind::kDyn && b != Kind::kDyn && a != b && !(Numeric(a) && Numeric(b))) {
      return Fail(node, fmt::format("no matching overload for ordering {} against {}", KindName(a), KindName(b)));
    }
    node.type = {Kind::kBool};
    return Ok();
  }

  Result<void> Arithmetic(Node& node) {
    const bool add = node.kind == NodeKind::kAdd;
    static constexpr Kind kAddable[] = {Kind::kInt, Kind::kString};
    static constexpr Kind kInt[] = {Kind::kInt};
    const std::span<const Kind> kinds = add ? std::span<const Kind>(kAddable) : std::span<const Kind>(kInt);
    NEROVA_CHECK(Expect(*node.args[0], kinds, add ? "'+'" : "'-'"));
    NEROVA_CHECK(Expect(*node.args[1], kinds, add ? "'+'" : "'-'"));
    const Kind a = node.args[0]->type.kind;
    const Kind b = node.args[1]->type.kind;
    if (a != Kind::kDyn && b != Kind::kDyn && a != b) {
      return Fail(node, fmt::format("no matching overload for '{}' applied to ({}, {})", add ? "+" : "-",
                                    KindName(a), KindName(b)));
    }
    // One known operand settles the result, because the other must match it at run time:
    // self.extra.n + 1 is an int. Two dyn operands leave it dyn.
    node.type = {a != Kind::kDyn ? a : b};
    return Ok();
  }

  Result<void> Macro(Node& node) {
    Node& range = *node.args[0];
    // Visited before the variable enters scope, so in t.all(t, p) the first t refers to something
    // outside the macro.
    NEROVA_CHECK(Visit(range));
    static constexpr Kind kContainers[] = {Kind::kList, Kind::kMap};
    NEROVA_CHECK(Expect(range, kContainers, node.kind == NodeKind::kAll ? "all()" : "exists()"));
    // Scopes are searched before self and oldSelf, so a variable of either name would hide the
    // object from the predicate.
    if (node.name == "self" || node.name == "oldSelf") {
      return Fail(node, fmt::format("'{}' cannot name a macro variable", node.name));
    }
    Type element;
    if (range.type.kind == Kind::kMap) {
      element = {Kind::kString};
    } else if (range.type.kind == Kind::kList && range.type.schema != nullptr) {
      element = TypeOf(range.type.schema->items.get());
    }
    // Slots are never reused, so nested and neighbouring macros cannot overwrite each other's
    // variable. Macros inside the range were visited earlier and have lower numbers.
    node.slot = result_.slots++;
    scopes_.push_back({node.name, node.slot, element});
    // The result is held back until the scope is popped, so that scopes_ is balanced on the error
    // path too.
    Result<void> body = Visit(*node.args[1]);
    scopes_.pop_back();
    NEROVA_CHECK(std::move(body));
    static constexpr Kind kBool[] = {Kind::kBool};
    NEROVA_CHECK(Expect(*node.args[1], kBool, "a macro predicate"));
    node.type = {Kind::kBool};
    return Ok();
  }

  std::string_view text_;
  const crd::Schema* schema_;
  CompileOptions options_;
  std::vector<Scope> scopes_;
  CheckResult result_;
};

}  // namespace

// The spellings int, string, bool, list and map have to agree with kTypeNames in Variable, since
// rules compare type() with those names.
std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kDyn:
      return "dyn";
    case Kind::kError:
      return "error";
    case Kind::kNull:
      return "null_type";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kDouble:
      return "double";
    case Kind::kString:
      return "string";
    case Kind::kList:
      return "list";
    case Kind::kMap:
      return "map";
    case Kind::kIP:
      return "net.IP";
    case Kind::kCIDR:
      return "net.CIDR";
    case Kind::kType:
      return "type";
  }
  return "dyn";
}

const std::vector<Builtin>& Builtins() {
  using K = Kind;
  // Nodes keep pointers to these entries, so the table must neither move nor change once built.
  // The double braces of type() stand for one parameter of any kind; a single empty pair would
  // declare no parameter, and type(x) would be refused.
  static const std::vector<Builtin> kTable = {
      {Fn::kSize, "size", false, {{K::kString, K::kList, K::kMap}}, K::kInt},
      {Fn::kSize, "size", true, {{K::kString, K::kList, K::kMap}}, K::kInt},
      {Fn::kInt, "int", false, {{K::kInt, K::kDouble, K::kString}}, K::kInt},
      {Fn::kType, "type", false, {{}}, K::kType},
      {Fn::kContains, "contains", true, {{K::kString}, {K::kString}}, K::kBool},
      {Fn::kStartsWith, "startsWith", true, {{K::kString}, {K::kString}}, K::kBool},
      {Fn::kEndsWith, "endsWith", true, {{K::kString}, {K::kString}}, K::kBool},
      {Fn::kMatches, "matches", true, {{K::kString}, {K::kString}}, K::kBool},
      {Fn::kMatches, "matches", false, {{K::kString}, {K::kString}}, K::kBool},
      {Fn::kIndexOf, "indexOf", true, {{K::kString}, {K::kString}}, K::kInt},
      {Fn::kLastIndexOf, "lastIndexOf", true, {{K::kString}, {K::kString}}, K::kInt},
      {Fn::kSubstring, "substring", true, {{K::kString}, {K::kInt}}, K::kString},
      {Fn::kSubstring, "substring", true, {{K::kString}, {K::kInt}, {K::kInt}}, K::kString},
      {Fn::kIsIP, "isIP", false, {{K::kString}}, K::kBool},
      {Fn::kIP, "ip", false, {{K::kString}}, K::kIP},
      {Fn::kFamily, "family", true, {{K::kIP}}, K::kInt},
      {Fn::kIsCIDR, "isCIDR", false, {{K::kString}}, K::kBool},
      {Fn::kCIDR, "cidr", false, {{K::kString}}, K::kCIDR},
      {Fn::kCIDRIP, "ip", true, {{K::kCIDR}}, K::kIP},
      {Fn::kMasked, "masked", true, {{K::kCIDR}}, K::kCIDR},
      {Fn::kPrefixLength, "prefixLength", true, {{K::kCIDR}}, K::kInt},
      {Fn::kContainsIP, "containsIP", true, {{K::kCIDR}, {K::kIP, K::kString}}, K::kBool},
      {Fn::kContainsCIDR, "containsCIDR", true, {{K::kCIDR}, {K::kCIDR, K::kString}}, K::kBool},
  };
  return kTable;
}

// Rewrites root in place. After an error the tree may be only partly resolved and is not fit to be
// evaluated.
Result<CheckResult> Check(std::string_view text, Node& root, const crd::Schema* schema, CompileOptions options) {
  return Checker(text, schema, options).Run(root);
}

}  // namespace nerova::platform::cel::internal
