#pragma once
// lumivale/pkg/types/intern_internal.h: the intern tables behind Handle. Included only by
// lumivale/pkg/types/*.cc, which instantiate Handle for their value types.

#include "lumivale/pkg/types/intern.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>
#include <absl/hash/hash.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

namespace nerova::lumivale::types::internal {

/// Weak entries keyed by the value's hash (several per hash when values collide), in shards.
template <class T, class Hash>
class InternTable {
 public:
  std::shared_ptr<const T> Intern(const T& value) {
    const uint64_t hash = Hash{}(value);
    Shard& shard = shards_[(hash >> 56) % kShards];
    // Declared before the lock: a copy locked from a weak entry may turn out to be the last
    // holder, and the value is then destroyed after the lock is released.
    std::shared_ptr<const Node> found;
    {
      std::lock_guard<std::mutex> lock(shard.mu);
      auto& bucket = shard.slots[hash];
      for (auto it = bucket.begin(); it != bucket.end();) {
        std::shared_ptr<const Node> node = it->lock();
        if (node == nullptr) {
          it = bucket.erase(it);
          --shard.count;
        } else if (node->value == value) {
          found = std::move(node);
          break;
        } else {
          ++it;
        }
      }
      if (found == nullptr) {
        found = std::make_shared<const Node>(value, live_);
        bucket.push_back(found);
        if (++shard.count >= shard.sweepAt) {
          Sweep(shard);
        }
      }
    }
    return std::shared_ptr<const T>(found, &found->value);
  }

  InternStats Stats() {
    InternStats stats{.values = live_.load(std::memory_order_relaxed)};
    for (Shard& shard : shards_) {
      std::lock_guard<std::mutex> lock(shard.mu);
      stats.slots += shard.count;
    }
    return stats;
  }

  void DropUnused() {
    for (Shard& shard : shards_) {
      std::lock_guard<std::mutex> lock(shard.mu);
      Sweep(shard);
    }
  }

 private:
  static constexpr size_t kShards = 16;
  static constexpr size_t kMinSweep = 64;

  // The shared copy; it counts itself among the live values while it exists.
  struct Node {
    Node(const T& v, std::atomic<int64_t>& live) : value(v), live(live) { live.fetch_add(1, std::memory_order_relaxed); }
    ~Node() { live.fetch_sub(1, std::memory_order_relaxed); }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    T value;
    std::atomic<int64_t>& live;
  };

  struct Shard {
    std::mutex mu;
    absl::flat_hash_map<uint64_t, absl::InlinedVector<std::weak_ptr<const Node>, 1>> slots;  // guarded by mu
    size_t count = 0;                                                                        // guarded by mu
    size_t sweepAt = kMinSweep;                                                              // guarded by mu
  };

  // Drops the expired entries of shard (its mutex held) and sets when to sweep next.
  static void Sweep(Shard& shard) {
    size_t kept = 0;
    for (auto it = shard.slots.begin(); it != shard.slots.end();) {
      auto& bucket = it->second;
      bucket.erase(std::remove_if(bucket.begin(), bucket.end(), [](const auto& w) { return w.expired(); }),
                   bucket.end());
      kept += bucket.size();
      if (bucket.empty()) {
        shard.slots.erase(it++);
      } else {
        ++it;
      }
    }
    shard.count = kept;
    shard.sweepAt = std::max(kMinSweep, 2 * kept);
  }

  std::array<Shard, kShards> shards_;
  std::atomic<int64_t> live_{0};
};

/// The process's table of (T, Tag), never destroyed (handles may outlive static destructors).
template <class T, class Tag>
InternTable<T, absl::Hash<T>>& TableOf() {
  static auto* table = new InternTable<T, absl::Hash<T>>();
  return *table;
}

}  // namespace nerova::lumivale::types::internal

namespace nerova::lumivale::types {

// The members a .cc file instantiates with `template class Handle<T, Tag>;`.
template <class T, class Tag>
Handle<T, Tag>::Handle() : Handle(Make(T{})) {}

template <class T, class Tag>
Handle<T, Tag> Handle<T, Tag>::Make(const T& value) {
  return Handle(internal::TableOf<T, Tag>().Intern(value));
}

template <class T, class Tag>
InternStats Handle<T, Tag>::Stats() {
  return internal::TableOf<T, Tag>().Stats();
}

template <class T, class Tag>
void Handle<T, Tag>::DropUnused() {
  internal::TableOf<T, Tag>().DropUnused();
}

}  // namespace nerova::lumivale::types
