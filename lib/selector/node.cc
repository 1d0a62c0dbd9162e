/*
 * Implements the nodes of a selector expression tree: writing them back as canonical text, working
 * out what they demand of labels, and walking them with a visitor. Text is gathered as a list of
 * views that each node appends to in turn, parents around their operands. Label restrictions are
 * built bottom-up as fresh maps that the parent may alter: an AndNode adds its operands' demands
 * together, while an OrNode keeps only what all its operands demand. Visitors see a node before
 * its operands and may change it, as PrefixVisitor does with label names.
 */
#include "lib/selector/node.h"

#include "lib/std/gofmt/quote.h"
#include "platform/log/log.h"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cstddef>

namespace nerova::selector {

namespace {

using RestrictionMap = LabelRestrictions::Map;

// Appends the quote, the value and the quote: double quotes unless the value holds one.
void AppendQuoted(std::vector<std::string_view>& fragments, Handle value) {
  // For example, x is written as "x", and a value holding a double quote is put between single
  // quotes.
  const std::string_view quote = value.Value().find('"') == std::string_view::npos ? "\"" : "'";
  fragments.push_back(quote);
  // Only a view is stored, and value is a by-value copy, so the text must outlive this Handle and
  // stay in place until the fragments are joined.
  fragments.push_back(value.Value());
  fragments.push_back(quote);
}

// The five pieces of a single-value comparison: name, operator, quoted value.
void AppendLabelOpAndQuotedString(std::vector<std::string_view>& fragments, Handle label, std::string_view op,
                                  Handle value) {
  fragments.push_back(label.Value());
  fragments.push_back(op);
  AppendQuoted(fragments, value);
}

// The pieces of a set test: name, " ", the operator, " {", quoted values separated by ", ", "}".
void CollectInOpFragments(std::vector<std::string_view>& fragments, Handle label, std::string_view op,
                          const StringSet& set) {
  fragments.push_back(label.Value());
  fragments.push_back(" ");
  fragments.push_back(op);
  fragments.push_back(" {");
  bool first = true;
  for (Handle value : set.Handles()) {
    if (!first) {
      fragments.push_back(", ");
    }
    first = false;
    AppendQuoted(fragments, value);
  }
  fragments.push_back("}");
}

void CollectJoined(std::vector<std::string_view>& fragments, const std::vector<NodePtr>& operands,
                   std::string_view separator) {
  // The parentheses are written whatever the parent is, so an && inside an || keeps its grouping
  // when the text is read again: (a && b) as an operand stays one unit.
  fragments.push_back("(");
  for (size_t i = 0; i < operands.size(); ++i) {
    if (i > 0) {
      fragments.push_back(separator);
    }
    operands[i]->CollectFragments(fragments);
  }
  fragments.push_back(")");
}

LabelRestrictions One(Handle label, LabelRestriction restriction) {
  RestrictionMap map;
  map.emplace(label, std::move(restriction));
  return LabelRestrictions(std::move(map));
}

// Leaving values out means any value will do; an empty list would mean that no value can match.
LabelRestrictions MustBePresent(Handle label, std::optional<std::vector<Handle>> values = std::nullopt) {
  return One(label, {.mustBePresent = true, .mustBeAbsent = false, .mustHaveOneOfValues = std::move(values)});
}

// Keeps, in a's order and over a's storage, the elements of a that b holds. b is sorted.
void IntersectStringSlicesInPlace(std::vector<Handle>& a, std::vector<Handle>& b) {
  // b is reordered for the search, so the caller must not need its old order. With a = [z, x] and
  // b = [y, x], a becomes [x].
  ConvertToStringSetInPlace(b);
  a.erase(std::remove_if(a.begin(), a.end(), [&b](Handle h) { return !SortedContains(b, h); }), a.end());
}

// The value list of one label while an OrNode unites its operands' lists. Each union sorts
// the list gathered so far and appends the values of the next operand's list that it does not
// hold, in that list's order. Sorting at every step would make a long || chain quadratic, so
// the list only records where the latest operand's values begin and every value it holds;
// Finish sorts the part before them once, which gives the same list.
class PendingUnion {
 public:
  explicit PendingUnion(const std::vector<Handle>& list) : held_(list.begin(), list.end()) {}

