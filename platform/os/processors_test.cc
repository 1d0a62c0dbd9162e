// The usable processor count follows the process's CPU affinity set, not the machine.

#include "platform/os/processors.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <thread>

namespace nerova::platform::os {
namespace {

// Confining the calling thread (pid 0 is the caller) to one processor of its set gives a
// count of 1, whatever the machine has; the set is put back afterwards.
TEST(UsableProcessorCount, FollowsTheAffinitySet) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
  EXPECT_EQ(UsableProcessorCount(), CPU_COUNT(&original));
  EXPECT_GE(UsableProcessorCount(), 1);

  int first = 0;
  while (!CPU_ISSET(first, &original)) {
    ++first;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  const int confined = UsableProcessorCount();
  ASSERT_EQ(sched_setaffinity(0, sizeof(original), &original), 0);
  EXPECT_EQ(confined, 1);
}

}  // namespace
}  // namespace nerova::platform::os
