#include "lib/std/sync/rw_mutex.h"

#include "lib/std/sync/fatal_internal.h"

#include <cstring>
#include <string>

namespace nerova::stdx::sync {

namespace {
// The calls fail only on a misuse (unlocking what is not held, a lock taken twice by its
// writer) or when the system is out of resources: neither leaves a lock to go on with.
void Check(int rc, const char* call) {
  if (rc != 0) internal::Fatal((std::string(call) + ": " + std::strerror(rc)).c_str());
}
}  // namespace

RWMutex::RWMutex() {
  pthread_rwlockattr_t attr;
  Check(pthread_rwlockattr_init(&attr), "pthread_rwlockattr_init");
  // Writer first; "nonrecursive" is what makes glibc hold new readers back behind a waiting
  // writer (its plain writer preference does not).
  Check(pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP),
        "pthread_rwlockattr_setkind_np");
  Check(pthread_rwlock_init(&rw_, &attr), "pthread_rwlock_init");
  pthread_rwlockattr_destroy(&attr);
}

RWMutex::~RWMutex() { pthread_rwlock_destroy(&rw_); }

void RWMutex::lock() { Check(pthread_rwlock_wrlock(&rw_), "pthread_rwlock_wrlock"); }
bool RWMutex::try_lock() { return pthread_rwlock_trywrlock(&rw_) == 0; }
void RWMutex::unlock() { Check(pthread_rwlock_unlock(&rw_), "pthread_rwlock_unlock"); }

void RWMutex::lock_shared() { Check(pthread_rwlock_rdlock(&rw_), "pthread_rwlock_rdlock"); }
bool RWMutex::try_lock_shared() { return pthread_rwlock_tryrdlock(&rw_) == 0; }
void RWMutex::unlock_shared() { Check(pthread_rwlock_unlock(&rw_), "pthread_rwlock_unlock"); }

}  // namespace nerova::stdx::sync