  // Unites b into a (the list this union was made for). Both lists are free of duplicates.
  void Add(std::vector<Handle>& a, const std::vector<Handle>& b) {
    // The mark moves even when b adds nothing new, since the union before it would still have been
    // sorted by then. From [z], adding [y] and then [x, a] gives [z, y, x, a] with the mark at 2.
    tailStart_ = a.size();
    for (Handle h : b) {
      if (held_.insert(h).second) {
        a.push_back(h);
      }
    }
  }

  // Sorts the values gathered before the latest operand's, as the last union would have.
  void Finish(std::vector<Handle>& a) const {
    // Continuing that example, only the first two are sorted, giving [y, z, x, a]; the latest
    // operand's values keep their own order. The order is that of the text, not of the handles.
    std::sort(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(tailStart_),
              [](Handle x, Handle y) { return x.Value() < y.Value(); });
  }

 private:
  absl::flat_hash_set<Handle> held_;
  size_t tailStart_ = 0;
};

std::string_view NodeKindName(NodeKind kind) {
  switch (kind) {
    case NodeKind::kAll:
      return "AllNode";
    case NodeKind::kGlobal:
      return "GlobalNode";
    case NodeKind::kHas:
      return "HasNode";
    case NodeKind::kLabelEqValue:
      return "LabelEqValueNode";
    case NodeKind::kLabelNeValue:
      return "LabelNeValueNode";
    case NodeKind::kLabelContainsValue:
      return "LabelContainsValueNode";
    case NodeKind::kLabelStartsWithValue:
      return "LabelStartsWithValueNode";
    case NodeKind::kLabelEndsWithValue:
      return "LabelEndsWithValueNode";
    case NodeKind::kLabelInSet:
      return "LabelInSetNode";
    case NodeKind::kLabelNotInSet:
      return "LabelNotInSetNode";
    case NodeKind::kNot:
      return "NotNode";
    case NodeKind::kAnd:
      return "AndNode";
    case NodeKind::kOr:
      return "OrNode";
  }
  return "Node";
}

// The node field by field, for debug lines: selector.HasNode{LabelName:"a"}.
std::string DescribeNode(const Node& node) {
  std::string out = "&selector.";
  out += NodeKindName(node.Kind());
  out += "{";
  // The base class is tested first, then the narrower ones: a HasNode matches neither and shows
  // just its name. AllNode and GlobalNode fall through to empty braces.
  if (const auto* label = dynamic_cast<const LabelNode*>(&node)) {
    out += "LabelName:" + stdx::gofmt::Quote(label->labelName.Value());
    if (const auto* single = dynamic_cast<const LabelValueNode*>(&node)) {
      out += ", Value:" + stdx::gofmt::Quote(single->value.Value());
    } else if (const auto* set = dynamic_cast<const LabelSetNode*>(&node)) {
      out += ", Value:[";
      bool first = true;
      for (Handle h : set->value.Handles()) {
        out += (first ? "" : ", ") + stdx::gofmt::Quote(h.Value());
        first = false;
      }
      out += "]";
    }
  } else if (node.Kind() == NodeKind::kNot) {
    out += "Operand:" + DescribeNode(*static_cast<const NotNode&>(node).operand);
  } else if (node.Kind() == NodeKind::kAnd || node.Kind() == NodeKind::kOr) {
    // The casts rely on Kind() agreeing with the actual class. Only the number of operands is
    // printed, so a large tree does not produce a huge line at each level.
    const auto& operands = node.Kind() == NodeKind::kAnd ? static_cast<const AndNode&>(node).operands
                                                         : static_cast<const OrNode&>(node).operands;
    out += "Operands:[" + std::to_string(operands.size()) + " nodes]";
  }
  out += "}";
  return out;
}

}  // namespace

std::optional<Handle> MapAsLabels::GetHandle(Handle name) const {
  const auto it = labels_.find(name.Value());
  if (it == labels_.end()) {
    // No handle at all keeps a missing label distinct from one that is present with an empty
    // value.
    return std::nullopt;
  }
  return stdx::uniquestr::Make(it->second);
}

bool LabelRestriction::PossibleToSatisfy() const {
  if (mustBePresent && mustBeAbsent) {
    return false;
  }
  // An empty list arises from a == 'x' && a == 'y', where the two lists have nothing in common. An
  // unset list puts no limit on the value and so is satisfiable.
  return !(mustHaveOneOfValues && mustHaveOneOfValues->empty());
}

std::string LabelRestriction::String() const {
  // An unset list and an empty one print alike, as both become an empty span.
  const std::span<const Handle> values =
      mustHaveOneOfValues ? std::span<const Handle>(*mustHaveOneOfValues) : std::span<const Handle>();
  return std::string("{MustBePresent:") + (mustBePresent ? "true" : "false") +
         ", MustBeAbsent:" + (mustBeAbsent ? "true" : "false") +
         ", MustHaveOneOfValues:" + stdx::uniquestr::HandleSliceStringer(values).String() + "}";
}

LabelRestrictions::LabelRestrictions(Map map) {
  // An empty map is left unset, so "no restrictions" is a null map, which AndNode and OrNode test
  // for.
  if (!map.empty()) {
    map_ = std::move(map);
  }
}

void LabelRestrictions::All(const std::function<void(Handle, const LabelRestriction&)>& fn) const {
  if (!map_) {
    return;
  }
  for (const auto& [label, restriction] : *map_) {
    fn(label, restriction);
  }
}

// The pointer refers into this object's map, so it is good only while the object lives and the map
// is not changed.
const LabelRestriction* LabelRestrictions::Get(Handle label) const {
  if (!map_) {
    return nullptr;
  }
  const auto it = map_->find(label);
  return it == map_->end() ? nullptr : &it->second;
}

std::string LabelRestrictions::String() const {
  std::vector<std::pair<std::string_view, const LabelRestriction*>> entries;
  if (map_) {
    for (const auto& [label, restriction] : *map_) {
      entries.emplace_back(label.Value(), &restriction);
    }
  }
  // Sorting by label text makes the output independent of the map's iteration order.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "map[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) {
      out.push_back(' ');
    }
    out.append(entries[i].first);
    out.push_back(':');
    out += entries[i].second->String();
  }
  out.push_back(']');
  return out;
}

