/*
 * Builds the policy set IDs that the policy manager stores and removes sets under, and recognises
 * staged policy kinds.
 */
#include "tovak/dataplane/windows/managers.h"

#include <fmt/format.h>

namespace nerova::tovak::dataplane::windows {

std::string PolicyIDToString(std::string_view prefix, const pb::PolicyID& id) {
  // Leaving out the empty namespace avoids a double slash: "policy-GlobalNetworkPolicy/web"
  // against "policy-NetworkPolicy/ns1/web".
  if (id.namespace_().empty()) {
    return fmt::format("{}{}/{}", prefix, id.kind(), id.name());
  }
  return fmt::format("{}{}/{}/{}", prefix, id.kind(), id.namespace_(), id.name());
}

std::vector<std::string> ProfileIDsToStrings(std::string_view prefix, std::span<const std::string> names) {
  std::vector<std::string> ids;
  ids.reserve(names.size());
  for (const std::string& name : names) {
    ids.push_back(fmt::format("{}{}", prefix, name));
  }
  return ids;
}

// The comparison is case-sensitive, so "stagednetworkpolicy" is not staged.
bool IsStagedKind(std::string_view kind) {
  return kind == "StagedNetworkPolicy" || kind == "StagedGlobalNetworkPolicy" ||
         kind == "StagedKubernetesNetworkPolicy";
}

}  // namespace nerova::tovak::dataplane::windows
