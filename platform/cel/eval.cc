// platform/cel/eval.cc: evaluation of a checked rule with cost accounting.

#include "platform/cel/cel_internal.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>
#include <charconv>
#include <span>
#include <cmath>

namespace nerova::platform::cel::internal {
namespace {

// Walks the expression tree of a compiled rule and gives a pass, fail or error result together
// with the cost spent. Compile parses and checks the text into a Program, and Program::Evaluate
// builds a fresh Evaluator per run. Its Eval recurses over the nodes and hands comparisons, macros
// and calls to Compare, Macro and Call, which picks the overload that Invoke runs. Failures inside
// a rule travel upward as Val values of kind kError. A Val may merely view the crd::Value it came
// from, so the inputs must outlive the run. Macro variable slots and the running cost are shared
// across the recursion, and once the cost passes the limit no further node is evaluated.
size_t CodePoints(std::string_view text) {
  size_t n = 0;
  for (const char c : text) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts
    // characters: "aé" is three bytes, 61 C3 A9, and gives 2.
    n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }
  return n;
}

// The byte offset of code point index in text; npos when text has fewer code points.
size_t ByteOffset(std::string_view text, int64_t index) {
  if (index < 0) {
    return std::string_view::npos;
  }
  size_t at = 0;
  for (int64_t seen = 0; seen < index; ++seen) {
    // The check comes before the step, so an index equal to the number of code points is still
    // valid and gives text.size(). For "aé", index 2 gives 3 and index 3 gives npos. kSubstring
    // relies on this for an end at the end of the text.
    if (at >= text.size()) {
      return std::string_view::npos;
    }
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) {
      ++at;
    }
  }
  return at;
}

Val NoOverload(std::string_view what, std::span<const Val> args) {
  std::string kinds;
  for (const Val& arg : args) {
    kinds += kinds.empty() ? "" : ", ";
    kinds += KindName(arg.kind);
  }
  return Val::Error(fmt::format("no such overload: {}({})", what, kinds));
}

