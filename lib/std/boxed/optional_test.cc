#include "lib/std/boxed/optional.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nerova::stdx::boxed {
namespace {

using List = std::vector<std::string>;

// Presence and value survive copies, moves and every form of assignment, as with std::optional;
// a copy owns its own value.
TEST(BoxedOptional, ValueSemantics) {
  static_assert(sizeof(Optional<List>) == sizeof(void*));
  Optional<List> absent;
  EXPECT_FALSE(absent.has_value());
  EXPECT_EQ(absent, std::nullopt);
  EXPECT_THROW((void)absent.value(), std::bad_optional_access);
  EXPECT_EQ(absent.value_or(List{"x"}), List{"x"});

  Optional<List> list = List{"a", "b"};
  Optional<List> copy = list;
  copy->push_back("c");
  EXPECT_EQ(*list, (List{"a", "b"})) << "the copy has its own value";
  EXPECT_NE(copy, list);

  Optional<List> moved = std::move(copy);
  EXPECT_FALSE(copy.has_value()) << "a moved-from Optional is absent";  // NOLINT: use after move
  EXPECT_EQ(moved->size(), 3u);

  moved = list;
  EXPECT_EQ(moved, list);
  moved = std::nullopt;
  EXPECT_FALSE(moved);
  moved = std::optional<List>(List{});
  ASSERT_TRUE(moved) << "present and empty is not absent";
  EXPECT_TRUE(moved->empty());
  moved = std::optional<List>();
  EXPECT_FALSE(moved);
  moved.emplace(2, "z");
  EXPECT_EQ(moved, (List{"z", "z"}));
  moved.reset();
  EXPECT_EQ(moved, absent);
}

// Comparisons and the conversion to std::optional answer as std::optional's do.
TEST(BoxedOptional, ComparesAsStdOptional) {
  const std::optional<int> values[] = {std::nullopt, 1, 2};
  for (const auto& a : values) {
    for (const auto& b : values) {
      const Optional<int> boxedA = a;
      const Optional<int> boxedB = b;
      EXPECT_EQ(boxedA == boxedB, a == b);
      EXPECT_EQ(boxedA == b, a == b);
      EXPECT_EQ(boxedA < boxedB, a < b);
      EXPECT_EQ(std::optional<int>(boxedA), a);
    }
    EXPECT_EQ(Optional<int>(a) == 1, a == 1);
  }
}

}  // namespace
}  // namespace nerova::stdx::boxed
