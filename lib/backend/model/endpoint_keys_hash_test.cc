// The endpoint and status keys compare and hash by every field (a file of its own: the hash
// checks are heavy to compile).
#include "lib/backend/model/endpoint_keys.h"

#include <absl/hash/hash_testing.h>
#include <gtest/gtest.h>

namespace nerova::backend::model {
namespace {

// Keys that differ in one field only compare unequal and hash apart.
TEST(EndpointKeys, EveryEndpointAndStatusKeyFieldComparesAndHashes) {
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly(
      {HostEndpointKey{"n", "e"}, HostEndpointKey{"m", "e"}, HostEndpointKey{"n", "f"}, HostEndpointKey{"e", "n"}}));
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly(
      {WorkloadEndpointKey{"n", "o", "w", "e"}, WorkloadEndpointKey{"x", "o", "w", "e"},
       WorkloadEndpointKey{"n", "x", "w", "e"}, WorkloadEndpointKey{"n", "o", "x", "e"},
       WorkloadEndpointKey{"n", "o", "w", "x"}}));
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly(
      {HostEndpointStatusKey{"n", "e"}, HostEndpointStatusKey{"m", "e"}, HostEndpointStatusKey{"n", "f"}}));
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly(
      {WorkloadEndpointStatusKey{"n", "o", "w", "e", "r"}, WorkloadEndpointStatusKey{"x", "o", "w", "e", "r"},
       WorkloadEndpointStatusKey{"n", "x", "w", "e", "r"}, WorkloadEndpointStatusKey{"n", "o", "x", "e", "r"},
       WorkloadEndpointStatusKey{"n", "o", "w", "x", "r"}, WorkloadEndpointStatusKey{"n", "o", "w", "e", "x"}}));
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly(
      {ActiveStatusReportKey{"n", "r"}, ActiveStatusReportKey{"m", "r"}, ActiveStatusReportKey{"n", "s"}}));
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly(
      {LastStatusReportKey{"n", "r"}, LastStatusReportKey{"m", "r"}, LastStatusReportKey{"n", "s"}}));
}

}  // namespace
}  // namespace nerova::backend::model