bool FitsKinds(const std::vector<Kind>& kinds, Kind kind) {
  // An empty list of kinds accepts an argument of any kind.
  return kinds.empty() || std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

Val ParseInt(std::string_view text) {
  int64_t value = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // std::from_chars does not accept a leading plus sign, so it is stepped over first. A lone "+"
  // then leaves an empty range, which from_chars reports as an error.
  if (begin != end && *begin == '+') {
    ++begin;
  }
  const auto [stop, ec] = std::from_chars(begin, end, value);
  // The stop != end test refuses trailing characters, as in "12a", where parsing stops after 12. A
  // number outside int64_t comes back through ec.
  if (text.empty() || ec != std::errc() || stop != end) {
    return Val::Error(fmt::format("cannot convert '{}' to int", text));
  }
  return Val::Int(value);
}

// -1, 0 or 1; an error for kinds without an order between them.
std::optional<int> Order(const Val& a, const Val& b) {
  // Two ints are compared as ints, since going through double would lose digits beyond 2^53. Only
  // a pair with a double in it takes the conversion below.
  if (a.kind == Kind::kInt && b.kind == Kind::kInt) {
    return a.i < b.i ? -1 : (a.i > b.i ? 1 : 0);
  }
  if ((a.kind == Kind::kInt || a.kind == Kind::kDouble) && (b.kind == Kind::kInt || b.kind == Kind::kDouble)) {
    const double x = a.kind == Kind::kInt ? static_cast<double>(a.i) : a.d;
    const double y = b.kind == Kind::kInt ? static_cast<double>(b.i) : b.d;
    // NaN has no place in the order, so the result is empty: Compare turns that into an error for
    // < and the like, while Equal reads it as unequal.
    if (std::isnan(x) || std::isnan(y)) {
      return std::nullopt;
    }
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a.kind == Kind::kString && b.kind == Kind::kString) {
    const int c = a.s.compare(b.s);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return std::nullopt;
}

}  // namespace

Val Val::Text(std::string text) {
  Val v{.kind = Kind::kString};
  v.owned = std::make_shared<const std::string>(std::move(text));
  // The view is taken from the shared string, not from the parameter, so copies of this Val stay
  // valid as long as one of them holds the owner.
  v.s = *v.owned;
  return v;
}

Val Val::Error(std::string message) {
  Val v = Text(std::move(message));
  // The message stays in s, where Program::Evaluate reads it, and only the kind marks the value as
  // an error.
  v.kind = Kind::kError;
  return v;
}

// Scalars are copied, but strings are viewed and lists and maps are kept as a pointer to the node.
// The result must not outlive value.
Val Val::Of(const crd::Value& value) {
  if (value.IsBool()) return Bool(value.AsBool());
  if (value.IsInt()) return Int(value.AsInt());
  if (value.IsFloat()) return Val{.kind = Kind::kDouble, .d = value.AsFloat()};
  if (value.IsString()) return Val{.kind = Kind::kString, .s = value.AsString()};
  if (value.IsArray()) return Val{.kind = Kind::kList, .node = &value};
  if (value.IsObject()) return Val{.kind = Kind::kMap, .node = &value};
  return Val{};
}

// A list has one of two backings: node for one found in the input, items for one built by a list
// literal. The node is tried first, and a list with neither counts as empty.
size_t Val::ListSize() const { return node != nullptr ? node->AsArray().size() : (items ? items->size() : 0); }

// There is no bounds check, so index must be below ListSize().
Val Val::ListAt(size_t index) const { return node != nullptr ? Of(node->AsArray()[index]) : (*items)[index]; }

bool Equal(const Val& a, const Val& b) {
  if (a.kind != b.kind) {
    const std::optional<int> order =
        (a.kind == Kind::kInt || a.kind == Kind::kDouble) && (b.kind == Kind::kInt || b.kind == Kind::kDouble)
            ? Order(a, b)
            : std::nullopt;
    // Kinds that differ can be equal only when both are numbers, so int 1 equals double 1.0. An
    // empty order never compares equal to 0, which makes other mixed pairs and NaN unequal rather
    // than errors.
    return order == 0;
  }
  switch (a.kind) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return a.b == b.b;
    case Kind::kInt:
      return a.i == b.i;
    case Kind::kDouble:
      return a.d == b.d;
    case Kind::kString:
    case Kind::kType:
      return a.s == b.s;
    case Kind::kIP:
      return a.address == b.address;
    case Kind::kCIDR:
      // Address and prefix length must both match as stored; no masking is done at this point.
      return a.address == b.address && a.bits == b.bits;
    case Kind::kList: {
      if (a.ListSize() != b.ListSize()) {
        return false;
      }
      for (size_t i = 0; i < a.ListSize(); ++i) {
        // Elements go through Equal again, so the mixed number rule holds inside lists too: [1]
        // equals [1.0].
        if (!Equal(a.ListAt(i), b.ListAt(i))) {
          return false;
        }
      }
      return true;
    }
    case Kind::kMap:
      return *a.node == *b.node;
    case Kind::kDyn:
    case Kind::kError:
      break;
  }
  return false;
}

// The slot count comes from the checker and sizes the storage that node.slot indexes without a
// bounds check. previous may be null, and reading oldSelf then gives an error.
Evaluator::Evaluator(const crd::Value& self, const crd::Value* previous, int slots, int64_t limit)
    : self_(self), previous_(previous), slots_(static_cast<size_t>(slots)), limit_(limit) {}

bool Evaluator::Spend(int64_t units) {
  cost_ += units;
  // Reaching the limit exactly is allowed. With a limit of 10 and 8 spent, 2 more units pass and 3
  // more fail, leaving a cost of 11. The flag is never cleared here, so each later call fails as
  // well.
  if (cost_ > limit_) {
    exceeded_ = true;
  }
  return !exceeded_;
}

