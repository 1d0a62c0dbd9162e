#pragma once
// lumivale/pkg/internal/flowcache/flowcache.h: flows kept for a while, one per key, interval
// and scope: the flow client's replay cache and the flow server's de-duplication cache.
//
//   ExpiringFlowCache cache(300s);
//   cache.Add(flow, "");                     // replaces an entry of the same flow key, start,
//                                            // end and scope; its lifetime starts again
//   cache.Has(*flow, "");                    // true until a sweep removes it, expired or not
//   cache.Iter([&](const FlowPtr& f) -> Result<void> { return Send(*f); });
//   std::jthread sweeper([&] { cache.Run(ctx, 30s); });   // DeleteExpired every 30 s
//
// Times come from the process-wide clock (lib/std/time). A flow without a key counts as the
// flow of the empty key; receivers of flows from peers check for the key first.
//
// Every operation takes the cache's lock; Iter holds it while its function runs, so that
// function must not call the cache. Lock, TryLock and Unlock offer the lock itself.

#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "lib/std/time/clock.h"
#include "lumivale/pkg/types/flow.h"

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace nerova::lumivale::flowcache {

class ExpiringFlowCache {
 public:
  /// An empty cache whose entries live for lifetime (NewExpiringFlowCache).
  explicit ExpiringFlowCache(stdx::time::Duration lifetime);
  ExpiringFlowCache(const ExpiringFlowCache&) = delete;
  ExpiringFlowCache& operator=(const ExpiringFlowCache&) = delete;

  void Lock() { mu_.lock(); }
  bool TryLock() { return mu_.try_lock(); }
  void Unlock() { mu_.unlock(); }

  void Add(const types::FlowPtr& flow, std::string_view scope);
  bool Has(const types::Flow& flow, std::string_view scope);
  /// Adds flow for scope unless an entry of its key is there, in one step (two receivers of the
  /// same flow cannot both add it); whether it was added.
  bool AddIfAbsent(const types::FlowPtr& flow, std::string_view scope);
  /// Calls fn for every cached flow, in no particular order, until it fails; that error.
  Result<void> Iter(const std::function<Result<void>(const types::FlowPtr&)>& fn);
  /// Removes every entry whose expiry is strictly before now.
  void DeleteExpired();
  /// Runs DeleteExpired every interval until ctx ends.
  void Run(const Context& ctx, stdx::time::Duration interval);

  size_t Size();

 private:
  struct CacheKey {
    types::FlowKey fk;
    int64_t startTime = 0;
    int64_t endTime = 0;
    std::string scope;

    friend bool operator==(const CacheKey&, const CacheKey&) = default;
    template <class H>
    friend H AbslHashValue(H h, const CacheKey& k) {
      return H::combine(std::move(h), k.fk, k.startTime, k.endTime, k.scope);
    }
  };
  struct Entry {
    types::FlowPtr flow;
    stdx::time::WallTime expireAt;
  };
  static CacheKey KeyOf(const types::Flow& flow, std::string_view scope);

  std::mutex mu_;
  absl::flat_hash_map<CacheKey, Entry> flows_;  // guarded by mu_
  const stdx::time::Duration duration_;
};

}  // namespace nerova::lumivale::flowcache
