// Bounded, deterministic fuzzing of the CA loader: damaged PEM gives a pool or an error,
// never a crash, a hang or a sanitizer report.

#include "platform/k8s/rest/cert_pool.h"
#include "tests/support/golden.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace nerova::platform::k8s::rest {
namespace {

// The test CA file with one to four random edits.
TEST(CertPoolFuzz, DamagedPemFailsCleanly) {
  const std::string seed = tests::ReadFileOrEmpty(tests::SourceDir() / "platform/k8s/rest/testdata/ca.pem");
  ASSERT_FALSE(seed.empty());
  static const std::string_view kPieces[] = {"-----BEGIN CERTIFICATE-----\n", "-----END CERTIFICATE-----\n", "\n",
                                             "A", "=", "\xff", std::string_view("\0", 1), "MII", "-----"};
  std::mt19937_64 rng(509);
  int loaded = 0;
  for (int i = 0; i < 2000; ++i) {
    std::string pem = seed;
    for (uint64_t edits = 1 + rng() % 4; edits > 0; --edits) {
      const size_t at = rng() % (pem.size() + 1);
      switch (rng() % 3) {
        case 0:
          pem.insert(at, kPieces[rng() % std::size(kPieces)]);
          break;
        case 1:
          pem.erase(at, 1 + rng() % 16);
          break;
        default:
          if (at < pem.size()) {
            pem[at] = static_cast<char>(rng());
          }
      }
    }
    auto pool = CertPoolFromPem(pem, "fuzz");
    if (pool) {
      ++loaded;
      EXPECT_GT(pool->Size(), 0u);
    } else {
      EXPECT_EQ(pool.error().Message().rfind("fuzz: ", 0), 0u) << pool.error();
    }
  }
  EXPECT_GT(loaded, 0) << "some edits leave a certificate intact";
}

}  // namespace
}  // namespace nerova::platform::k8s::rest