Val Evaluator::Eval(const Node& node) {
  // Each node costs one unit before its own work is counted. For integers, self.x < 5 costs 4: the
  // comparison, the select, self and the literal. This check also stops the recursion after an
  // earlier charge whose result was not looked at.
  if (!Spend(1)) {
    return Val::Error(std::string(kCostLimitMessage));
  }
  switch (node.kind) {
    case NodeKind::kLiteral:
    case NodeKind::kTypeName:
      return node.literal;
    case NodeKind::kList: {
      auto items = std::make_shared<std::vector<Val>>();
      items->reserve(node.args.size());
      for (const auto& arg : node.args) {
        Val v = Eval(*arg);
        if (v.IsError()) {
          return v;
        }
        items->push_back(std::move(v));
      }
      return Val{.kind = Kind::kList, .items = std::move(items)};
    }
    case NodeKind::kSelf:
      return Val::Of(self_);
    case NodeKind::kOldSelf:
      return previous_ != nullptr ? Val::Of(*previous_) : Val::Error("oldSelf has no value without a stored object");
    case NodeKind::kVariable:
      // The slot holds the element that the enclosing Macro loop stored last.
      return slots_[static_cast<size_t>(node.slot)];
    case NodeKind::kSelect:
    case NodeKind::kHas: {
      Val operand = Eval(*node.args[0]);
      if (operand.IsError()) {
        return operand;
      }
      if (operand.kind != Kind::kMap) {
        return NoOverload(fmt::format("select '{}'", node.name), {&operand, 1});
      }
      const crd::Value* member = operand.node->Find(node.name);
      if (node.kind == NodeKind::kHas) {
        // Only the last member may be missing without an error. In has(self.a.b) a missing b gives
        // false, but a missing a has already failed as the operand.
        return Val::Bool(member != nullptr);
      }
      return member != nullptr ? Val::Of(*member) : Val::Error(fmt::format("no such key: {}", node.name));
    }
    case NodeKind::kCall:
      return Call(node);
    case NodeKind::kNot: {
      Val v = Eval(*node.args[0]);
      if (v.IsError()) {
        return v;
      }
      return v.kind == Kind::kBool ? Val::Bool(!v.b) : NoOverload("!", {&v, 1});
    }
    case NodeKind::kNegate: {
      Val v = Eval(*node.args[0]);
      if (v.IsError()) {
        return v;
      }
      if (v.kind != Kind::kInt) {
        return NoOverload("-", {&v, 1});
      }
      // INT64_MIN has no positive counterpart in int64_t, and negating it would be undefined
      // behaviour.
      return v.i == INT64_MIN ? Val::Error("integer overflow") : Val::Int(-v.i);
    }
    case NodeKind::kAnd:
    case NodeKind::kOr: {
      // The deciding value wins over an error on the other side, whichever side errs.
      const bool decisive = node.kind == NodeKind::kOr;
      // An error on the left does not return at once, because the right side may still decide: an
      // error && false is false, and an error || true is true. With no deciding side, the left
      // error is reported before the right one.
      Val a = Eval(*node.args[0]);
      if (a.kind == Kind::kBool && a.b == decisive) {
        return a;
      }
      Val b = Eval(*node.args[1]);
      if (b.kind == Kind::kBool && b.b == decisive) {
        return b;
      }
      if (a.IsError()) {
        return a;
      }
      if (b.IsError()) {
        return b;
      }
      if (a.kind != Kind::kBool || b.kind != Kind::kBool) {
        return NoOverload(decisive ? "||" : "&&", std::array{a, b});
      }
      // Both sides are booleans and neither was decisive, so the answer is the opposite value:
      // true for &&, false for ||.
      return Val::Bool(!decisive);
    }
    case NodeKind::kTernary: {
      Val c = Eval(*node.args[0]);
      if (c.IsError()) {
        return c;
      }
      if (c.kind != Kind::kBool) {
        return NoOverload("?:", {&c, 1});
      }
      // Only the chosen branch is evaluated, so the other one costs nothing and cannot raise an
      // error.
      return Eval(*node.args[c.b ? 1 : 2]);
    }
    case NodeKind::kEqual:
    case NodeKind::kNotEqual:
    case NodeKind::kLess:
    case NodeKind::kLessEqual:
    case NodeKind::kGreater:
    case NodeKind::kGreaterEqual:
    case NodeKind::kIn:
      return Compare(node);
    case NodeKind::kAdd:
    case NodeKind::kSubtract: {
      Val a = Eval(*node.args[0]);
      if (a.IsError()) {
        return a;
      }
      Val b = Eval(*node.args[1]);
      if (b.IsError()) {
        return b;
      }
      const bool add = node.kind == NodeKind::kAdd;
      if (a.kind == Kind::kInt && b.kind == Kind::kInt) {
        int64_t out = 0;
        // Signed overflow is undefined in C++, so the builtins detect it and the rule gets an
        // error instead of a wrapped number.
        const bool overflow = add ? __builtin_add_overflow(a.i, b.i, &out) : __builtin_sub_overflow(a.i, b.i, &out);
        return overflow ? Val::Error("integer overflow") : Val::Int(out);
      }
      if (add && a.kind == Kind::kString && b.kind == Kind::kString) {
        // Joining copies both texts, so both are charged. The result owns its characters, as it is
        // a view of neither operand.
        SpendText(a.s);
        SpendText(b.s);
        return Val::Text(std::string(a.s) + std::string(b.s));
      }
      return NoOverload(add ? "+" : "-", std::array{a, b});
    }
    case NodeKind::kAll:
    case NodeKind::kExists:
      return Macro(node);
  }
  return Val::Error("unknown expression");
}

