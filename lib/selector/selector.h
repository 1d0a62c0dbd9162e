#pragma once
// lib/selector/selector.h: label selectors: parse, evaluate, print, identify.
//
//   Selector       a parsed selector: a tree of nodes (node.h) with its canonical text and a
//                  unique ID derived from that text.
//   Parse          the selector of a text, through a process-wide parser.
//   Validate       checks a text with a caller's nesting limit, building nothing.
//   Normalise      the canonical text of a text, or the trimmed text when it does not parse.
//   MatchAll, MatchNothing  the selectors of "all()" and "!all()".
//
//   auto sel = selector::Parse("app == 'web' && !has(legacy)");
//   if (!sel) return sel.error();
//   (*sel)->Evaluate({{"app", "web"}});   // true
//   (*sel)->String();                      // (app == "web" && !has(legacy))
//   (*sel)->UniqueID();                    // "s:" + 38 characters
//
// Parse, Validate and Normalise may be called from any thread; concurrent Parse calls run one
// after another (one shared parser behind a mutex), as do concurrent Validate calls.

#include "lib/selector/node.h"
#include "lib/selector/parser.h"
#include "lib/std/errors/errors.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace nerova::selector {

class Selector;
using SelectorPtr = std::shared_ptr<Selector>;
using SelectorConstPtr = std::shared_ptr<const Selector>;

/// A parsed selector. Always held by shared pointer; shared read-only once published
/// (callers publish it as SelectorConstPtr). Reading it needs no lock; AcceptVisitor changes it
/// and must run before it is shared.
class Selector : public std::enable_shared_from_this<Selector> {
  struct Passkey {};

 public:
  /// A selector over root, with its canonical text and unique ID computed.
  static SelectorPtr New(NodePtr root);
  Selector(Passkey, NodePtr root);

  /// Whether the plain label map matches (each label found is interned).
  bool Evaluate(const stdx::sortedmap::StringMap& labels) const;
  /// Whether the label source matches.
  bool EvaluateLabels(const Labels& labels) const { return root_->Evaluate(labels); }

  /// The canonical text: parsing it gives a selector with the same text and ID.
  const std::string& String() const { return stringRep_; }
  /// "s:" + the unpadded URL-safe base64 SHA-224 of "s:" + the canonical text.
  const std::string& UniqueID() const { return hash_; }
  const NodePtr& Root() const { return root_; }

  /// Whether the unique IDs are equal.
  bool Equal(const Selector& other) const { return hash_ == other.hash_; }
  /// A new selector matching both: an AndNode of the two roots, this one first (not flattened).
  SelectorPtr And(const Selector& other) const;
  /// A new selector matching the opposite: this root's operand when it is a NotNode, else a
  /// NotNode around this root.
  SelectorPtr Inverted() const;

  /// Visits every node (root first, operands in order), then recomputes the canonical text and
  /// ID. Must not run while others use this selector or after its restrictions were asked for.
  void AcceptVisitor(Visitor& visitor);

  /// What the selector requires of single labels. The restrictions of the selector asked last
  /// (by identity) are kept and handed out again, shared: callers must not change them.
  std::shared_ptr<const selector::LabelRestrictions> LabelRestrictions() const;

 private:
  void UpdateFields();

  NodePtr root_;
  std::string stringRep_;
  std::string hash_;
};

/// True when both are absent, or both present with equal unique IDs.
bool Equal(const Selector* a, const Selector* b);

/// The selector of text (nesting limit 1000) or the parser's error.
Result<SelectorPtr> Parse(std::string_view text);
/// No error exactly when Parse with this nesting limit would succeed; otherwise Parse's error.
Result<void> Validate(std::string_view text, int64_t limit);
/// text without its leading and trailing white space (Unicode), as canonical text when it
/// parses.
std::string Normalise(std::string_view text);

/// The selector of "all()": matches everything.
const SelectorConstPtr& MatchAll();
/// The selector of "!all()": matches nothing (stands in for a selector that failed to parse).
const SelectorConstPtr& MatchNothing();

}  // namespace nerova::selector