void Node::AcceptVisitor(Visitor& visitor) { visitor.Visit(*this); }

void AllNode::CollectFragments(std::vector<std::string_view>& fragments) const { fragments.push_back("all()"); }

void GlobalNode::CollectFragments(std::vector<std::string_view>& fragments) const {
  fragments.push_back("global()");
}

LabelRestrictions HasNode::LabelRestrictions() const { return MustBePresent(labelName); }

void HasNode::CollectFragments(std::vector<std::string_view>& fragments) const {
  fragments.push_back("has(");
  fragments.push_back(labelName.Value());
  fragments.push_back(")");
}

// One method serves the five comparison kinds, which differ only in the operator; its spaces are
// part of the fragment, as in a starts with "x".
void LabelValueNode::CollectFragments(std::vector<std::string_view>& fragments) const {
  std::string_view op;
  switch (Kind()) {
    case NodeKind::kLabelEqValue:
      op = " == ";
      break;
    case NodeKind::kLabelNeValue:
      op = " != ";
      break;
    case NodeKind::kLabelContainsValue:
      op = " contains ";
      break;
    case NodeKind::kLabelStartsWithValue:
      op = " starts with ";
      break;
    case NodeKind::kLabelEndsWithValue:
      op = " ends with ";
      break;
    default:
      break;  // no other kind derives from LabelValueNode
  }
  AppendLabelOpAndQuotedString(fragments, labelName, op, value);
}