// Evaluates both operands and charges for the comparison before making it. Unlike && and ||, an
// error on either side is final, and the left one hides the right, which is then not evaluated.
Val Evaluator::Compare(const Node& node) {
  Val a = Eval(*node.args[0]);
  if (a.IsError()) {
    return a;
  }
  Val b = Eval(*node.args[1]);
  if (b.IsError()) {
    return b;
  }
  if (a.kind == Kind::kString && b.kind == Kind::kString) {
    // The shorter text bounds how many characters two strings can have in common, so it sets the
    // charge.
    SpendText(a.s.size() < b.s.size() ? a.s : b.s);
  } else if (a.kind == b.kind && (a.kind == Kind::kList || a.kind == Kind::kMap) && node.kind != NodeKind::kIn) {
    // Deep equality walks the shorter side at most.
    const auto length = [](const Val& v) { return v.kind == Kind::kMap ? v.node->AsObject().size() : v.ListSize(); };
    if (!Spend(static_cast<int64_t>(std::min(length(a), length(b))))) {
      return Val::Error(std::string(kCostLimitMessage));
    }
  }
  switch (node.kind) {
    case NodeKind::kEqual:
      return Val::Bool(Equal(a, b));
    case NodeKind::kNotEqual:
      return Val::Bool(!Equal(a, b));
    case NodeKind::kIn: {
      if (b.kind == Kind::kMap) {
        // Map keys are strings, so a value of another kind is simply absent and not an error.
        if (a.kind != Kind::kString) {
          return Val::Bool(false);
        }
        return Val::Bool(b.node->Find(a.s) != nullptr);
      }
      if (b.kind != Kind::kList) {
        return NoOverload("in", std::array{a, b});
      }
      for (size_t i = 0; i < b.ListSize(); ++i) {
        // Membership is a linear scan, charged one unit per element looked at plus the shorter
        // text for each string pair. It stops at the first match, so an early hit is cheaper.
        if (!Spend(1)) {
          return Val::Error(std::string(kCostLimitMessage));
        }
        const Val item = b.ListAt(i);
        if (item.kind == Kind::kString && a.kind == Kind::kString) {
          SpendText(a.s.size() < item.s.size() ? a.s : item.s);
        }
        if (Equal(a, item)) {
          return Val::Bool(true);
        }
      }
      return Val::Bool(false);
    }
    default:
      break;
  }
  // Equality and membership have returned by now, so only the four ordering operators get here.
  const std::optional<int> order = Order(a, b);
  if (!order) {
    return NoOverload("ordering", std::array{a, b});
  }
  switch (node.kind) {
    case NodeKind::kLess:
      return Val::Bool(*order < 0);
    case NodeKind::kLessEqual:
      return Val::Bool(*order <= 0);
    case NodeKind::kGreater:
      return Val::Bool(*order > 0);
    default:
      return Val::Bool(*order >= 0);
  }
}

