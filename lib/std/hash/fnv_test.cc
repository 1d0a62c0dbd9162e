#include "lib/std/hash/fnv.h"

#include <gtest/gtest.h>

#include <string_view>

namespace nerova::stdx::hash {
namespace {

struct FnvCase {
  std::string_view input;
  uint32_t fnv32, fnv32a;
  uint64_t fnv64, fnv64a;
};

// Published FNV test values (the empty input gives the offset basis).
constexpr FnvCase kFnvCases[] = {
    {"", 0x811c9dc5u, 0x811c9dc5u, 0xcbf29ce484222325u, 0xcbf29ce484222325u},
    {"a", 0x050c5d7eu, 0xe40c292cu, 0xaf63bd4c8601b7beu, 0xaf63dc4c8601ec8cu},
    {"foobar", 0x31f0b262u, 0xbf9cf968u, 0x340d8765a4dda9c2u, 0x85944171f73967e8u},
};

// FNV-1 and FNV-1a in both widths give the published values.
TEST(Fnv, KnownVectors) {
  for (const FnvCase& c : kFnvCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Fnv32(c.input), c.fnv32);
    EXPECT_EQ(Fnv32a(c.input), c.fnv32a);
    EXPECT_EQ(Fnv64(c.input), c.fnv64);
    EXPECT_EQ(Fnv64a(c.input), c.fnv64a);
  }
  static_assert(Fnv32("a") == 0x050c5d7eu, "usable at compile time");
}

// Continuing from a previous state equals hashing the concatenation; bytes above 0x7f are
// taken unsigned.
TEST(Fnv, PiecewiseAndHighBytes) {
  EXPECT_EQ(Fnv64("bar", Fnv64("foo")), Fnv64("foobar"));
  EXPECT_EQ(Fnv32a("bar", Fnv32a("foo")), Fnv32a("foobar"));
  // One step from the offset basis: (basis * prime) ^ 0xff.
  EXPECT_EQ(Fnv32("\xff"), (kFnv32Offset * kFnv32Prime) ^ 0xffu);
  EXPECT_EQ(Fnv64a("\xff"), (kFnv64Offset ^ 0xffu) * kFnv64Prime);
}

}  // namespace
}  // namespace nerova::stdx::hash
