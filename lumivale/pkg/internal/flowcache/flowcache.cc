/*
 * Keeps flows in a hash map under a key made of flow key, interval and scope, each stamped with an
 * expiry when it is stored. Lookups, iteration and counting ignore that expiry, so an entry counts
 * as present until DeleteExpired erases it, which Run does on its ticks. One non-recursive mutex
 * guards the map.
 */
#include "lumivale/pkg/internal/flowcache/flowcache.h"

#include "lib/std/chans/select.h"

#include <optional>

namespace nerova::lumivale::flowcache {

ExpiringFlowCache::ExpiringFlowCache(stdx::time::Duration lifetime) : duration_(lifetime) {}

ExpiringFlowCache::CacheKey ExpiringFlowCache::KeyOf(const types::Flow& flow, std::string_view scope) {
  return CacheKey{flow.Key != nullptr ? *flow.Key : types::FlowKey(), flow.StartTime, flow.EndTime,
                  std::string(scope)};
}

void ExpiringFlowCache::Add(const types::FlowPtr& flow, std::string_view scope) {
  CacheKey key = KeyOf(*flow, scope);
  const stdx::time::WallTime expireAt = stdx::time::Now() + duration_;
  std::lock_guard lock(mu_);
  flows_.insert_or_assign(std::move(key), Entry{flow, expireAt});
}

bool ExpiringFlowCache::Has(const types::Flow& flow, std::string_view scope) {
  CacheKey key = KeyOf(flow, scope);
  std::lock_guard lock(mu_);
  return flows_.contains(key);
}

// An entry past its expiry but not yet swept still refuses the new flow, and a refusal leaves the
// old expiry as it was.
bool ExpiringFlowCache::AddIfAbsent(const types::FlowPtr& flow, std::string_view scope) {
  CacheKey key = KeyOf(*flow, scope);
  const stdx::time::WallTime expireAt = stdx::time::Now() + duration_;
  std::lock_guard lock(mu_);
  return flows_.try_emplace(std::move(key), Entry{flow, expireAt}).second;
}

Result<void> ExpiringFlowCache::Iter(const std::function<Result<void>(const types::FlowPtr&)>& fn) {
  std::lock_guard lock(mu_);
  for (const auto& [key, entry] : flows_) {
    NEROVA_CHECK(fn(entry.flow));
  }
  return Ok();
}

void ExpiringFlowCache::DeleteExpired() {
  const stdx::time::WallTime now = stdx::time::Now();
  std::lock_guard lock(mu_);
  // The comparison is strict: an entry added at 0 s with a 60 s lifetime survives a sweep at 60 s.
  absl::erase_if(flows_, [now](const auto& kv) { return kv.second.expireAt < now; });
}

void ExpiringFlowCache::Run(const Context& ctx, stdx::time::Duration interval) {
  stdx::time::TickerPtr ticker = stdx::time::NewTicker(interval);
  for (;;) {
    // A return inside the callback would leave only the callback, so the flag carries the end of
    // ctx out to the loop.
    bool ended = false;
    stdx::chans::Select()
        .Recv(ticker->Chan(), [&](std::optional<stdx::time::MonoTime>) { DeleteExpired(); })
        .Done(ctx, [&] { ended = true; })
        .Wait();
    if (ended) {
      ticker->Stop();
      return;
    }
  }
}

size_t ExpiringFlowCache::Size() {
  std::lock_guard lock(mu_);
  return flows_.size();
}

}  // namespace nerova::lumivale::flowcache