// Runs the body once per list element, or once per key for a map, with the element in the node's
// slot. Each round costs one unit plus the body: for x > 0 over 10 integers that is 10 * (1 + 3) =
// 40, besides the macro node and its range.
Val Evaluator::Macro(const Node& node) {
  Val range = Eval(*node.args[0]);
  if (range.IsError()) {
    return range;
  }
  const bool all = node.kind == NodeKind::kAll;
  std::vector<Val> elements;
  if (range.kind == Kind::kMap) {
    for (const auto& [key, _] : range.node->AsObject()) {
      // The key is viewed in place, so it depends on the map in the input and not on the elements
      // vector.
      elements.push_back(Val{.kind = Kind::kString, .s = key});
    }
  } else if (range.kind != Kind::kList) {
    return NoOverload(all ? "all" : "exists", {&range, 1});
  }
  const size_t n = range.kind == Kind::kMap ? elements.size() : range.ListSize();
  std::optional<Val> failure;
  for (size_t i = 0; i < n; ++i) {
    if (!Spend(1)) {
      return Val::Error(std::string(kCostLimitMessage));
    }
    slots_[static_cast<size_t>(node.slot)] = range.kind == Kind::kMap ? elements[i] : range.ListAt(i);
    Val v = Eval(*node.args[1]);
    if (v.kind == Kind::kBool) {
      // A false settles all and a true settles exists, so the loop ends there, even if an earlier
      // element failed.
      if (v.b != all) {
        return v;
      }
      continue;
    }
    if (!failure) {
      // Only the first failure is kept, and the loop goes on in case a later element decides. With
      // [1, 'a', 3].exists(x, x > 2), 1 gives false, 'a' gives an error and 3 gives true, so the
      // result is true; without the 3 it is the error.
      failure = v.IsError() ? std::move(v) : NoOverload(all ? "all" : "exists", {&v, 1});
    }
    // Once the limit is passed each further body would fail at once, so there is nothing left to
    // find.
    if (exceeded_) {
      break;
    }
  }
  // With no deciding element and no failure the default stands: over an empty range all is true
  // and exists is false.
  return failure ? *failure : Val::Bool(all);
}

// Evaluates the arguments from left to right, stopping at the first error, then picks the overload
// by the kinds they have at run time.
Val Evaluator::Call(const Node& node) {
  // Every function takes at most three arguments, the receiver included.
  std::array<Val, 3> storage;
  const std::span<Val> args(storage.data(), node.args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    args[i] = Eval(*node.args[i]);
    if (args[i].IsError()) {
      return std::move(args[i]);
    }
  }
  // The checker kept the first overload of the name; the overloads of a name stand together.
  const std::vector<Builtin>& table = Builtins();
  for (const Builtin* fn = node.builtin; fn != table.data() + table.size(); ++fn) {
    if (fn->name != node.builtin->name || fn->method != node.builtin->method) {
      break;
    }
    // Overloads may differ in the number of arguments, as substring does with its optional end, so
    // a count that does not match moves on to the next entry.
    if (fn->params.size() != args.size()) {
      continue;
    }
    bool fits = true;
    for (size_t i = 0; i < args.size(); ++i) {
      fits = fits && FitsKinds(fn->params[i], args[i].kind);
    }
    // The first fitting entry wins, so the order of the table matters where overloads accept the
    // same kinds.
    if (fits) {
      return Invoke(node, *fn, args);
    }
  }
  return NoOverload(node.name, args);
}

