/*
 * Looks a kind name up in a small fixed table by exact comparison, so a name that is not in it,
 * the empty one included, gives false.
 */
#include "lib/namespace/namespace.h"

#include <array>

namespace nerova::namespace_ {

bool IsNamespaced(std::string_view kind) {
  static constexpr std::array<std::string_view, 9> kNamespaced = {
      "NetworkSet",        "LiveMigration",           "NetworkPolicy",
      "WorkloadEndpoint",  "KubernetesService",       "StagedNetworkPolicy",
      "KubernetesEndpointSlice", "KubernetesNetworkPolicy", "StagedKubernetesNetworkPolicy",
  };
  for (std::string_view name : kNamespaced) {
    if (name == kind) {
      return true;
    }
  }
  return false;
}

}  // namespace nerova::namespace_
