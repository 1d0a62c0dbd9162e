#pragma once
// confd/pkg/cache/syncer_feed.h: the hand-over from the syncer's tasks to the one task that
// applies its statuses and batches, and the peering rechecks, to the cache.
//
//   SyncerFeed feed(cache);              // starts the backend task
//   syncer = bgpsyncer::New(backend, feed.Callbacks(), node, config);
//   ...
//   cache.Stop();                        // the task ends; later callbacks return at once
//
// The queue has no room: each callback waits until the task has taken its item, or the cache
// has stopped (the item is then dropped), so items are applied one at a time in the order the
// syncer produced them.

#include "confd/pkg/cache/client.h"
#include "lib/backend/api/syncer.h"
#include "lib/std/chans/channel.h"

#include <memory>
#include <thread>
#include <variant>
#include <vector>

namespace nerova::confd::cache {

class SyncerFeed final : public backend::api::SyncerCallbacks, public backend::api::SyncerParseFailCallbacks {
 public:
  /// Starts the backend task over cache, which must outlive the feed.
  explicit SyncerFeed(Client& cache);
  /// Stops the cache and joins the task.
  ~SyncerFeed() override;
  SyncerFeed(const SyncerFeed&) = delete;
  SyncerFeed& operator=(const SyncerFeed&) = delete;

  void OnStatusUpdated(backend::api::SyncStatus status) override;
  void OnUpdates(std::vector<backend::api::Update>&& updates) override;
  /// Logs the key and the value's length; the value is never logged.
  void ParseFailed(std::string_view rawKey, std::string_view rawValue) override;

 private:
  using Item = std::variant<backend::api::SyncStatus, std::vector<backend::api::Update>>;

  bool Stopped() const;
  void Hand(Item item);
  void Run();

  Client& cache_;
  stdx::chans::Channel<Item> syncerC_;
  std::thread task_;
};

}  // namespace nerova::confd::cache