// Relies on Call having matched the number and kinds of the arguments, and reads args[0] without
// checking that it exists. Text work is charged through SpendText without testing the outcome
// here; the next Eval or Program::Evaluate acts on an exceeded limit.
Val Evaluator::Invoke(const Node& node, const Builtin& fn, std::span<Val> args) {
  const Val& a = args[0];
  switch (fn.fn) {
    case Fn::kSize:
      if (a.kind == Kind::kString) {
        SpendText(a.s);
        return Val::Int(static_cast<int64_t>(CodePoints(a.s)));
      }
      return Val::Int(static_cast<int64_t>(a.kind == Kind::kMap ? a.node->AsObject().size() : a.ListSize()));
    case Fn::kInt:
      if (a.kind == Kind::kInt) {
        return a;
      }
      if (a.kind == Kind::kDouble) {
        // Casting a double outside the int64_t range is undefined, so NaN, infinities and values
        // at or beyond 2^63 in size are refused first. The cast drops the fraction: 2.9 gives 2
        // and -2.9 gives -2.
        if (!std::isfinite(a.d) || a.d <= -9223372036854775808.0 || a.d >= 9223372036854775808.0) {
          return Val::Error("int() range error");
        }
        return Val::Int(static_cast<int64_t>(a.d));
      }
      SpendText(a.s);
      return ParseInt(a.s);
    case Fn::kType:
      return Val::Type(KindName(a.kind));
    case Fn::kContains:
    case Fn::kStartsWith:
    case Fn::kEndsWith: {
      SpendText(a.s);
      SpendText(args[1].s);
      const std::string_view b = args[1].s;
      if (fn.fn == Fn::kContains) return Val::Bool(a.s.find(b) != std::string_view::npos);
      if (fn.fn == Fn::kStartsWith) return Val::Bool(a.s.starts_with(b));
      return Val::Bool(a.s.ends_with(b));
    }
    case Fn::kMatches: {
      SpendText(a.s);
      std::shared_ptr<const re2::RE2> pattern = node.pattern;
      // A pattern already compiled on the node is reused. Otherwise it is built from the argument
      // on each call, so its text is charged too and a bad pattern becomes a rule error.
      if (!pattern) {
        SpendText(args[1].s);
        auto re = std::make_shared<re2::RE2>(args[1].s, re2::RE2::Quiet);
        if (!re->ok()) {
          return Val::Error(fmt::format("invalid pattern '{}': {}", args[1].s, re->error()));
        }
        pattern = std::move(re);
      }
      // PartialMatch looks for a match anywhere in the text, so a rule that means the whole text
      // needs ^ and $ in its pattern.
      return Val::Bool(re2::RE2::PartialMatch(a.s, *pattern));
    }
    case Fn::kIndexOf:
    case Fn::kLastIndexOf: {
      SpendText(a.s);
      const size_t at = fn.fn == Fn::kIndexOf ? a.s.find(args[1].s) : a.s.rfind(args[1].s);
      // The search works on bytes while rules count characters, so the text before the hit is
      // counted again. In "héllo" the first l is at byte 3, and "hé" before it gives 2.
      return Val::Int(at == std::string_view::npos ? -1 : static_cast<int64_t>(CodePoints(a.s.substr(0, at))));
    }
    case Fn::kSubstring: {
      SpendText(a.s);
      const int64_t start = args[1].i;
      // Without a third argument the end is the length in code points, not in bytes, since
      // ByteOffset converts it below.
      const int64_t end = args.size() > 2 ? args[2].i : static_cast<int64_t>(CodePoints(a.s));
      const size_t from = ByteOffset(a.s, start);
      const size_t to = ByteOffset(a.s, end);
      // start may equal end, which gives an empty text. For "héllo", substring(1, 3) maps to bytes
      // 1 and 4 and gives "él".
      if (from == std::string_view::npos || to == std::string_view::npos || start > end) {
        return Val::Error(fmt::format("substring({}, {}) out of range of a text of {} characters", start, end,
                                      CodePoints(a.s)));
      }
      return Val::Text(std::string(a.s.substr(from, to - from)));
    }
    case Fn::kIsIP:
      SpendText(a.s);
      return Val::Bool(ParseIP(a.s).has_value());
    case Fn::kIP: {
      SpendText(a.s);
      const std::optional<Address> address = ParseIP(a.s);
      if (!address) {
        return Val::Error(fmt::format("IP address '{}' parse error", a.s));
      }
      return Val{.kind = Kind::kIP, .address = *address};
    }
    case Fn::kFamily:
      return Val::Int(a.address.v4 ? 4 : 6);
    case Fn::kIsCIDR:
      SpendText(a.s);
      return Val::Bool(ParseCIDR(a.s).has_value());
    case Fn::kCIDR: {
      SpendText(a.s);
      const auto prefix = ParseCIDR(a.s);
      if (!prefix) {
        return Val::Error(fmt::format("network address '{}' parse error", a.s));
      }
      return Val{.kind = Kind::kCIDR, .address = prefix->first, .bits = prefix->second};
    }
    case Fn::kCIDRIP:
      return Val{.kind = Kind::kIP, .address = a.address};
    case Fn::kMasked:
      return Val{.kind = Kind::kCIDR, .address = Masked(a.address, a.bits), .bits = a.bits};
    case Fn::kPrefixLength:
      return Val::Int(a.bits);
    case Fn::kContainsIP: {
      Address address = args[1].address;
      // The argument may be an IP value or its text. The text form is parsed here, and text that
      // does not parse is an error and not a false.
      if (args[1].kind == Kind::kString) {
        SpendText(args[1].s);
        const std::optional<Address> parsed = ParseIP(args[1].s);
        if (!parsed) {
          return Val::Error(fmt::format("IP address '{}' parse error", args[1].s));
        }
        address = *parsed;
      }
      return Val::Bool(Contains(a.address, a.bits, address));
    }
    case Fn::kContainsCIDR: {
      Address address = args[1].address;
      int bits = args[1].bits;
      if (args[1].kind == Kind::kString) {
        SpendText(args[1].s);
        const auto parsed = ParseCIDR(args[1].s);
        if (!parsed) {
          return Val::Error(fmt::format("network address '{}' parse error", args[1].s));
        }
        address = parsed->first;
        bits = parsed->second;
      }
      return Val::Bool(bits >= a.bits && Contains(a.address, a.bits, address));
    }
  }
  return NoOverload(node.name, args);
}

}  // namespace nerova::platform::cel::internal

