#include "lib/std/errors/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::stdx::errors {
namespace {

class NotFound : public ErrorInfo {
 public:
  explicit NotFound(std::string key) : key(std::move(key)) {}
  std::string Message() const override { return "resource does not exist: " + key; }
  std::string key;
};

class Conflict : public ErrorInfo {
 public:
  std::string Message() const override { return "update conflict"; }
};

// A typed error is found through any depth of wrapping, and its fields come with it.
TEST(Errors, AsFindsTypeThroughWrapChain) {
  Error base = Error::Make<NotFound>("pool-a");
  Error wrapped = Error::Wrap(Error::Wrap(base, "listing pools"), "ipam");
  EXPECT_EQ(wrapped.Message(), "ipam: listing pools: resource does not exist: pool-a");
  const NotFound* found = errors::As<NotFound>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->key, "pool-a");
  EXPECT_EQ(errors::As<Conflict>(wrapped), nullptr) << "no conflict anywhere in the chain";
}

// An error that hides its cause (a plain New with the cause's text) is not a match.
TEST(Errors, TextOnlyCopyDoesNotMatch) {
  Error base = Error::Make<NotFound>("x");
  Error hidden = Error::New("ctx: " + base.Message());
  EXPECT_EQ(errors::As<NotFound>(hidden), nullptr);
  EXPECT_FALSE(errors::Is(hidden, base));
}

// Is compares identity, so two errors with the same text are different sentinels.
TEST(Errors, IsComparesIdentityThroughChainAndJoin) {
  Error sentinel = Error::New("context canceled");
  Error lookalike = Error::New("context canceled");
  EXPECT_TRUE(errors::Is(sentinel, sentinel));
  EXPECT_FALSE(errors::Is(lookalike, sentinel));
  EXPECT_TRUE(errors::Is(Error::WithCause("watch ended", sentinel), sentinel));

  Error joined = Error::Join({Error::New("first"), Error::Wrap(sentinel, "second")});
  EXPECT_EQ(joined.Message(), "first\nsecond: context canceled");
  EXPECT_TRUE(errors::Is(joined, sentinel));
  EXPECT_EQ(errors::As<Conflict>(Error::Join({Error::New("a"), Error::Make<Conflict>()}))->Message(), "update conflict");
}

Result<int> Half(int v) {
  if (v % 2 != 0) {
    return Error::New("odd: " + std::to_string(v));
  }
  return v / 2;
}

Result<int> Quarter(int v) {
  NEROVA_TRY(int half, Half(v));
  NEROVA_TRY(int quarter, Half(half));
  return quarter;
}

Result<void> Check(int v) {
  NEROVA_CHECK(Quarter(v).ok() ? Result<void>() : Result<void>(Error::New("not divisible")));
  return Ok();
}

// Result carries a value or an error; the macros return early with the error.
TEST(Result, ValueErrorAndEarlyReturn) {
  Result<int> q = Quarter(8);
  ASSERT_TRUE(q) << q.error();
  EXPECT_EQ(*q, 2);
  Result<int> bad = Quarter(6);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "odd: 3");
  EXPECT_EQ(bad.value_or(-1), -1);
  EXPECT_TRUE(Check(12));
  EXPECT_EQ(Check(5).error().Message(), "not divisible");

  Result<std::vector<std::string>> list(std::in_place, 2, "x");
  EXPECT_EQ(list->size(), 2u);
  std::vector<std::string> moved = std::move(list).value();
  EXPECT_EQ(moved[1], "x");
}

// A Result holding a string can be built from a literal without ambiguity.
TEST(Result, ConvertingConstruction) {
  Result<std::string> s = "literal";
  EXPECT_EQ(*s, "literal");
  Result<std::string> e = Error::New("boom");
  EXPECT_FALSE(e.ok());
}

}  // namespace
}  // namespace nerova::stdx::errors
