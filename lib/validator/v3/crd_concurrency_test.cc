// Many threads validate with the schema layer while another switches it on and off.

#include "api/ippool.h"
#include "lib/validator/v3/validator.h"
#include "lib/validator/v3/validator_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace nerova::validator::v3 {
namespace {

// Each call sees the layer either off (the pool unchanged) or on (the pool defaulted, a bad
// mode refused), never a half-loaded registry.
TEST(SchemaLayerConcurrency, ValidatingWhileTheSwitchToggles) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 200;
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::thread toggler([&] {
    bool on = false;
    while (!done.load()) {
      SetCRDValidationEnabled(on = !on);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        api::IPPool pool{.metadata = {.name = "pool"}, .spec = {.cidr = "10.0.0.0/16"}};
        if ((i + t) % 5 == 0) {
          pool.spec.vxlanMode = "Sometimes";
          const Result<void> r = Validate(pool);
          // With the layer on the defaults stay in the pool and the schema refuses the mode.
          if (pool.spec.ipipMode == "Never") {
            bool named = false;
            for (const errors::ErroredField& field : r ? std::vector<errors::ErroredField>{} : testing::FieldsOf(r)) {
              named = named || field.name == "spec.vxlanMode";
            }
            if (!named) {
              wrong.fetch_add(1);
            }
          }
          continue;
        }
        if (!Validate(pool)) {
          wrong.fetch_add(1);
          continue;
        }
        const bool untouched = pool.spec.ipipMode.empty() && pool.spec.nodeSelector.empty();
        const bool defaulted = pool.spec.ipipMode == "Never" && pool.spec.nodeSelector == "all()" &&
                               pool.spec.assignmentMode == "Automatic";
        if (!untouched && !defaulted) {
          wrong.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  done.store(true);
  toggler.join();
  SetCRDValidationEnabled(false);
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace nerova::validator::v3