namespace nerova::platform::cel {

// The move operations and destructor are defined here, where internal::Node is a complete type, as
// std::unique_ptr needs to destroy root_.
Program::Program(Program&&) noexcept = default;
Program& Program::operator=(Program&&) noexcept = default;
Program::~Program() = default;

// Cost and slots live in the local evaluator, so one run leaves nothing behind for the next.
Outcome Program::Evaluate(const crd::Value& self, const crd::Value* previous, int64_t limit) const {
  internal::Evaluator evaluator(self, previous, slots_, limit);
  const internal::Val v = evaluator.Eval(*root_);
  Outcome out{.cost = evaluator.Cost()};
  // The limit is tested before the value, because a run can go over it and still end in a boolean.
  // In a rule that is one contains call, the text charge comes after the last Eval, so only this
  // test sees it.
  if (evaluator.Exceeded()) {
    out.error = std::string(kCostLimitMessage);
    out.costExceeded = true;
  } else if (v.IsError()) {
    // The message is copied because v.s is a view that may end with v.
    out.error = std::string(v.s);
  } else if (v.kind != internal::Kind::kBool) {
    out.error = fmt::format("the rule gave {}, not a boolean", internal::KindName(v.kind));
  } else {
    out.passed = v.b;
  }
  return out;
}

Result<Program> Compile(std::string_view text, const crd::Schema* schema, CompileOptions options) {
  NEROVA_TRY(std::unique_ptr<internal::Node> root, internal::Parse(text));
  // The check needs the tree while root still owns it, so it runs before the move below. It also
  // supplies the slot count that Evaluate passes to each Evaluator.
  NEROVA_TRY(const internal::CheckResult checked, internal::Check(text, *root, schema, options));
  Program program;
  program.text_ = std::string(text);
  program.root_ = std::move(root);
  program.slots_ = checked.slots;
  program.usesOldSelf_ = checked.usesOldSelf;
  return program;
}

}  // namespace nerova::platform::cel
