// The block, affinity, handle, host and pool keys compare and hash by every field (a file of its
// own: the hash checks are heavy to compile).
#include "lib/backend/model/keys.h"

#include "lib/backend/model/key_testing.h"
#include "lib/net/ip.h"

#include <absl/hash/hash_testing.h>
#include <gtest/gtest.h>

#include <cstdint>

namespace nerova::backend::model {
namespace {

// Keys that differ in one field only compare unequal and hash apart.
TEST(Keys, EveryIPAMKeyFieldComparesAndHashes) {
  const net::Prefix p(V4(10, 0, 0, 0), 26);
  const net::Prefix q(V4(10, 0, 0, 64), 26);
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly(
      {BlockKey{p}, BlockKey{q}, BlockKey{net::Prefix(V4(10, 0, 0, 1), 26)}, BlockKey{net::Prefix(V4(10, 0, 0, 0), 25)},
       BlockKey{}}));
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly(
      {BlockAffinityKey{p, "h", ""}, BlockAffinityKey{q, "h", ""}, BlockAffinityKey{p, "g", ""},
       BlockAffinityKey{p, "h", "host"}, BlockAffinityKey{p, "", "h"}}));
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly({IPAMHandleKey{"a"}, IPAMHandleKey{"b"}}));
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly({IPAMHostKey{"a"}, IPAMHostKey{"b"}}));
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly({IPPoolKey{p}, IPPoolKey{q}, IPPoolKey{}}));
}

}  // namespace
}  // namespace nerova::backend::model
