#include "lib/backend/api/pair_error.h"

#include "lib/backend/model/resource.h"
#include "lib/errors/errors.h"

#include <gtest/gtest.h>

namespace nerova::backend::api {
namespace {

// The pair rides beside the error without changing what the error says or is: its text,
// its kind and its cause are found as before, through further wraps too.
TEST(PairOf, CarriesThePairBesideAnUnchangedError) {
  const model::Key key = model::ResourceKey{.name = "p1", .kind = "IPPool"};
  const Error conflict = Error::Make<errors::ErrorResourceUpdateConflict>(std::nullopt, key);
  const Error carried = WithPair(conflict, model::KVPair{.key = key, .revision = "7"});
  EXPECT_EQ(carried.Message(), conflict.Message());
  EXPECT_TRUE(errors::Is(carried, conflict));
  EXPECT_NE(errors::As<errors::ErrorResourceUpdateConflict>(carried), nullptr);

  const Error wrapped = Error::Wrap(carried, "updating the pool");
  const model::KVPair* pair = PairOf(wrapped);
  ASSERT_NE(pair, nullptr);
  EXPECT_EQ(pair->key, key);
  EXPECT_EQ(pair->revision, "7");
  EXPECT_EQ(PairOf(conflict), nullptr);
}

}  // namespace
}  // namespace nerova::backend::api
