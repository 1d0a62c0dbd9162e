// The configuration and BGP keys compare and hash by every field (a file of its own: the hash
// checks are heavy to compile).
#include "lib/backend/model/keys.h"

#include "lib/backend/model/key_testing.h"
#include "lib/net/ip.h"

#include <absl/hash/hash_testing.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

namespace nerova::backend::model {
namespace {

// Keys that differ in one field only compare unequal and hash apart.
TEST(Keys, EveryConfigAndBGPKeyFieldComparesAndHashes) {
  const net::Addr a = V4(10, 0, 0, 1);
  const net::Addr b = V4(10, 0, 0, 2);
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly({GlobalConfigKey{"a"}, GlobalConfigKey{"b"}, GlobalConfigKey{}}));
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly(
      {HostConfigKey{"n", "a"}, HostConfigKey{"m", "a"}, HostConfigKey{"n", "b"}, HostConfigKey{"a", "n"}}));
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly({GlobalBGPConfigKey{"a"}, GlobalBGPConfigKey{"b"}}));
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly(
      {NodeBGPConfigKey{"n", "a"}, NodeBGPConfigKey{"m", "a"}, NodeBGPConfigKey{"n", "b"}, NodeBGPConfigKey{"a", "n"}}));
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly(
      {GlobalBGPPeerKey{a, 0}, GlobalBGPPeerKey{b, 0}, GlobalBGPPeerKey{a, 179}, GlobalBGPPeerKey{V6("::ffff:10.0.0.1"), 0},
       GlobalBGPPeerKey{}}));
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly(
      {NodeBGPPeerKey{"n", a, 0}, NodeBGPPeerKey{"m", a, 0}, NodeBGPPeerKey{"n", b, 0}, NodeBGPPeerKey{"n", a, 1179}}));
}

}  // namespace
}  // namespace nerova::backend::model
