#include "lib/std/allocator/allocator.h"

#include "tests/support/sanitizers.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace nerova::stdx::allocator {
namespace {

// A binary linked with mimalloc runs every malloc and operator new on it, and says so; one
// built without it runs on the C library's, or in the sanitizer build on the sanitizer's.
TEST(Allocator, NamesWhatAllocationsGoTo) {
  EXPECT_EQ(Mimalloc(), bool(NEROVA_MIMALLOC_LINKED));
  const std::string name = Name();
  if (NEROVA_MIMALLOC_LINKED) {
    EXPECT_TRUE(name.starts_with("mimalloc 2.")) << name;
  } else if (tests::kSanitizerSlowdown > 1) {
    EXPECT_EQ(name, "sanitizer allocator");
  } else {
    EXPECT_TRUE(name.starts_with("glibc ") && name.ends_with(" malloc")) << name;
  }
}

// Blocks held show in the heap figure at about their size, and leave it when freed.
TEST(Allocator, HeapBytesFollowWhatIsHeld) {
  constexpr size_t kBlocks = 2000;
  constexpr size_t kSize = 1000;
  ReturnFreeMemory();
  const size_t before = HeapBytesInUse();
  std::vector<std::unique_ptr<char[]>> blocks;
  blocks.reserve(kBlocks);
  const size_t withList = HeapBytesInUse();
  for (size_t i = 0; i < kBlocks; ++i) {
    blocks.push_back(std::make_unique<char[]>(kSize));
  }
  const size_t held = HeapBytesInUse() - withList;
  EXPECT_GE(held, kBlocks * kSize);
  EXPECT_LT(held, kBlocks * kSize * 3 / 2);
  blocks.clear();
  blocks.shrink_to_fit();
  EXPECT_LT(HeapBytesInUse(), before + kBlocks * kSize / 10);
}

}  // namespace
}  // namespace nerova::stdx::allocator