LabelRestrictions LabelEqValueNode::LabelRestrictions() const {
  return MustBePresent(labelName, std::vector<Handle>{value});
}

// These three need the label to exist, but the values they accept cannot be listed, so no value
// list is given.
LabelRestrictions LabelContainsValueNode::LabelRestrictions() const { return MustBePresent(labelName); }
LabelRestrictions LabelStartsWithValueNode::LabelRestrictions() const { return MustBePresent(labelName); }
LabelRestrictions LabelEndsWithValueNode::LabelRestrictions() const { return MustBePresent(labelName); }

void LabelSetNode::CollectFragments(std::vector<std::string_view>& fragments) const {
  CollectInOpFragments(fragments, labelName, Kind() == NodeKind::kLabelInSet ? "in" : "not in", value);
}

// AndNode and OrNode edit the lists they receive in place, so the result must be separate from the
// node's own set.
LabelRestrictions LabelInSetNode::LabelRestrictions() const { return MustBePresent(labelName, value.SliceCopy()); }

void NotNode::AcceptVisitor(Visitor& visitor) {
  visitor.Visit(*this);
  operand->AcceptVisitor(visitor);
}

LabelRestrictions NotNode::LabelRestrictions() const {
  // Only !has(a) tells something certain about a label. A node like !(a == 'x') is met both by a
  // missing label and by another value, so it yields no restrictions, which is always a correct
  // answer, if a weaker one.
  if (operand->Kind() != NodeKind::kHas) {
    return {};
  }
  return One(static_cast<const HasNode&>(*operand).labelName,
             {.mustBePresent = false, .mustBeAbsent = true, .mustHaveOneOfValues = std::nullopt});
}

void NotNode::CollectFragments(std::vector<std::string_view>& fragments) const {
  fragments.push_back("!");
  operand->CollectFragments(fragments);
}

void AndNode::AcceptVisitor(Visitor& visitor) {
  visitor.Visit(*this);
  for (const NodePtr& operand : operands) {
    operand->AcceptVisitor(visitor);
  }
}

LabelRestrictions AndNode::LabelRestrictions() const {
  // Starting from the first operand's map gives what merging it into an empty map gives, and
  // keeps left-nested chains linear.
  RestrictionMap merged;
  bool first = true;
  for (const NodePtr& operand : operands) {
    selector::LabelRestrictions restrictions = operand->LabelRestrictions();
    RestrictionMap* map = restrictions.MutableMap();
    if (map == nullptr) {
      // An operand without restrictions adds nothing and takes none away, because the others must
      // still hold.
      first = false;
      continue;
    }
    if (first) {
      merged = std::move(*map);
      first = false;
      continue;
    }
    for (auto& [label, r] : *map) {
      // try_emplace leaves r untouched when the label is already there, so the merge below can
      // still read it and move from it.
      auto [it, inserted] = merged.try_emplace(label, std::move(r));
      if (inserted) {
        continue;
      }
      LabelRestriction& e = it->second;
      // Either operand's demand binds the whole, so has(a) && !has(a) sets both flags, which
      // PossibleToSatisfy then reports as impossible.
      e.mustBePresent = e.mustBePresent || r.mustBePresent;
      e.mustBeAbsent = e.mustBeAbsent || r.mustBeAbsent;
      if (!e.mustHaveOneOfValues) {
        e.mustHaveOneOfValues = std::move(r.mustHaveOneOfValues);
      } else if (r.mustHaveOneOfValues) {
        // For a in {'x', 'y'} && a in {'y', 'z'} this leaves [y]. An empty result is kept, not
        // reset, since it means that nothing can match.
        IntersectStringSlicesInPlace(*e.mustHaveOneOfValues, *r.mustHaveOneOfValues);
      }
    }
  }
  return selector::LabelRestrictions(std::move(merged));
}

