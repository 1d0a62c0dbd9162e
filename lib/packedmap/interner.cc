// lib/packedmap/interner.cc: the interning pool behind InternedString.
#include "lib/packedmap/interner.h"

#include <absl/container/flat_hash_map.h>

#include <mutex>
#include <string_view>

namespace nerova::packedmap {
namespace internal {

// One pooled string: its address tells a live entry from a newer one of the same text.
struct InternSlot {
  const std::string* text;
  std::weak_ptr<const std::string> handle;
};

struct InternPool {
  std::mutex mu;
  // Keys view the pooled strings themselves, so each text is stored once.
  absl::flat_hash_map<std::string_view, InternSlot> strings;
};

}  // namespace internal

namespace {

// Runs when the last handle of a string goes: removes the string's slot unless a newer string
// of the same text has already replaced it, then frees it.
struct Release {
  std::shared_ptr<internal::InternPool> pool;

  void operator()(const std::string* text) const {
    {
      std::lock_guard<std::mutex> lock(pool->mu);
      auto it = pool->strings.find(std::string_view(*text));
      if (it != pool->strings.end() && it->second.text == text) {
        pool->strings.erase(it);
      }
    }
    delete text;
  }
};

}  // namespace

Interner::Interner() : pool_(std::make_shared<internal::InternPool>()) {}

InternedString Interner::Intern(std::string text) const {
  // Made before the lock is taken: a handle dropped on any way out (an equal string already
  // pooled, an exception) runs its release after the lock has been let go.
  std::shared_ptr<const std::string> fresh(new std::string(std::move(text)), Release{pool_});
  std::lock_guard<std::mutex> lock(pool_->mu);
  auto it = pool_->strings.find(std::string_view(*fresh));
  if (it != pool_->strings.end()) {
    if (std::shared_ptr<const std::string> live = it->second.handle.lock()) {
      return InternedString(std::move(live));
    }
    // Its last handle is going away right now; that release will leave the new slot alone.
    pool_->strings.erase(it);
  }
  pool_->strings.emplace(std::string_view(*fresh), internal::InternSlot{fresh.get(), fresh});
  return InternedString(std::move(fresh));
}

size_t Interner::Len() const {
  std::lock_guard<std::mutex> lock(pool_->mu);
  return pool_->strings.size();
}

}  // namespace nerova::packedmap
