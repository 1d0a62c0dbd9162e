#include "lib/std/sync/rw_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace nerova::stdx::sync {
namespace {

using namespace std::chrono_literals;

TEST(RWMutex, ReadersShareAndAWriterIsAlone) {
  RWMutex mu;
  {
    std::shared_lock first(mu);
    EXPECT_TRUE(mu.try_lock_shared()) << "a second reader beside the first";
    mu.unlock_shared();
    EXPECT_FALSE(mu.try_lock()) << "a writer beside a reader";
  }
  {
    std::unique_lock writer(mu);
    EXPECT_FALSE(mu.try_lock_shared()) << "a reader beside the writer";
  }
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

// A reader holds the lock and a writer asks for it: from then on new readers wait, so readers
// that keep coming cannot hold the writer off. (A lock that let them in would keep the loop
// below going until its bound.)
TEST(RWMutex, AWaitingWriterHoldsNewReadersBack) {
  RWMutex mu;
  mu.lock_shared();
  std::atomic<bool> wrote{false};
  std::jthread writer([&] {
    std::unique_lock lock(mu);
    wrote = true;
  });
  const auto bound = std::chrono::steady_clock::now() + 30s;
  bool heldBack = false;
  while (!heldBack && std::chrono::steady_clock::now() < bound) {
    if (mu.try_lock_shared()) {
      mu.unlock_shared();
      std::this_thread::yield();
    } else {
      heldBack = true;
    }
  }
  EXPECT_TRUE(heldBack) << "new readers still got in while the writer waited";
  EXPECT_FALSE(wrote.load()) << "the writer got in beside a reader";
  mu.unlock_shared();
  writer.join();
  EXPECT_TRUE(wrote.load());
  EXPECT_TRUE(mu.try_lock_shared()) << "readers come back once the writer is done";
  mu.unlock_shared();
}

// Writers and readers beside each other: every reader sees the two halves a writer keeps equal,
// and every write is done while readers keep reading.
TEST(RWMutex, ReadersBesideWritersSeeWholeWrites) {
  RWMutex mu;
  long a = 0, b = 0;  // guarded by mu
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  {
    std::vector<std::jthread> threads;
    for (int r = 0; r < 4; ++r) {
      threads.emplace_back([&] {
        while (!done.load()) {
          std::shared_lock lock(mu);
          if (a != b) ++torn;
        }
      });
    }
    for (int w = 0; w < 2; ++w) {
      threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
          std::unique_lock lock(mu);
          ++a;
          ++b;
        }
      });
    }
    threads[5].join();
    threads[4].join();
    done = true;
  }
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(a, 4000);
}

}  // namespace
}  // namespace nerova::stdx::sync
