/*
 * Keeps an in-memory map from node name to labels that is updated node by node and queried by name
 * or by selector. Each method locks the mutex itself and hands out copies, so a result stays valid
 * after the call but may be out of date. No method calls another while holding the mutex, which
 * would deadlock because it is not recursive.
 */
#include "confd/pkg/cache/node_labels.h"

#include "lib/selector/selector.h"
#include "platform/log/log.h"

namespace nerova::confd::cache {

namespace log = platform::log;

std::pair<Labels, bool> NodeLabelManager::LabelsForNode(std::string_view node) const {
  std::lock_guard lock(mu_);
  auto it = nodeLabels_.find(node);
  if (it == nodeLabels_.end()) {
    return {std::nullopt, false};
  }
  return {it->second, true};
}

bool NodeLabelManager::NodeExists(std::string_view node) const {
  std::lock_guard lock(mu_);
  return nodeLabels_.find(node) != nodeLabels_.end();
}

bool NodeLabelManager::SetLabels(const std::string& node, Labels labels) {
  std::lock_guard lock(mu_);
  auto it = nodeLabels_.find(node);
  if (it == nodeLabels_.end()) {
    nodeLabels_.emplace(node, std::move(labels));
    return true;
  }
  // Compared before the move below, which leaves labels without a usable value.
  const bool changed = it->second != labels;
  it->second = std::move(labels);
  return changed;
}

void NodeLabelManager::DeleteNode(std::string_view node) {
  std::lock_guard lock(mu_);
  auto it = nodeLabels_.find(node);
  if (it != nodeLabels_.end()) {
    nodeLabels_.erase(it);
  }
}

std::vector<std::string> NodeLabelManager::NodesMatching(std::string_view selectorText) const {
  // Parsed before the lock is taken, so a bad selector returns without holding up other callers.
  auto parsed = selector::Parse(selectorText);
  if (!parsed) {
    log::Errorf("Couldn't parse selector: %v", selectorText);
    return {};
  }
  const selector::Selector& sel = **parsed;
  std::vector<std::string> names;
  std::lock_guard lock(mu_);
  for (const auto& [node, labels] : nodeLabels_) {
    stdx::sortedmap::StringMap m;
    // A node without labels is evaluated against an empty map rather than skipped, so all() and
    // !has(role) match it.
    if (labels) {
      for (const auto& [k, v] : *labels) {
        m[k] = v;
      }
    }
    if (sel.Evaluate(m)) {
      names.push_back(node);
    }
  }
  return names;
}

std::vector<std::string> NodeLabelManager::ListNodes() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  names.reserve(nodeLabels_.size());
  for (const auto& entry : nodeLabels_) {
    names.push_back(entry.first);
  }
  return names;
}

}  // namespace nerova::confd::cache
