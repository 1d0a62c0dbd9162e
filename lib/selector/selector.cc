/*
 * Wraps a node tree in a selector that caches its canonical text and an ID hashed from that text,
 * and turns texts into such selectors. Parse and Validate each lock their own process-wide parser,
 * so neither waits for the other. Construction and visiting both end in UpdateFields, which keeps
 * text and ID in step with the tree. LabelRestrictions remembers one answer for the whole process.
 */
#include "lib/selector/selector.h"

#include "lib/hash/hash.h"
#include "lib/std/gofmt/quote.h"
#include "platform/log/log.h"

#include <mutex>
#include <utility>
#include <vector>

namespace nerova::selector {

namespace {

// One process-wide parser with its mutex.
struct SharedParser {
  std::mutex mu;
  Parser parser = Parser::New();
};

SharedParser& ParseParser() {
  // Never deleted, so the parser stays usable while other static objects are being destroyed.
  static SharedParser* const kShared = new SharedParser();
  return *kShared;
}

SharedParser& ValidateParser() {
  static SharedParser* const kShared = new SharedParser();
  return *kShared;
}

// The one-slot cache of LabelRestrictions: the selector asked last and its restrictions.
struct RestrictionsSlot {
  std::mutex mu;
  // A strong reference: the cached selector stays alive, so a new selector cannot reuse its
  // address and be mistaken for it.
  SelectorConstPtr selector;
  std::shared_ptr<const LabelRestrictions> restrictions;
};

RestrictionsSlot& Slot() {
  static RestrictionsSlot* const kSlot = new RestrictionsSlot();
  return *kSlot;
}

SelectorConstPtr MustParse(std::string_view text) {
  auto parsed = Parse(text);
  if (!parsed) {
    platform::log::Panicf("Failed to parse %s: %v", text, parsed.error());
  }
  return *std::move(parsed);
}

}  // namespace

SelectorPtr Selector::New(NodePtr root) { return std::make_shared<Selector>(Passkey{}, std::move(root)); }

Selector::Selector(Passkey, NodePtr root) : root_(std::move(root)) { UpdateFields(); }

void Selector::UpdateFields() {
  std::vector<std::string_view> fragments;
  // The fragments are views, so they are joined before anything can change the nodes; the first
  // pass sums the sizes to allocate once.
  root_->CollectFragments(fragments);
  size_t size = 0;
  for (std::string_view f : fragments) {
    size += f.size();
  }
  std::string text;
  text.reserve(size);
  for (std::string_view f : fragments) {
    text.append(f);
  }
  stringRep_ = std::move(text);
  hash_ = hash::MakeUniqueID("s", stringRep_);
}

bool Selector::Evaluate(const stdx::sortedmap::StringMap& labels) const {
  return root_->Evaluate(MapAsLabels(labels));
}

SelectorPtr Selector::And(const Selector& other) const {
  return New(std::make_shared<AndNode>(std::vector<NodePtr>{root_, other.root_}));
}

SelectorPtr Selector::Inverted() const {
  // Dropping an outer negation instead of adding one keeps !x from becoming !!x.
  if (root_->Kind() == NodeKind::kNot) {
    return New(static_cast<const NotNode&>(*root_).operand);
  }
  return New(std::make_shared<NotNode>(root_));
}

// Call this before And or Inverted hands the root to another selector, since only this selector's
// text and ID are recomputed.
void Selector::AcceptVisitor(Visitor& visitor) {
  root_->AcceptVisitor(visitor);
  UpdateFields();
}

std::shared_ptr<const LabelRestrictions> Selector::LabelRestrictions() const {
  // Null when no shared pointer owns this object; the restrictions are then computed but not
  // cached.
  SelectorConstPtr self = weak_from_this().lock();
  RestrictionsSlot& slot = Slot();
  std::lock_guard<std::mutex> lock(slot.mu);
  if (self != nullptr && slot.selector == self) {
    return slot.restrictions;
  }
  auto restrictions = std::make_shared<const selector::LabelRestrictions>(root_->LabelRestrictions());
  if (self != nullptr) {
    slot.selector = std::move(self);
    slot.restrictions = restrictions;
  }
  return restrictions;
}

bool Equal(const Selector* a, const Selector* b) {
  if (a == nullptr || b == nullptr) {
    return a == nullptr && b == nullptr;
  }
  return a->Equal(*b);
}

Result<SelectorPtr> Parse(std::string_view text) {
  SharedParser& shared = ParseParser();
  std::lock_guard<std::mutex> lock(shared.mu);
  return shared.parser.Parse(text);
}

Result<void> Validate(std::string_view text, int64_t limit) {
  SharedParser& shared = ValidateParser();
  std::lock_guard<std::mutex> lock(shared.mu);
  return shared.parser.Validate(text, limit);
}

std::string Normalise(std::string_view text) {
  const std::string_view trimmed = stdx::gofmt::TrimSpace(text);
  auto parsed = Parse(trimmed);
  if (!parsed) {
    return std::string(trimmed);
  }
  return (*parsed)->String();
}

const SelectorConstPtr& MatchNothing() {
  static const SelectorConstPtr* const kSelector = new SelectorConstPtr(MustParse("!all()"));
  return *kSelector;
}

const SelectorConstPtr& MatchAll() {
  static const SelectorConstPtr* const kSelector = new SelectorConstPtr(MustParse("all()"));
  return *kSelector;
}

}  // namespace nerova::selector
