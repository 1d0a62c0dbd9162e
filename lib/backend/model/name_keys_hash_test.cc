// The profile, tier, network-set and node keys compare and hash by every field (a file of
// its own: the hash checks are heavy to compile).
#include "lib/backend/model/endpoint_keys.h"

#include <absl/hash/hash_testing.h>
#include <gtest/gtest.h>

namespace nerova::backend::model {
namespace {

// Keys that differ in their name compare unequal and hash apart.
TEST(EndpointKeys, EveryNamedKeyFieldComparesAndHashes) {
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly({ProfileKey{"a"}, ProfileKey{"b"}}));
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly({ProfileRulesKey{{"a"}}, ProfileRulesKey{{"b"}}}));
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly({ProfileLabelsKey{{"a"}}, ProfileLabelsKey{{"b"}}}));
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly({TierKey{"a"}, TierKey{"b"}}));
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly({NetworkSetKey{"a"}, NetworkSetKey{"b"}}));
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly({HostMetadataKey{"a"}, HostMetadataKey{"b"}}));
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly({WireguardKey{"a"}, WireguardKey{"b"}}));
}

}  // namespace
}  // namespace nerova::backend::model
