#pragma once
// lib/selector/node.h: the nodes of a parsed selector, the label sources they are evaluated
// against, and what a selector requires of single labels.
//
//   Node               a tree node: Evaluate, LabelRestrictions, canonical text pieces, visits.
//   Labels             a label source (interned name -> interned value); MapAsLabels adapts a
//                      plain map.
//   LabelRestriction   a necessary condition on one label (present, absent, one of values).
//   LabelRestrictions  the conditions on every restricted label; absent means none at all.
//   Visitor            sees every node, root first; PrefixVisitor prefixes every label name.
//
// Every label name and value in a tree is an interned handle, so evaluation compares handles
// and allocates nothing. Nodes are shared between trees (Selector::And and Inverted reuse the
// roots); labelName is the only field changed after a node is made, by a visitor.

#include "lib/selector/string_set.h"
#include "lib/std/sortedmap/map.h"
#include "lib/std/uniquestr/uniquestr.h"

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerova::selector {

/// A source of labels.
class Labels {
 public:
  virtual ~Labels() = default;
  /// The value of the label name, or nullopt when there is no such label.
  virtual std::optional<Handle> GetHandle(Handle name) const = 0;
};

/// A plain map from label name to value as a label source. Each look-up that finds a label
/// interns its value. Views labels, which must outlive it.
class MapAsLabels final : public Labels {
 public:
  explicit MapAsLabels(const stdx::sortedmap::StringMap& labels) : labels_(labels) {}

  // Labels
  std::optional<Handle> GetHandle(Handle name) const override;

 private:
  const stdx::sortedmap::StringMap& labels_;
};

/// A necessary condition for a match on one label. An absent value list means any value; a
/// present but empty one means no value can match.
struct LabelRestriction {
  bool mustBePresent = false;
  bool mustBeAbsent = false;
  std::optional<std::vector<Handle>> mustHaveOneOfValues;

  /// False when the label must be both present and absent, or must have one of no values.
  bool PossibleToSatisfy() const;
  /// "{MustBePresent:true, MustBeAbsent:false, MustHaveOneOfValues:[web]}".
  std::string String() const;

  friend bool operator==(const LabelRestriction&, const LabelRestriction&) = default;
};

/// The restrictions on every restricted label, or absent (no restriction on any label).
class LabelRestrictions {
 public:
  using Map = absl::flat_hash_map<Handle, LabelRestriction>;

  /// Absent.
  LabelRestrictions() = default;
  /// An empty map counts as absent.
  explicit LabelRestrictions(Map map);

  bool IsAbsent() const { return !map_.has_value(); }
  /// Calls fn(label, restriction) for every entry, in no fixed order.
  void All(const std::function<void(Handle, const LabelRestriction&)>& fn) const;
  /// The restriction on label, or nullptr when it has none.
  const LabelRestriction* Get(Handle label) const;
  /// The number of restricted labels (0 when absent).
  size_t Len() const { return map_ ? map_->size() : 0; }
  /// "map[" + "name:" and the restriction's String, ordered by name, blank-separated + "]".
  std::string String() const;

  /// For merges: the map itself (absent gives nullptr).
  Map* MutableMap() { return map_ ? &*map_ : nullptr; }
  const Map* GetMap() const { return map_ ? &*map_ : nullptr; }

 private:
  std::optional<Map> map_;
};

class Node;
using NodePtr = std::shared_ptr<Node>;

/// Sees the nodes of a tree, each parent before its operands, operands in order.
class Visitor {
 public:
  virtual ~Visitor() = default;
  virtual void Visit(Node& node) = 0;
};

/// The thirteen kinds of node.
enum class NodeKind {
  kAll,
  kGlobal,
  kHas,
  kLabelEqValue,
  kLabelNeValue,
  kLabelContainsValue,
  kLabelStartsWithValue,
  kLabelEndsWithValue,
  kLabelInSet,
  kLabelNotInSet,
  kNot,
  kAnd,
  kOr,
};

/// A node of a selector tree. The depth of a tree made by the parser is bounded by its
/// nesting limit, which also bounds the recursion of the operations below.
class Node {
 public:
  explicit Node(NodeKind kind) : kind_(kind) {}
  virtual ~Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  NodeKind Kind() const { return kind_; }

  /// Calls visitor.Visit on this node, then on the operands' trees in order.
  virtual void AcceptVisitor(Visitor& visitor);
  /// Whether labels match this node. Allocates nothing beyond what labels does.
  virtual bool Evaluate(const Labels& labels) const = 0;
  /// What this node requires of single labels; a new value on every call.
  virtual selector::LabelRestrictions LabelRestrictions() const = 0;
  /// Appends the pieces of this node's canonical text. Pieces view interned texts or
  /// literals, so they stay valid.
  virtual void CollectFragments(std::vector<std::string_view>& fragments) const = 0;

 private:
  NodeKind kind_;
};

/// all(): matches everything.
class AllNode final : public Node {
 public:
  AllNode() : Node(NodeKind::kAll) {}
  bool Evaluate(const Labels&) const override { return true; }
  selector::LabelRestrictions LabelRestrictions() const override { return {}; }
  void CollectFragments(std::vector<std::string_view>& fragments) const override;
};

/// global(): matches everything.
class GlobalNode final : public Node {
 public:
  GlobalNode() : Node(NodeKind::kGlobal) {}
  bool Evaluate(const Labels&) const override { return true; }
  selector::LabelRestrictions LabelRestrictions() const override { return {}; }
  void CollectFragments(std::vector<std::string_view>& fragments) const override;
};

/// Base of the eight kinds that test one label; PrefixVisitor rewrites their labelName.
class LabelNode : public Node {
 public:
  LabelNode(NodeKind kind, Handle labelName) : Node(kind), labelName(labelName) {}
  Handle labelName;
};

/// has(label): the label is present.
class HasNode final : public LabelNode {
 public:
  explicit HasNode(Handle labelName) : LabelNode(NodeKind::kHas, labelName) {}
  bool Evaluate(const Labels& labels) const override { return labels.GetHandle(labelName).has_value(); }
  selector::LabelRestrictions LabelRestrictions() const override;
  void CollectFragments(std::vector<std::string_view>& fragments) const override;
};

/// Base of the five comparisons of a label with one value.
class LabelValueNode : public LabelNode {
 public:
  LabelValueNode(NodeKind kind, Handle labelName, Handle value) : LabelNode(kind, labelName), value(value) {}
  void CollectFragments(std::vector<std::string_view>& fragments) const override;
  Handle value;
};

/// label == "value".
class LabelEqValueNode final : public LabelValueNode {
 public:
  LabelEqValueNode(Handle labelName, Handle value) : LabelValueNode(NodeKind::kLabelEqValue, labelName, value) {}
  bool Evaluate(const Labels& labels) const override {
    const std::optional<Handle> v = labels.GetHandle(labelName);
    return v && *v == value;
  }
  selector::LabelRestrictions LabelRestrictions() const override;
};

/// label != "value": also true when the label is missing.
class LabelNeValueNode final : public LabelValueNode {
 public:
  LabelNeValueNode(Handle labelName, Handle value) : LabelValueNode(NodeKind::kLabelNeValue, labelName, value) {}
  bool Evaluate(const Labels& labels) const override {
    const std::optional<Handle> v = labels.GetHandle(labelName);
    return !v || *v != value;
  }
  selector::LabelRestrictions LabelRestrictions() const override { return {}; }
};

/// label contains "value" (byte-wise; an empty value is in every present label).
class LabelContainsValueNode final : public LabelValueNode {
 public:
  LabelContainsValueNode(Handle labelName, Handle value)
      : LabelValueNode(NodeKind::kLabelContainsValue, labelName, value) {}
  bool Evaluate(const Labels& labels) const override {
    const std::optional<Handle> v = labels.GetHandle(labelName);
    return v && v->Value().find(value.Value()) != std::string_view::npos;
  }
  selector::LabelRestrictions LabelRestrictions() const override;
};

/// label starts with "value".
class LabelStartsWithValueNode final : public LabelValueNode {
 public:
  LabelStartsWithValueNode(Handle labelName, Handle value)
      : LabelValueNode(NodeKind::kLabelStartsWithValue, labelName, value) {}
  bool Evaluate(const Labels& labels) const override {
    const std::optional<Handle> v = labels.GetHandle(labelName);
    return v && v->Value().starts_with(value.Value());
  }
  selector::LabelRestrictions LabelRestrictions() const override;
};

/// label ends with "value".
class LabelEndsWithValueNode final : public LabelValueNode {
 public:
  LabelEndsWithValueNode(Handle labelName, Handle value)
      : LabelValueNode(NodeKind::kLabelEndsWithValue, labelName, value) {}
  bool Evaluate(const Labels& labels) const override {
    const std::optional<Handle> v = labels.GetHandle(labelName);
    return v && v->Value().ends_with(value.Value());
  }
  selector::LabelRestrictions LabelRestrictions() const override;
};

/// Base of the two set tests.
class LabelSetNode : public LabelNode {
 public:
  LabelSetNode(NodeKind kind, Handle labelName, StringSet value)
      : LabelNode(kind, labelName), value(std::move(value)) {}
  void CollectFragments(std::vector<std::string_view>& fragments) const override;
  StringSet value;
};

/// label in {"a", "b"}.
class LabelInSetNode final : public LabelSetNode {
 public:
  LabelInSetNode(Handle labelName, StringSet value)
      : LabelSetNode(NodeKind::kLabelInSet, labelName, std::move(value)) {}
  bool Evaluate(const Labels& labels) const override {
    const std::optional<Handle> v = labels.GetHandle(labelName);
    return v && value.Contains(*v);
  }
  selector::LabelRestrictions LabelRestrictions() const override;
};

/// label not in {"a", "b"}: also true when the label is missing.
class LabelNotInSetNode final : public LabelSetNode {
 public:
  LabelNotInSetNode(Handle labelName, StringSet value)
      : LabelSetNode(NodeKind::kLabelNotInSet, labelName, std::move(value)) {}
  bool Evaluate(const Labels& labels) const override {
    const std::optional<Handle> v = labels.GetHandle(labelName);
    return !v || !value.Contains(*v);
  }
  selector::LabelRestrictions LabelRestrictions() const override { return {}; }
};

/// !operand.
class NotNode final : public Node {
 public:
  explicit NotNode(NodePtr operand) : Node(NodeKind::kNot), operand(std::move(operand)) {}
  void AcceptVisitor(Visitor& visitor) override;
  bool Evaluate(const Labels& labels) const override { return !operand->Evaluate(labels); }
  selector::LabelRestrictions LabelRestrictions() const override;
  void CollectFragments(std::vector<std::string_view>& fragments) const override;
  NodePtr operand;
};

/// operands[0] && operands[1] && ...: evaluated in order, stopping at the first false.
class AndNode final : public Node {
 public:
  explicit AndNode(std::vector<NodePtr> operands) : Node(NodeKind::kAnd), operands(std::move(operands)) {}
  void AcceptVisitor(Visitor& visitor) override;
  bool Evaluate(const Labels& labels) const override {
    for (const NodePtr& operand : operands) {
      if (!operand->Evaluate(labels)) {
        return false;
      }
    }
    return true;
  }
  selector::LabelRestrictions LabelRestrictions() const override;
  void CollectFragments(std::vector<std::string_view>& fragments) const override;
  std::vector<NodePtr> operands;
};

/// operands[0] || operands[1] || ...: evaluated in order, stopping at the first true.
class OrNode final : public Node {
 public:
  explicit OrNode(std::vector<NodePtr> operands) : Node(NodeKind::kOr), operands(std::move(operands)) {}
  void AcceptVisitor(Visitor& visitor) override;
  bool Evaluate(const Labels& labels) const override {
    for (const NodePtr& operand : operands) {
      if (operand->Evaluate(labels)) {
        return true;
      }
    }
    return false;
  }
  selector::LabelRestrictions LabelRestrictions() const override;
  void CollectFragments(std::vector<std::string_view>& fragments) const override;
  std::vector<NodePtr> operands;
};

/// Replaces the label name of every label-testing node with prefix + the name (interned).
struct PrefixVisitor final : public Visitor {
  explicit PrefixVisitor(std::string prefix) : prefix(std::move(prefix)) {}
  // Visitor
  void Visit(Node& node) override;
  std::string prefix;
};

}  // namespace nerova::selector
