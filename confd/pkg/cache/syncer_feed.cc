/*
 * Serialises what the syncer's tasks produce onto one backend task, so that cache updates made
 * here never overlap. Statuses and batches go through Hand, which blocks on a channel without room
 * or gives up at the cache's stop signal; Run receives them, along with recheck requests, and
 * calls the cache. The same signal ends both sides.
 */
#include "confd/pkg/cache/syncer_feed.h"

#include "lib/std/chans/select.h"
#include "platform/log/log.h"

namespace nerova::confd::cache {

namespace log = platform::log;
namespace bapi = backend::api;

// task_ is the last member, so the channel exists before Run first uses it.
SyncerFeed::SyncerFeed(Client& cache)
    : cache_(cache), syncerC_(stdx::chans::Channel<Item>::Make(0)), task_([this] { Run(); }) {}

SyncerFeed::~SyncerFeed() {
  // Stopping comes first because join would otherwise wait for a loop that has no reason to end.
  cache_.Stop();
  task_.join();
}

void SyncerFeed::OnStatusUpdated(bapi::SyncStatus status) { Hand(status); }

void SyncerFeed::OnUpdates(std::vector<bapi::Update>&& updates) { Hand(std::move(updates)); }

void SyncerFeed::ParseFailed(std::string_view rawKey, std::string_view rawValue) {
  log::Errorf("Unable to parse datastore entry Key=%s; ValueLen=%d", rawKey, rawValue.size());
}

bool SyncerFeed::Stopped() const {
  // Case 0 is the stop signal; the default case turns the wait into a poll.
  return stdx::chans::Select().Recv(cache_.StopSignal()).Default().Wait() == 0;
}

void SyncerFeed::Hand(Item item) {
  stdx::chans::Select().Send(syncerC_, std::move(item)).Recv(cache_.StopSignal()).Wait();
}

void SyncerFeed::Run() {
  bool stopping = false;
  while (!stopping) {
    stdx::chans::Select()
        .Recv(cache_.RecheckRequests(),
              [&](std::optional<std::monostate>) {
                log::Info("Recompute v1 BGP peerings");
                cache_.ProcessUpdates({}, true);
              })
        .Recv(syncerC_,
              [&](std::optional<Item> item) {
                if (!item || Stopped()) {
                  return;  // an item taken as the cache stops is dropped, as one handed after
                }
                if (const auto* status = std::get_if<bapi::SyncStatus>(&*item)) {
                  log::Debugf("Got status update: %s", bapi::ToString(*status));
                  // Any status but kInSync, such as kResync, marks this source as not synced.
                  cache_.OnSyncChange(kSourceSyncer, *status == bapi::SyncStatus::kInSync);
                  return;
                }
                cache_.ProcessUpdates(std::get<std::vector<bapi::Update>>(*item), false);
              })
        .Recv(cache_.StopSignal(), [&](std::optional<std::monostate>) { stopping = true; })
        .Wait();
  }
}

}  // namespace nerova::confd::cache
