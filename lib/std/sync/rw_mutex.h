#pragma once
// lib/std/sync/rw_mutex.h: a reader-writer lock that keeps new readers out while a writer
// waits.
//
//   RWMutex mu;
//   { std::shared_lock read(mu); ... look ... }    // many at once
//   { std::unique_lock write(mu); ... change ... } // alone
//
// std::shared_mutex lets a reader in whenever no writer holds the lock, so readers that keep
// coming, each overlapping the last, hold a writer off for as long as they keep coming. Here a
// writer that asks for the lock is next: readers that come after it wait until it is done, and
// the readers it waits for are only those that were in already. The price is that a thread must
// not take the shared lock a second time while it holds it: with a writer waiting between the
// two, the second never comes.

#include <pthread.h>

namespace nerova::stdx::sync {

/// Meets the standard's SharedMutex requirements, for std::unique_lock and std::shared_lock.
class RWMutex {
 public:
  RWMutex();
  ~RWMutex();
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rw_;
};

}  // namespace nerova::stdx::sync
