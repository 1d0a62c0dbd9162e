// Which kinds need a namespace: exactly nine names, matched as written.

#include "lib/namespace/namespace.h"

#include <gtest/gtest.h>

#include <string_view>

namespace nerova::namespace_ {
namespace {

TEST(IsNamespaced, ExactlyTheNineKinds) {
  // The names are written out again here, so dropping or misspelling one in the table fails this
  // loop.
  for (std::string_view kind :
       {"NetworkSet", "LiveMigration", "NetworkPolicy", "WorkloadEndpoint", "KubernetesService", "StagedNetworkPolicy",
        "KubernetesEndpointSlice", "KubernetesNetworkPolicy", "StagedKubernetesNetworkPolicy"}) {
    EXPECT_TRUE(IsNamespaced(kind)) << kind;
  }
  // The near misses pin the exact match: lower case, a plural and a leading space must all be
  // rejected, as must the empty name.
  for (std::string_view kind : {"", "GlobalNetworkSet", "GlobalNetworkPolicy", "StagedGlobalNetworkPolicy", "Profile",
                                "Node", "HostEndpoint", "workloadendpoint", "NetworkSets", " NetworkSet"}) {
    EXPECT_FALSE(IsNamespaced(kind)) << kind;
  }
}

}  // namespace
}  // namespace nerova::namespace_