void AndNode::CollectFragments(std::vector<std::string_view>& fragments) const {
  CollectJoined(fragments, operands, " && ");
}

void OrNode::AcceptVisitor(Visitor& visitor) {
  visitor.Visit(*this);
  for (const NodePtr& operand : operands) {
    operand->AcceptVisitor(visitor);
  }
}

LabelRestrictions OrNode::LabelRestrictions() const {
  // At least one operand is required, as the first one's restrictions are the starting point that
  // the others can only loosen.
  selector::LabelRestrictions running = operands.front()->LabelRestrictions();
  absl::flat_hash_map<Handle, PendingUnion> unions;
  for (size_t i = 1; i < operands.size(); ++i) {
    RestrictionMap* map = running.MutableMap();
    // One operand without restrictions can match whatever the labels are, so the whole || demands
    // nothing.
    if (map == nullptr) {
      return {};
    }
    selector::LabelRestrictions other = operands[i]->LabelRestrictions();
    for (auto it = map->begin(); it != map->end();) {
      LabelRestriction& r = it->second;
      const LabelRestriction* q = other.Get(it->first);
      const LabelRestriction none;
      if (q == nullptr) {
        // A label that the other operand does not mention counts as unrestricted, which clears
        // both flags below and drops the entry.
        q = &none;
      }
      r.mustBePresent = r.mustBePresent && q->mustBePresent;
      r.mustBeAbsent = r.mustBeAbsent && q->mustBeAbsent;
      // The lists are united only when both sides have one: a == 'x' || a == 'y' gives [x, y], but
      // a == 'x' || has(a) allows any value, so the list goes and only the presence demand stays.
      if (r.mustBePresent && r.mustHaveOneOfValues && q->mustHaveOneOfValues) {
        // The set of held values is built at a label's first union and reused for later operands.
        // It stays true to the list because, from then on, the list grows only through Add.
        auto pending = unions.try_emplace(it->first, *r.mustHaveOneOfValues).first;
        pending->second.Add(*r.mustHaveOneOfValues, *q->mustHaveOneOfValues);
      } else {
        r.mustHaveOneOfValues.reset();
        unions.erase(it->first);
      }
      if (r.mustBePresent || r.mustBeAbsent) {
        ++it;
      } else {
        // This must come before the map's erase, which ends the life of the key it reads; it++
        // likewise steps on before the entry goes.
        unions.erase(it->first);
        map->erase(it++);
      }
    }
    // Later operands can only remove restrictions, so once none are left the rest need not be
    // looked at.
    if (map->empty()) {
      return {};
    }
  }
  // Every label with a pending union is still in the map with a value list (both are dropped
  // together above).
  RestrictionMap& map = *running.MutableMap();
  for (const auto& [label, pending] : unions) {
    // For a == 'z' || a == 'y' || a == 'x' the list arrives here as [z, y, x] with the mark at 2
    // and leaves as [y, z, x].
    pending.Finish(*map.find(label)->second.mustHaveOneOfValues);
  }
  return running;
}

void OrNode::CollectFragments(std::vector<std::string_view>& fragments) const {
  CollectJoined(fragments, operands, " || ");
}

void PrefixVisitor::Visit(Node& node) {
  // The check keeps DescribeNode from building its string for each node when debug lines are off.
  if (platform::log::IsLevelEnabled(platform::log::Level::kDebug)) {
    platform::log::Debugf("PrefixVisitor visiting node %s", DescribeNode(node));
  }
  // The cast is null for nodes without a label of their own; the operands of !, && and || get
  // their visit through AcceptVisitor.
  auto* label = dynamic_cast<LabelNode*>(&node);
  if (label == nullptr) {
    platform::log::Debug("Node is a no-op");
    return;
  }
  // The node is changed in place, so a second walk adds the prefix again: with prefix "p." the
  // label a becomes p.a, then p.p.a.
  label->labelName = stdx::uniquestr::Make(prefix + std::string(label->labelName.Value()));
}

}  // namespace nerova::selector
