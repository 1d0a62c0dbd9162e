#pragma once
// platform/cel/cel_internal.h: the syntax tree, the runtime values and the function table of
// the rule language. Included only by platform/cel/*.cc.

#include "platform/cel/cel.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace nerova::platform::cel::internal {

/// The static and runtime kinds of values. kDyn is only static: not known before running.
enum class Kind : uint8_t { kDyn, kError, kNull, kBool, kInt, kDouble, kString, kList, kMap, kIP, kCIDR, kType };

/// The kind's name in messages and as type() gives it.
std::string_view KindName(Kind kind);

/// An address of either family; IPv4 in IPv4-mapped form, its four bytes last.
struct Address {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;
  bool operator==(const Address&) const = default;
};

/// A runtime value. Texts, lists and maps read from the object point into it; computed ones
/// own their storage.
struct Val {
  Kind kind = Kind::kNull;
  bool b = false;
  int64_t i = 0;
  double d = 0;
  /// kString: the text; kError: the message; kType: the type's name.
  std::string_view s{};
  std::shared_ptr<const std::string> owned{};
  /// kList or kMap read from the object.
  const crd::Value* node = nullptr;
  /// kList built by a literal.
  std::shared_ptr<const std::vector<Val>> items{};
  /// kIP: address; kCIDR: address as written and prefix length.
  Address address{};
  int bits = 0;

  static Val Bool(bool v) { return Val{.kind = Kind::kBool, .b = v}; }
  static Val Int(int64_t v) { return Val{.kind = Kind::kInt, .i = v}; }
  static Val Text(std::string text);
  static Val Error(std::string message);
  static Val Type(std::string_view name) { return Val{.kind = Kind::kType, .s = name}; }
  /// A value of the object: scalars copied out (texts still pointing in), lists and maps kept.
  static Val Of(const crd::Value& value);

  bool IsError() const { return kind == Kind::kError; }
  size_t ListSize() const;
  Val ListAt(size_t index) const;
};

/// The static type the checker infers; schema gives field types of maps and items of lists.
struct Type {
  Kind kind = Kind::kDyn;
  const crd::Schema* schema = nullptr;
};

struct Builtin;

enum class NodeKind : uint8_t {
  kLiteral,
  kList,
  kSelf,
  kOldSelf,
  kVariable,
  kTypeName,
  kSelect,
  kHas,
  kCall,  // args[0] is the receiver of a method call
  kNot,
  kNegate,
  kAnd,
  kOr,
  kTernary,
  kEqual,
  kNotEqual,
  kLess,
  kLessEqual,
  kGreater,
  kGreaterEqual,
  kIn,
  kAdd,
  kSubtract,
  kAll,  // args: receiver, predicate; slot names the bound variable
  kExists,
};

struct Node {
  NodeKind kind = NodeKind::kLiteral;
  /// Offset in the rule text, for messages.
  size_t position = 0;
  /// kSelect, kHas: the field; kCall: the function; kVariable, kAll, kExists: the variable.
  std::string name{};
  bool method = false;
  Val literal{};
  std::vector<std::unique_ptr<Node>> args{};
  /// Filled in by the checker.
  Type type{};
  const Builtin* builtin = nullptr;
  int slot = -1;
  std::shared_ptr<const re2::RE2> pattern{};
};

/// A function of the language: its name, whether it is a method, the kinds each argument
/// (receiver first) may have, and its result kind.
enum class Fn : uint8_t {
  kSize,
  kInt,
  kType,
  kContains,
  kStartsWith,
  kEndsWith,
  kMatches,
  kIndexOf,
  kLastIndexOf,
  kSubstring,
  kIsIP,
  kIP,
  kFamily,
  kIsCIDR,
  kCIDR,
  kCIDRIP,
  kMasked,
  kPrefixLength,
  kContainsIP,
  kContainsCIDR,
};

struct Builtin {
  Fn fn;
  std::string_view name;
  bool method;
  std::vector<std::vector<Kind>> params;
  Kind result;
};

/// Every function the language knows, in overload order.
const std::vector<Builtin>& Builtins();

/// Parses text into its tree; no names resolved yet.
Result<std::unique_ptr<Node>> Parse(std::string_view text);

/// Resolves names and functions and infers types throughout root; returns the number of macro
/// variable slots and whether oldSelf is read.
struct CheckResult {
  int slots = 0;
  bool usesOldSelf = false;
};
Result<CheckResult> Check(std::string_view text, Node& root, const crd::Schema* schema, CompileOptions options);

/// The evaluation of one program.
class Evaluator {
 public:
  Evaluator(const crd::Value& self, const crd::Value* previous, int slots, int64_t limit);
  Val Eval(const Node& node);
  int64_t Cost() const { return cost_; }
  bool Exceeded() const { return exceeded_; }

 private:
  bool Spend(int64_t units);
  void SpendText(std::string_view text) { Spend(static_cast<int64_t>((text.size() + 9) / 10)); }
  Val Call(const Node& node);
  Val Invoke(const Node& node, const Builtin& fn, std::span<Val> args);
  Val Compare(const Node& node);
  Val Macro(const Node& node);

  const crd::Value& self_;
  const crd::Value* previous_;
  std::vector<Val> slots_;
  int64_t limit_;
  int64_t cost_ = 0;
  bool exceeded_ = false;
};

/// Equality across values; kinds that cannot be equal give false. Errors stay with the caller.
bool Equal(const Val& a, const Val& b);

/// The address functions: parsing as the rules read addresses, and the prefix arithmetic.
std::optional<Address> ParseIP(std::string_view text);
std::optional<std::pair<Address, int>> ParseCIDR(std::string_view text);
Address Masked(const Address& address, int bits);
bool Contains(const Address& network, int bits, const Address& address);

}  // namespace nerova::platform::cel::internal
