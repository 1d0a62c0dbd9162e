#pragma once
// confd/pkg/cache/node_labels.h: the labels of every node the syncer has reported, so that BGP
// peer selectors can be evaluated against nodes and the route logic can read this node's labels.
//
//   NodeLabelManager labels;
//   labels.SetLabels("node-1", Labels{{"zone", "a"}});      // true: new or changed
//   labels.NodesMatching("zone == 'a'");                     // {"node-1"}
//
// Every operation takes the manager's own mutex for its whole duration; callers that hold the
// cache lock take it second (the cache lock is always the outer one).

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerova::confd::cache {

/// A node's labels: label name to value. A node reported without labels has none at all,
/// which differs from an empty map.
using Labels = std::optional<std::map<std::string, std::string>>;

class NodeLabelManager {
 public:
  /// A copy of the node's labels and whether the node is known.
  std::pair<Labels, bool> LabelsForNode(std::string_view node) const;
  bool NodeExists(std::string_view node) const;
  /// Stores the node's labels; true when the node was unknown or its labels differ (a missing
  /// map and an empty one count as different).
  bool SetLabels(const std::string& node, Labels labels);
  void DeleteNode(std::string_view node);
  /// The known nodes whose labels selector matches, in no particular order. A selector that
  /// does not parse matches nothing and logs "Couldn't parse selector: %v" at error level.
  std::vector<std::string> NodesMatching(std::string_view selector) const;
  /// Every known node, in no particular order.
  std::vector<std::string> ListNodes() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Labels, std::less<>> nodeLabels_;  // guarded by mu_
};

}  // namespace nerova::confd::cache
